// A small Firestore client over the v1 REST interface.
//
// Documents are addressed by their path segments below the database's
// "documents" root ({"users", uid, "catalogs", slug}). Every write is a
// merge: a write names exactly the fields it sets (leaf paths of the map it
// was given, nested maps merged, not replaced), fields it does not name keep
// their stored values, and a missing document is created. Writes go through
// `:commit`, one request per batch, so a batch is applied whole or not at all.
//
// Values map to Firestore's typed form and back: strings, booleans,
// integers (integerValue, decimal text), doubles, null, maps and arrays.
// Timestamps, references and bytes come back as text.
//
// Thread-safe: the client holds only immutable configuration; the bearer
// callback must be thread-safe itself. Failures throw FirebaseHttpError (an
// answer outside 2xx) or TransportError (no answer); a path with an empty
// segment or one containing "/" throws std::invalid_argument before any
// request is made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/cloud/http_client.h"
#include "agent/base/json.h"

namespace lumora {

class FirebaseApp;

using DocumentPath = std::vector<std::string>;

// Encodes a JSON value in Firestore's typed value form, and back.
Json to_firestore_value(const Json& value);
Json from_firestore_value(const Json& typed);
// A JSON object as a `fields` map, and back (absent or non-object: {}).
Json to_firestore_fields(const Json& object);
Json from_firestore_fields(const Json& fields);

// One field-path segment: as it is when it matches [A-Za-z_][A-Za-z0-9_]*,
// otherwise back-quoted with "`" and "\" escaped by "\".
std::string quote_field_path_segment(const std::string& name);
// The update mask of a merge of `object`: the dotted path of every leaf
// (non-map values and empty maps), in the object's order.
std::vector<std::string> merge_field_paths(const Json& object);

// One write of a commit request.
struct FirestoreWrite {
  enum class Kind { Merge, Delete };
  Kind kind = Kind::Merge;
  DocumentPath path;
  Json fields;  // Merge: the plain JSON object to merge

  static FirestoreWrite merge(DocumentPath path, Json fields) {
    return {Kind::Merge, std::move(path), std::move(fields)};
  }
  static FirestoreWrite remove(DocumentPath path) { return {Kind::Delete, std::move(path), Json()}; }
};

class FirestoreClient {
 public:
  struct Options {
    std::string project_id;
    std::string database = "(default)";
    // "https://firestore.googleapis.com", or "http://host:port" for the emulator.
    std::string base_url = "https://firestore.googleapis.com";
    // The bearer token of each request ("owner" for the emulator).
    std::function<std::string()> bearer;
    HttpSender sender;
    long timeout_seconds = 60;
  };

  explicit FirestoreClient(Options options);

  // The client for the initialised app: the emulator at
  // FIRESTORE_EMULATOR_HOST (plain HTTP, bearer "owner", no token exchange)
  // when that is set, otherwise the production service with the app's token.
  static FirestoreClient for_app(const std::shared_ptr<FirebaseApp>& app);

  // The document's fields as plain JSON; nullopt when it does not exist.
  std::optional<Json> get(const DocumentPath& path) const;
  // Merge-writes one document (a commit of one write).
  void merge(const DocumentPath& path, const Json& fields) const;
  // Deletes one document; deleting a missing document succeeds.
  void remove(const DocumentPath& path) const;
  // The ids of every document of a collection, following nextPageToken.
  std::vector<std::string> list_document_ids(const DocumentPath& collection) const;
  // Applies the writes atomically in one request. An empty list sends nothing.
  void commit(const std::vector<FirestoreWrite>& writes) const;

  // "projects/<p>/databases/<db>/documents/<segments...>".
  std::string resource_name(const DocumentPath& path) const;
  const Options& options() const { return options_; }

 private:
  HttpResponse send(const std::string& method, const std::string& url,
                    const std::optional<std::string>& body) const;
  std::string documents_url() const;
  std::string path_url(const DocumentPath& path) const;

  Options options_;
};

// A write batch that commits itself whenever it holds `limit` writes.
// Not thread-safe; one batch belongs to one call.
class FirestoreBatcher {
 public:
  static constexpr size_t kDefaultLimit = 380;

  explicit FirestoreBatcher(const FirestoreClient& client, size_t limit = kDefaultLimit)
      : client_(client), limit_(limit) {}

  // Adds a write; commits the batch at once when it reaches the limit.
  void add(FirestoreWrite write);
  // Commits what is left; an empty batch is not committed.
  void flush();
  // Sizes of the batches committed so far, in order.
  const std::vector<size_t>& committed() const { return committed_; }

 private:
  const FirestoreClient& client_;
  const size_t limit_;
  std::vector<FirestoreWrite> pending_;
  std::vector<size_t> committed_;
};

}  // namespace lumora
