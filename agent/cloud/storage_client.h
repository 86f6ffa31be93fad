// A small Cloud Storage client over the JSON API: multipart upload with
// object metadata, existence check and delete, for one bucket.
//
// Object names are percent-encoded wherever they appear in a URL (so "/"
// travels as %2F). Uploads use the multipart form: the media form would
// drop the content encoding, and the catalog objects are stored gzip-encoded.
//
// Thread-safe: immutable configuration only; the bearer callback must be
// thread-safe. Failures throw FirebaseHttpError or TransportError.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/cloud/http_client.h"

namespace lumora {

class FirebaseApp;

struct StorageObjectMetadata {
  std::string content_type;
  std::string content_encoding;  // omitted when empty
  std::string cache_control;     // omitted when empty
};

// The multipart/related body of an upload: a JSON part with the metadata
// (name, contentType, contentEncoding, cacheControl) and the media part.
// `boundary` must not occur in `data` (make_multipart_boundary checks it).
std::string make_multipart_upload_body(const std::string& boundary, const std::string& name,
                                       const StorageObjectMetadata& meta, const std::string& data);
// A random boundary that does not occur in `data`.
std::string make_multipart_boundary(const std::string& data);

class StorageClient {
 public:
  struct Options {
    std::string bucket;
    // "https://storage.googleapis.com", or the emulator's base address.
    std::string base_url = "https://storage.googleapis.com";
    std::function<std::string()> bearer;
    HttpSender sender;
    long timeout_seconds = 120;
  };

  explicit StorageClient(Options options);

  // The client for `bucket` of the initialised app: STORAGE_EMULATOR_HOST
  // (a base address; "http://" added when it has no scheme; bearer "owner")
  // when that is set, otherwise the production service with the app's token.
  static StorageClient for_app(const std::shared_ptr<FirebaseApp>& app, const std::string& bucket);

  // Creates or replaces the object.
  void upload(const std::string& name, const std::string& data, const StorageObjectMetadata& meta) const;
  // True for 200, false for 404; anything else throws.
  bool exists(const std::string& name) const;
  // Deletes the object; a missing object throws (status 404).
  void remove(const std::string& name) const;

  const Options& options() const { return options_; }

 private:
  std::string object_url(const std::string& name) const;
  HttpResponse send(HttpRequest req) const;

  Options options_;
};

}  // namespace lumora
