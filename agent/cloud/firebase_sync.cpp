#include "agent/cloud/firebase_sync.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "agent/catalog/document.h"
#include "agent/base/digest.h"
#include "agent/base/text.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/cloud/firebase_credentials.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/time.h"

namespace lumora {

namespace {

constexpr size_t kMountedVolumeBatchLimit = 380;
constexpr size_t kAgentLabelMaxChars = 120;
constexpr size_t kVolumeIdNameMaxChars = 60;

int64_t system_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "" and "local-admin" stand for no real account.
bool is_unowned(const std::string& owner) { return owner.empty() || owner == "local-admin"; }

// The member's value, or null when absent.
Json member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// The member's value when present, not null and not empty text, else `def`.
Json member_or(const Json& object, const char* key, Json def) {
  Json v = member(object, key);
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ? def : v;
}

const Json& drive_map(const Json& catalog) {
  static const Json kEmpty = Json::object();
  if (catalog.is_object()) {
    auto it = catalog.find("drive");
    if (it != catalog.end() && it->is_object()) return *it;
  }
  return kEmpty;
}

// The catalog's codec; "Unknown" when absent, null or empty.
std::string catalog_codec(const Json& catalog) {
  std::string codec = text_field(catalog, "codec");
  return codec.empty() ? "Unknown" : codec;
}

void require_fields(const Json& record) {
  static const char* kRequired[] = {"slug", "projectName", "volumeName", "publicUrl", "createdAt", "updatedAt"};
  if (!record.is_object()) throw std::invalid_argument("drive record is not an object");
  for (const char* key : kRequired) {
    if (!record.contains(key)) throw std::invalid_argument(strfmt("drive record lacks \"%s\"", key));
  }
}

}  // namespace

Json firebase_web_config(const Settings& s) {
  return Json{{"apiKey", trim(s.FIREBASE_WEB_API_KEY)},
              {"authDomain", trim(s.FIREBASE_WEB_AUTH_DOMAIN)},
              {"projectId", trim(s.FIREBASE_WEB_PROJECT_ID)},
              {"appId", trim(s.FIREBASE_WEB_APP_ID)},
              {"storageBucket", trim(s.FIREBASE_WEB_STORAGE_BUCKET)},
              {"messagingSenderId", trim(s.FIREBASE_WEB_MESSAGING_SENDER_ID)}};
}

std::string mounted_volume_document_id(const std::string& volume_name, const std::string& volume_path) {
  std::string name = identifier_form(volume_name, "._-", kVolumeIdNameMaxChars);
  if (name.empty()) name = "volume";
  return name + "-" + sha1_hex(unicode_lower(volume_path)).substr(0, 20);
}

std::string catalog_object_path(const std::string& storage_prefix, const std::string& slug) {
  std::string prefix = storage_prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/" + slug + ".json";
}

FirebaseSync::FirebaseSync(const Settings& settings, Clock clock)
    : settings_(settings),
      clock_(clock ? std::move(clock) : Clock(system_micros)),
      storage_bucket_name_(env_at_use("FIREBASE_STORAGE_BUCKET")) {
  if (storage_bucket_name_.empty()) {
    log_info("FIREBASE_STORAGE_BUCKET is not set. Remote sync is disabled.");
    return;
  }
  if (!ensure_firebase_admin_initialized()) return;
  try {
    std::shared_ptr<FirebaseApp> app = firebase_admin_app();
    if (!app) throw std::runtime_error("Firebase Admin app is not initialised");
    db_.emplace(FirestoreClient::for_app(app));
    bucket_.emplace(StorageClient::for_app(app, storage_bucket_name_));
    enabled_ = true;
    log_info(strfmt("Firebase sync enabled (public: %s, private: %s/{uid}/%s).",
                    settings_.FIRESTORE_COLLECTION.c_str(), settings_.FIRESTORE_USERS_COLLECTION.c_str(),
                    settings_.FIRESTORE_USER_CATALOGS_SUBCOLLECTION.c_str()));
  } catch (const std::exception& e) {
    db_.reset();
    bucket_.reset();
    log_error_details("Failed to initialize Firebase sync. Remote sync disabled.", e);
  }
}

std::string FirebaseSync::now_iso_text() const { return format_iso_micros(clock_()); }

std::string FirebaseSync::owner(const std::string& owner_uid) const {
  return normalize_owner_uid(owner_uid, settings_);
}

DocumentPath FirebaseSync::public_doc(const std::string& slug) const {
  return {settings_.FIRESTORE_COLLECTION, slug};
}

DocumentPath FirebaseSync::private_doc(const std::string& owner, const std::string& slug) const {
  return {settings_.FIRESTORE_USERS_COLLECTION, owner, settings_.FIRESTORE_USER_CATALOGS_SUBCOLLECTION, slug};
}

DocumentPath FirebaseSync::settings_doc(const std::string& owner) const {
  return {settings_.FIRESTORE_USERS_COLLECTION, owner, settings_.FIRESTORE_USER_SETTINGS_SUBCOLLECTION,
          settings_.FIRESTORE_USER_SETTINGS_DOCUMENT};
}

DocumentPath FirebaseSync::agent_doc(const std::string& owner, const std::string& agent_id) const {
  return {settings_.FIRESTORE_USERS_COLLECTION, owner, settings_.FIRESTORE_USER_AGENTS_SUBCOLLECTION, agent_id};
}

DocumentPath FirebaseSync::mounted_volumes_collection(const std::string& owner,
                                                      const std::string& agent_id) const {
  DocumentPath p = agent_doc(owner, agent_id);
  p.push_back(settings_.FIRESTORE_USER_AGENT_MOUNTED_VOLUMES_SUBCOLLECTION);
  return p;
}

CloudFetch FirebaseSync::fetch_user_settings(const std::string& owner_uid) {
  if (!enabled_) return CloudFetch::failed();
  std::string uid = owner(owner_uid);
  if (is_unowned(uid)) return CloudFetch::failed();
  try {
    std::optional<Json> doc = db_->get(settings_doc(uid));
    return doc ? CloudFetch::found(std::move(*doc)) : CloudFetch::missing();
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed reading user settings for %s.", uid.c_str()), e);
    return CloudFetch::failed();
  }
}

void FirebaseSync::upsert_user_settings(const std::string& owner_uid, const Json& settings) {
  if (!enabled_) return;
  std::string uid = owner(owner_uid);
  if (is_unowned(uid)) return;
  try {
    Json payload = settings.is_object() ? settings : Json::object();
    if (text_field(payload, "updatedAt").empty()) payload["updatedAt"] = now_iso_text();
    db_->merge(settings_doc(uid), payload);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed writing user settings for %s.", uid.c_str()), e);
  }
}

CloudFetch FirebaseSync::fetch_private_drive(const std::string& owner_uid, const std::string& slug) {
  if (!enabled_) return CloudFetch::failed();
  try {
    std::optional<Json> doc = db_->get(private_doc(owner(owner_uid), slug));
    return doc ? CloudFetch::found(std::move(*doc)) : CloudFetch::missing();
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed reading private drive metadata for %s.", slug.c_str()), e);
    return CloudFetch::failed();
  }
}

void FirebaseSync::upsert_drive(const Json& record) {
  if (!enabled_) return;
  require_fields(record);
  std::string slug = text_field(record, "slug");
  std::string now = now_iso_text();
  Json pub = Json::object();
  pub["slug"] = record["slug"];
  pub["projectName"] = record["projectName"];
  pub["volumeName"] = record["volumeName"];
  pub["includeHidden"] = flag_field(record, "includeHidden", false);
  pub["ownerUid"] = owner(text_field(record, "ownerUid"));
  pub["publicUrl"] = record["publicUrl"];
  pub["createdAt"] = record["createdAt"];
  pub["updatedAt"] = record["updatedAt"];
  pub["catalogPath"] = catalog_object_path(settings_.STORAGE_PREFIX, slug);
  pub["storageBucket"] = storage_bucket_name_;

  Json priv = pub;
  std::string agent_id = text_field(record, "agentId");
  priv["agentId"] = agent_id.empty() ? settings_.LOCAL_AGENT_ID : agent_id;
  priv["volumePath"] = text_field(record, "volumePath");
  priv["lastScanAt"] = member(record, "lastScanAt");
  priv["isMounted"] = flag_field(record, "isMounted", false);
  std::string mount_at = text_field(record, "mountStatusUpdatedAt");
  priv["mountStatusUpdatedAt"] = mount_at.empty() ? now : mount_at;
  Json total = member(record, "lastKnownProjectTotalBytes");
  priv["lastKnownProjectTotalBytes"] = total.is_number() ? to_int(total, 0) : 0;
  priv["lastKnownProjectTotalFormatted"] = text_field(record, "lastKnownProjectTotalFormatted");

  try {
    db_->merge(public_doc(slug), pub);
    db_->merge(private_doc(pub["ownerUid"].get<std::string>(), slug), priv);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed to upsert drive metadata for %s.", slug.c_str()), e);
  }
}

std::string FirebaseSync::last_publish_error() const {
  std::lock_guard<std::mutex> hold(error_mu_);
  return last_publish_error_;
}

bool FirebaseSync::publish_catalog(const Json& record, const CatalogPayload& payload) {
  if (!enabled_) return false;
  std::string slug = text_field(record, "slug");
  try {
    const Json catalog = payload.summary();
    int64_t micros = clock_();
    std::string published_at = format_iso_micros(micros);
    int64_t data_version = micros / 1000000;
    std::string path = catalog_object_path(settings_.STORAGE_PREFIX, slug);

    bucket_->upload(path, payload.compressed(),
                    {"application/json", "gzip", "no-cache, max-age=0"});

    const Json& drive = drive_map(catalog);
    Json pub = Json::object();
    pub["slug"] = member(record, "slug");
    pub["projectName"] = member(record, "projectName");
    pub["volumeName"] = member(record, "volumeName");
    pub["includeHidden"] = flag_field(record, "includeHidden", false);
    pub["ownerUid"] = owner(text_field(record, "ownerUid"));
    pub["publicUrl"] = member(record, "publicUrl");
    pub["updatedAt"] = published_at;
    pub["catalogPath"] = path;
    pub["storageBucket"] = storage_bucket_name_;
    pub["dataVersion"] = data_version;
    pub["codec"] = catalog_codec(catalog);
    pub["projectTotalBytes"] = member_or(catalog, "projectTotalBytes", 0);
    pub["freeBytes"] = member_or(drive, "freeBytes", 0);
    pub["usedPercentage"] = member_or(drive, "usedPercentage", 0);
    pub["catalogUpdatedAt"] = member_or(catalog, "updatedAt", published_at);
    pub["isMounted"] = true;
    pub["mountStatusUpdatedAt"] = published_at;

    Json priv = pub;
    std::string agent_id = text_field(record, "agentId");
    priv["agentId"] = agent_id.empty() ? settings_.LOCAL_AGENT_ID : agent_id;
    priv["volumePath"] = text_field(record, "volumePath");
    priv["lastScanAt"] = member_or(catalog, "updatedAt", published_at);
    int64_t total = to_int(member(catalog, "projectTotalBytes"), 0);
    priv["lastKnownProjectTotalBytes"] = total;
    priv["lastKnownProjectTotalFormatted"] = format_bytes(total);

    db_->merge(public_doc(slug), pub);
    db_->merge(private_doc(pub["ownerUid"].get<std::string>(), slug), priv);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed publishing catalog for %s.", slug.c_str()), e);
    std::lock_guard<std::mutex> hold(error_mu_);
    last_publish_error_ = std::string("Firebase publish failed: ") + e.what();
    return false;
  }
  std::lock_guard<std::mutex> hold(error_mu_);
  last_publish_error_.clear();
  return true;
}

void FirebaseSync::touch_scan_metadata(const std::string& slug, const std::string& owner_uid,
                                       const CatalogPayload& payload) {
  if (!enabled_) return;
  std::string uid = owner(owner_uid);
  if (is_unowned(uid)) return;
  try {
    const Json catalog = payload.summary();
    std::string now = now_iso_text();
    std::string scanned_at = text_field(catalog, "updatedAt");
    const Json& drive = drive_map(catalog);
    int64_t total = to_int(member(catalog, "projectTotalBytes"), 0);
    Json fields = Json::object();
    fields["lastScanAt"] = scanned_at.empty() ? now : scanned_at;
    fields["isMounted"] = true;
    fields["mountStatusUpdatedAt"] = now;
    fields["codec"] = catalog_codec(catalog);
    fields["projectTotalBytes"] = total;
    fields["freeBytes"] = to_int(member(drive, "freeBytes"), 0);
    fields["usedPercentage"] = member_or(drive, "usedPercentage", 0);
    fields["lastKnownProjectTotalBytes"] = total;
    fields["lastKnownProjectTotalFormatted"] = format_bytes(total);
    db_->merge(private_doc(uid, slug), fields);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed updating lightweight scan metadata for %s.", slug.c_str()), e);
  }
}

void FirebaseSync::delete_drive(const std::string& slug, const std::optional<std::string>& owner_uid) {
  if (!enabled_) return;
  try {
    std::string path = catalog_object_path(settings_.STORAGE_PREFIX, slug);
    if (bucket_->exists(path)) bucket_->remove(path);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed deleting storage catalog for %s.", slug.c_str()), e);
  }
  try {
    db_->remove(public_doc(slug));
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed deleting drive metadata for %s.", slug.c_str()), e);
  }
  try {
    db_->remove(private_doc(owner(owner_uid.value_or("")), slug));
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed deleting private drive metadata for %s.", slug.c_str()), e);
  }
}

bool FirebaseSync::sync_mounted_volumes(const std::string& owner_uid, const std::string& agent_id_in,
                                        const std::string& agent_label_in,
                                        const std::string& agent_instance_id_in, const Json& rows,
                                        const std::string& synced_at_in) {
  if (!enabled_) return false;
  std::string uid = owner(owner_uid);
  if (is_unowned(uid)) return false;

  std::string agent_id = trim(agent_id_in);
  if (agent_id.empty()) agent_id = settings_.LOCAL_AGENT_ID;
  std::string label = utf8_prefix(collapse_white_space(agent_label_in), kAgentLabelMaxChars);
  if (label.empty()) label = agent_id;
  std::string instance = normalize_agent_instance_id(agent_instance_id_in);
  if (instance.empty()) instance = settings_.LOCAL_AGENT_INSTANCE_ID;
  std::string synced_at = trim(synced_at_in);
  if (synced_at.empty()) synced_at = now_iso_text();

  // Reported documents in first-seen order; a later row with the same id
  // replaces the fields but keeps the place.
  std::vector<std::string> order;
  std::map<std::string, Json> reported;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      if (!row.is_object()) continue;
      std::string raw_path = volume_value_text(member(row, "volumePath"));
      if (trim(raw_path).empty()) raw_path = volume_value_text(member(row, "path"));
      std::string path = normalize_volume_path(raw_path);
      if (path.empty()) continue;
      std::string raw_name = volume_value_text(member(row, "volumeName"));
      if (trim(raw_name).empty()) raw_name = volume_value_text(member(row, "name"));
      std::string name = normalize_volume_name(raw_name, path);
      std::string id = mounted_volume_document_id(name, path);
      Json fields = {{"ownerUid", uid},
                     {"agentId", agent_id},
                     {"agentLabel", label},
                     {"agentInstanceId", instance},
                     {"volumePath", path},
                     {"volumeName", name},
                     {"isMounted", flag_field(row, "isMounted", true)},
                     {"mountStatusUpdatedAt", synced_at},
                     {"lastSeenAt", synced_at},
                     {"updatedAt", synced_at}};
      if (reported.emplace(id, fields).second) {
        order.push_back(id);
      } else {
        reported[id] = std::move(fields);
      }
    }
  }

  try {
    DocumentPath collection = mounted_volumes_collection(uid, agent_id);
    std::vector<std::string> stored = db_->list_document_ids(collection);
    FirestoreBatcher batch(*db_, kMountedVolumeBatchLimit);
    int64_t mounted_count = 0;
    for (const std::string& id : order) {
      const Json& fields = reported[id];
      if (fields["isMounted"].get<bool>()) ++mounted_count;
      DocumentPath doc = collection;
      doc.push_back(id);
      batch.add(FirestoreWrite::merge(std::move(doc), fields));
    }
    for (const std::string& id : stored) {
      if (reported.count(id)) continue;
      DocumentPath doc = collection;
      doc.push_back(id);
      batch.add(FirestoreWrite::merge(std::move(doc), {{"isMounted", false},
                                                       {"mountStatusUpdatedAt", synced_at},
                                                       {"lastSeenAt", synced_at},
                                                       {"updatedAt", synced_at}}));
    }
    batch.add(FirestoreWrite::merge(agent_doc(uid, agent_id), {{"ownerUid", uid},
                                                               {"agentId", agent_id},
                                                               {"agentLabel", label},
                                                               {"agentInstanceId", instance},
                                                               {"lastSeenAt", synced_at},
                                                               {"mountedVolumesSyncAt", synced_at},
                                                               {"updatedAt", synced_at},
                                                               {"mountedVolumesCount", mounted_count}}));
    batch.flush();
    return true;
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed syncing mounted volumes for %s.", uid.c_str()), e);
    return false;
  }
}

}  // namespace lumora
