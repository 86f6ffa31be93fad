/*
 * Builds and sends the Cloud Storage requests for one bucket. for_app picks the address and the
 * token source, and the constructor completes the options; after that each operation builds an
 * HttpRequest and passes it to send(), which adds the bearer token. The response then goes to
 * check_http_ok, except that exists() first takes a 404 as an answer.
 */
#include "agent/cloud/storage_client.h"

#include <stdexcept>

#include "agent/cloud/broker_http.h"
#include "agent/cloud/firebase_credentials.h"
#include "agent/cloud/firebase_http.h"
#include "agent/base/json.h"
#include "agent/base/settings.h"

namespace lumora {

// Draws again until the text is absent from the data; a boundary inside the data would end the
// media part early.
std::string make_multipart_boundary(const std::string& data) {
  while (true) {
    std::string boundary = "lumora-" + random_urlsafe_text(18);
    if (data.find(boundary) == std::string::npos) return boundary;
  }
}

std::string make_multipart_upload_body(const std::string& boundary, const std::string& name,
                                       const StorageObjectMetadata& meta, const std::string& data) {
  Json metadata = {{"name", name}, {"contentType", meta.content_type}};
  if (!meta.content_encoding.empty()) metadata["contentEncoding"] = meta.content_encoding;
  if (!meta.cache_control.empty()) metadata["cacheControl"] = meta.cache_control;
  std::string body;
  // The extra 512 bytes are for headers and metadata; a longer name only costs a reallocation.
  body.reserve(data.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
  // With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the library's default
  // handler would throw.
  body += metadata.dump(-1, ' ', false, Json::error_handler_t::replace);
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Type: " + meta.content_type + "\r\n\r\n";
  body += data;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

StorageClient::StorageClient(Options options) : options_(std::move(options)) {
  if (!options_.sender) options_.sender = default_firebase_sender();
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

StorageClient StorageClient::for_app(const std::shared_ptr<FirebaseApp>& app, const std::string& bucket) {
  Options o;
  o.bucket = bucket;
  o.sender = app->sender();
  std::string emulator = env_at_use("STORAGE_EMULATOR_HOST");
  if (!emulator.empty()) {
    o.base_url = emulator.find("://") == std::string::npos ? "http://" + emulator : emulator;
    o.bearer = [] { return std::string("owner"); };
  } else {
    // Holds the app by shared_ptr, so it lives as long as the client and its copies. The token is
    // asked for at each send, not once here.
    o.bearer = [app] { return app->tokens().token(); };
  }
  return StorageClient(std::move(o));
}

std::string StorageClient::object_url(const std::string& name) const {
  return options_.base_url + "/storage/v1/b/" + percent_encode(options_.bucket) + "/o/" +
         percent_encode(name);
}

HttpResponse StorageClient::send(HttpRequest req) const {
  if (options_.bearer) req.headers.emplace_back("Authorization", "Bearer " + options_.bearer());
  return options_.sender(req, options_.timeout_seconds);
}

void StorageClient::upload(const std::string& name, const std::string& data,
                           const StorageObjectMetadata& meta) const {
  std::string boundary = make_multipart_boundary(data);
  HttpRequest req;
  req.method = "POST";
  req.url = options_.base_url + "/upload/storage/v1/b/" + percent_encode(options_.bucket) +
            "/o?uploadType=multipart";
  // Must name the same boundary as the body, or the receiver cannot find the parts.
  req.headers.emplace_back("Content-Type", "multipart/related; boundary=" + boundary);
  req.body = make_multipart_upload_body(boundary, name, meta, data);
  check_http_ok(send(std::move(req)), "Storage upload");
}

bool StorageClient::exists(const std::string& name) const {
  HttpRequest req;
  req.method = "GET";
  req.url = object_url(name) + "?fields=name";
  HttpResponse resp = send(std::move(req));
  // Has to come before check_http_ok, which would turn the 404 into an exception.
  if (resp.status == 404) return false;
  check_http_ok(resp, "Storage object lookup");
  return true;
}

void StorageClient::remove(const std::string& name) const {
  HttpRequest req;
  req.method = "DELETE";
  req.url = object_url(name);
  check_http_ok(send(std::move(req)), "Storage delete");
}

}  // namespace lumora
