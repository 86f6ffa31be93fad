/*
 * Reads and writes Firestore documents over REST, turning plain JSON into the service's typed
 * values and back. Reads fetch a document or a collection page and decode its fields; merges go
 * through commit, which pairs the encoded fields with a mask of their leaf paths, so stored fields
 * outside the mask survive. The requests share one send step, which asks for the bearer token anew
 * each time. The batcher sits on top, gathering writes and committing them in groups; each group
 * is atomic, but a run of several groups is not.
 */
#include "agent/cloud/firestore_client.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "agent/cloud/firebase_credentials.h"
#include "agent/cloud/firebase_http.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"

namespace lumora {

namespace {

// Decides whether a field name may stand unquoted in a mask path. A digit is accepted only after
// the first character, so "a1" is plain and "1a" is not; the explicit ASCII ranges also reject
// bytes of multi-byte characters.
bool is_plain_field_name(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

// Descends only into non-empty maps. {"a":{"b":1,"c-d":{}}} gives "a.b" and "a.`c-d`". An empty
// map counts as a leaf because it would otherwise add no path and never be written. Arrays are
// leaves too, so a merge replaces a stored array whole. Each key is quoted before joining, which
// keeps a dot inside a key from reading as nesting.
void collect_leaf_paths(const Json& object, const std::string& prefix, std::vector<std::string>& out) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string path = prefix.empty() ? quote_field_path_segment(it.key())
                                      : prefix + "." + quote_field_path_segment(it.key());
    if (it->is_object() && !it->empty()) {
      collect_leaf_paths(*it, path, out);
    } else {
      out.push_back(path);
    }
  }
}

// A "/" inside a segment would shift the document to another depth of the tree, and an empty
// segment would leave a gap in the name, so both are refused before a URL or resource name is
// used.
void check_path(const DocumentPath& path) {
  if (path.empty()) throw std::invalid_argument("Firestore path is empty");
  for (const std::string& segment : path) {
    if (segment.empty() || segment.find('/') != std::string::npos) {
      throw std::invalid_argument("Firestore path segment is empty or contains \"/\"");
    }
  }
}

// An emulator address as a base URL: "host:port" gets "http://".
std::string emulator_base_url(const std::string& host) {
  if (host.find("://") != std::string::npos) {
    std::string url = host;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  return "http://" + host;
}

}  // namespace

Json to_firestore_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {{"nullValue", nullptr}};
    case Json::value_t::boolean:
      return {{"booleanValue", value.get<bool>()}};
    case Json::value_t::number_integer:
      return {{"integerValue", std::to_string(value.get<int64_t>())}};
    case Json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // integerValue is a signed 64-bit number. 9223372036854775807 still fits and stays exact;
      // anything above it is stored as a double and may lose its low digits.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return {{"integerValue", std::to_string(u)}};
      }
      return {{"doubleValue", static_cast<double>(u)}};
    }
    case Json::value_t::number_float:
      return {{"doubleValue", value.get<double>()}};
    case Json::value_t::string:
      return {{"stringValue", value.get<std::string>()}};
    case Json::value_t::binary:
      return {{"nullValue", nullptr}};
    case Json::value_t::array: {
      Json values = Json::array();
      for (const Json& v : value) values.push_back(to_firestore_value(v));
      return {{"arrayValue", {{"values", values}}}};
    }
    case Json::value_t::object:
      return {{"mapValue", {{"fields", to_firestore_fields(value)}}}};
  }
  return {{"nullValue", nullptr}};
}

Json to_firestore_fields(const Json& object) {
  Json fields = Json::object();
  if (!object.is_object()) return fields;
  for (auto it = object.begin(); it != object.end(); ++it) fields[it.key()] = to_firestore_value(*it);
  return fields;
}

// A typed value is an object whose single key names the kind, so only the first entry is read.
// Unknown kinds and payloads of the wrong type become null rather than failing the whole document,
// which means a caller cannot tell them from a stored null.
Json from_firestore_value(const Json& typed) {
  if (!typed.is_object() || typed.empty()) return nullptr;
  auto it = typed.begin();
  const std::string& kind = it.key();
  const Json& v = *it;
  if (kind == "nullValue") return nullptr;
  if (kind == "booleanValue") return v.is_boolean() ? v : Json(nullptr);
  if (kind == "integerValue") {
    if (v.is_number_integer()) return v;
    // The REST form carries 64-bit integers as decimal text, since a JSON number may lose
    // precision in transit. Text that is not a number or overflows makes stoll throw, and yields
    // null here.
    if (v.is_string()) {
      try {
        return static_cast<int64_t>(std::stoll(v.get<std::string>()));
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    return nullptr;
  }
  if (kind == "doubleValue") {
    if (v.is_number()) return v.get<double>();
    // JSON has no literals for these three values, so they arrive as strings.
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    return nullptr;
  }
  if (kind == "stringValue" || kind == "timestampValue" || kind == "referenceValue" ||
      kind == "bytesValue") {
    return v.is_string() ? v : Json(nullptr);
  }
  // A point turns into an ordinary map with 0.0 for a missing coordinate. Written back, it would
  // be encoded as a mapValue, not as a point.
  if (kind == "geoPointValue") {
    Json point = Json::object();
    point["latitude"] = v.is_object() && v.contains("latitude") ? v["latitude"] : Json(0.0);
    point["longitude"] = v.is_object() && v.contains("longitude") ? v["longitude"] : Json(0.0);
    return point;
  }
  if (kind == "arrayValue") {
    Json out = Json::array();
    // An empty array may arrive without "values"; it still decodes to [] and not to null.
    if (v.is_object() && v.contains("values") && v["values"].is_array()) {
      for (const Json& item : v["values"]) out.push_back(from_firestore_value(item));
    }
    return out;
  }
  if (kind == "mapValue") {
    return v.is_object() && v.contains("fields") ? from_firestore_fields(v["fields"]) : Json::object();
  }
  return nullptr;
}

Json from_firestore_fields(const Json& fields) {
  Json out = Json::object();
  if (!fields.is_object()) return out;
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = from_firestore_value(*it);
  return out;
}

// The name a`b, for example, becomes `a\`b`.
std::string quote_field_path_segment(const std::string& name) {
  if (is_plain_field_name(name)) return name;
  std::string out = "`";
  for (char c : name) {
    if (c == '`' || c == '\\') out += '\\';
    out += c;
  }
  out += '`';
  return out;
}

std::vector<std::string> merge_field_paths(const Json& object) {
  std::vector<std::string> out;
  if (object.is_object()) collect_leaf_paths(object, "", out);
  return out;
}

FirestoreClient::FirestoreClient(Options options) : options_(std::move(options)) {
  // The sender is filled in here so that send can call it without a check. Trailing slashes go
  // because documents_url appends "/v1" directly.
  if (!options_.sender) options_.sender = default_firebase_sender();
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
}

FirestoreClient FirestoreClient::for_app(const std::shared_ptr<FirebaseApp>& app) {
  Options o;
  o.project_id = app->project_id();
  o.sender = app->sender();
  std::string emulator = env_at_use("FIRESTORE_EMULATOR_HOST");
  if (!emulator.empty()) {
    o.base_url = emulator_base_url(emulator);
    o.bearer = [] { return std::string("owner"); };
  } else {
    // The lambda holds its own shared_ptr, so the app lives as long as the client or any copy of
    // it, and the token is requested per call instead of being fixed at creation.
    o.bearer = [app] { return app->tokens().token(); };
  }
  return FirestoreClient(std::move(o));
}

// Segments stay unencoded because this name travels in the JSON body; path_url builds the
// percent-encoded form for URLs. Paths are not checked here, so commit does that first.
std::string FirestoreClient::resource_name(const DocumentPath& path) const {
  std::string name = "projects/" + options_.project_id + "/databases/" + options_.database + "/documents";
  for (const std::string& segment : path) name += "/" + segment;
  return name;
}

std::string FirestoreClient::documents_url() const {
  return options_.base_url + "/v1/projects/" + percent_encode(options_.project_id) + "/databases/" +
         options_.database + "/documents";
}

std::string FirestoreClient::path_url(const DocumentPath& path) const {
  check_path(path);
  std::string url = documents_url();
  for (const std::string& segment : path) {
    url += '/';
    url += percent_encode(segment);
  }
  return url;
}

HttpResponse FirestoreClient::send(const std::string& method, const std::string& url,
                                   const std::optional<std::string>& body) const {
  HttpRequest req;
  req.method = method;
  req.url = url;
  if (options_.bearer) req.headers.emplace_back("Authorization", "Bearer " + options_.bearer());
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    req.body = body;
  }
  return options_.sender(req, options_.timeout_seconds);
}

std::optional<Json> FirestoreClient::get(const DocumentPath& path) const {
  HttpResponse resp = send("GET", path_url(path), std::nullopt);
  // Must come before check_http_ok, which would turn a missing document into an exception.
  if (resp.status == 404) return std::nullopt;
  check_http_ok(resp, "Firestore get");
  Json doc = parse_json_or_discarded(resp.body);
  // An existing document without readable fields gives {}, which callers can tell apart from
  // nullopt.
  if (!doc.is_object()) return Json::object();
  return from_firestore_fields(doc.contains("fields") ? doc["fields"] : Json::object());
}

void FirestoreClient::merge(const DocumentPath& path, const Json& fields) const {
  commit({FirestoreWrite::merge(path, fields)});
}

void FirestoreClient::remove(const DocumentPath& path) const {
  HttpResponse resp = send("DELETE", path_url(path), std::nullopt);
  check_http_ok(resp, "Firestore delete");
}

std::vector<std::string> FirestoreClient::list_document_ids(const DocumentPath& collection) const {
  // The mask asks for names only, so field data is not transferred just to learn the ids.
  std::string base = path_url(collection) + "?pageSize=300&mask.fieldPaths=__name__";
  std::vector<std::string> ids;
  std::string page_token;
  while (true) {
    std::string url = base;
    if (!page_token.empty()) url += "&pageToken=" + percent_encode(page_token);
    HttpResponse resp = send("GET", url, std::nullopt);
    check_http_ok(resp, "Firestore list");
    Json page = parse_json_or_discarded(resp.body);
    // Stops with an error, because returning the ids gathered so far would pass off a partial list
    // as complete.
    if (!page.is_object()) throw FirebaseHttpError("Firestore list failed: answer is not an object", resp.status);
    if (page.contains("documents") && page["documents"].is_array()) {
      for (const Json& doc : page["documents"]) {
        std::string name = text_field(doc, "name");
        size_t slash = name.rfind('/');
        if (slash != std::string::npos && slash + 1 < name.size()) ids.push_back(name.substr(slash + 1));
      }
    }
    std::string next = text_field(page, "nextPageToken");
    // A token equal to the one just sent would fetch the same page forever, so it ends the loop as
    // an empty one does.
    if (next.empty() || next == page_token) break;
    page_token = next;
  }
  return ids;
}

void FirestoreClient::commit(const std::vector<FirestoreWrite>& writes) const {
  if (writes.empty()) return;
  Json list = Json::array();
  for (const FirestoreWrite& w : writes) {
    // One bad path throws while the list is still being built, so none of the writes is sent.
    check_path(w.path);
    if (w.kind == FirestoreWrite::Kind::Delete) {
      list.push_back({{"delete", resource_name(w.path)}});
      continue;
    }
    Json mask = Json::array();
    // Mask and fields must come from the same object: Firestore deletes a field that the mask
    // names but the update does not carry.
    for (const std::string& p : merge_field_paths(w.fields)) mask.push_back(p);
    list.push_back({{"update", {{"name", resource_name(w.path)}, {"fields", to_firestore_fields(w.fields)}}},
                    {"updateMask", {{"fieldPaths", mask}}}});
  }
  Json body = {{"writes", list}};
  // The replace handler swaps invalid UTF-8 for a replacement character; by default dump would
  // throw on it.
  HttpResponse resp = send("POST", documents_url() + ":commit",
                           body.dump(-1, ' ', false, Json::error_handler_t::replace));
  check_http_ok(resp, "Firestore commit");
}

// With a limit of 380, 800 writes commit at the 380th and 760th, and the last 40 wait for flush,
// so the caller must end with flush. A failed commit throws out of add.
void FirestoreBatcher::add(FirestoreWrite write) {
  pending_.push_back(std::move(write));
  if (pending_.size() >= limit_) flush();
}

void FirestoreBatcher::flush() {
  if (pending_.empty()) return;
  // If commit throws, the lines below are skipped: the writes stay pending and no size is
  // recorded.
  client_.commit(pending_);
  committed_.push_back(pending_.size());
  pending_.clear();
}

}  // namespace lumora
