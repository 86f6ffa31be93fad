// CatalogAgent: construction, drives.json and the registry operations.
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>

#include "agent/catalog/local_store.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_indexer.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/ordered_work.h"
#include "agent/core/poll_scheduler.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {

namespace {

// Drives whose file-system checks a listing makes at once.
constexpr size_t kDriveChecksInFlight = 4;

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void openssl_random(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
}

// The stored text of a field as it is (absent or null: ""), untrimmed, so
// that surrounding blanks count as a difference.
std::string raw_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return text_field(record, key);
}

void set_text_if_different(Json& record, const char* key, const std::string& value,
                           bool& changed) {
  if (raw_text(record, key) != value) {
    record[key] = value;
    changed = true;
  }
}

// A compact UTC stamp for file names: 20260115T093000Z.
std::string file_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

// ---- AgentEvent ----

void AgentEvent::set() {
  {
    std::lock_guard<std::mutex> g(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

void AgentEvent::clear() {
  std::lock_guard<std::mutex> g(mu_);
  flag_ = false;
}

bool AgentEvent::is_set() const {
  std::lock_guard<std::mutex> g(mu_);
  return flag_;
}

bool AgentEvent::wait(double seconds) {
  std::unique_lock<std::mutex> lk(mu_);
  if (seconds <= 0) return flag_;
  return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return flag_; });
}

// ---- Free functions ----

std::string slugify(std::string_view value) {
  std::string out = identifier_form(value, "", 40);
  return out.empty() ? "drive" : out;
}

std::string build_public_catalog_url(std::string_view base_url, std::string_view slug) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(slug);
}

bool is_unowned_owner_uid(std::string_view owner_uid) {
  const std::string t = trim(owner_uid);
  return t.empty() || t == "local-admin";
}

std::string normal_drive_path(std::string_view path, const std::string& home) {
  std::string p = trim(path);
  p = expand_home(p, home);
  // Only an absolute path names a drive: a blank or relative one would be
  // taken against the service's working directory.
  if (p.empty() || p[0] != '/') return "";
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string serialize_drives_file(const std::vector<Json>& records) {
  std::vector<const Json*> order;
  order.reserve(records.size());
  for (const Json& r : records) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
    return text_field(*a, "createdAt") > text_field(*b, "createdAt");
  });
  Json arr = Json::array();
  for (const Json* r : order) arr.push_back(*r);
  return dump_ascii(arr, 2);
}

// ---- Construction ----

CatalogAgent::CatalogAgent(const Settings& settings, std::unique_ptr<RemoteSync> sync,
                           AgentEnv env)
    : settings_(settings), env_(std::move(env)), sync_(std::move(sync)) {
  if (!env_.monotonic) env_.monotonic = steady_seconds;
  if (!env_.secure_random) env_.secure_random = openssl_random;
  if (!env_.wait) {
    env_.wait = [](AgentEvent& event, double seconds) { return event.wait(seconds); };
  }
  if (!env_.current_owner_uid) {
    env_.current_owner_uid = [this] { return current_agent_owner_uid(settings_); };
  }
  scheduler_ = std::make_unique<PollScheduler>(settings_, env_.monotonic);
  indexer_ = std::make_unique<CatalogIndexer>(catalog_index_path(settings_.STATE_DIR),
                                              settings_.catalog_dir());
  _scan_interval_seconds = _load_scan_interval_seconds();
  _migrate_legacy_local_catalog_files();
  _load_drives();
  _remove_leftover_files();
  _load_pending_cloud_deletes();
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _save_scan_interval_seconds(_scan_interval_seconds);
  } catch (const std::exception& e) {
    // A full disk must not keep the agent from serving what it has.
    log_error_details(strfmt("Could not write the scan interval to %s/scan_settings.json; "
                             "using it from memory.",
                             settings_.STATE_DIR.c_str()),
                      e);
  }
}

CatalogAgent::~CatalogAgent() {
  _stop_event.set();
  _scan_interval_updated_event.set();
  // A thread that stop() gave up on still uses this object: let it finish.
  std::lock_guard<std::mutex> g(thread_mu_);
  if (scanner_.joinable()) scanner_.join();
}

void CatalogAgent::_remove_leftover_files() {
  for (const std::string& path : remove_stale_temporary_files(settings_.STATE_DIR)) {
    log_info(strfmt("Removed leftover temporary file %s.", path.c_str()));
  }
  // Without a readable registry every catalog would look orphaned: keep them.
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (_drives_file_unreadable || !path_exists(settings_.drives_file())) {
    remove_unregistered_local_catalog_files(settings_.catalog_dir(),
                                            [](const std::string&) { return true; });
    return;
  }
  remove_unregistered_local_catalog_files(
      settings_.catalog_dir(), [this](const std::string& slug) { return _drives.contains(slug); });
}

void CatalogAgent::_migrate_legacy_local_catalog_files() {
  migrate_legacy_local_catalog_files(settings_.catalog_dir());
}

// ---- drives.json ----

void CatalogAgent::_load_drives() {
  const std::string path = settings_.drives_file();
  int migrated = 0;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _drives = Json::object();
    std::optional<std::string> text;
    try {
      text = read_file(path);
      if (!text) return;
      Json parsed = parse_json(*text);
      if (!parsed.is_array()) throw std::runtime_error("drive list is not a JSON array");
      for (const Json& element : parsed) {
        if (!element.is_object()) continue;
        Json record = element;
        const std::string slug = text_field(record, "slug");
        if (slug.empty()) continue;
        record["slug"] = slug;
        if (_normalize_drive_record(record)) ++migrated;
        _drives[slug] = std::move(record);
      }
    } catch (const std::exception& e) {
      log_error_details(strfmt("Could not read %s. Starting with empty drive list.", path.c_str()),
                        e);
      _drives = Json::object();
      _drives_file_unreadable = true;
      return;
    }
    if (migrated > 0) {
      try {
        _save_drives();
      } catch (const std::exception& e) {
        log_error_details(
            strfmt("Loaded drives, but failed persisting migrated URLs to %s.", path.c_str()), e);
        return;
      }
    }
  }
  if (migrated > 0) {
    std::string base = settings_.PUBLIC_CATALOG_BASE_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    log_info(strfmt("Migrated %d drive record(s) (URL/owner/agent metadata). Base URL: %s.",
                    migrated, base.c_str()));
  }
}

void CatalogAgent::_save_drives() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  const std::string path = settings_.drives_file();
  if (_drives_file_unreadable) {
    // Keep the file we could not read: the user's data is never overwritten
    // silently.
    const std::string aside = path + ".unreadable-" + file_stamp();
    if (std::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot set aside unreadable " + path);
    }
    if (path_exists(aside)) {
      log_warning(strfmt("Moved unreadable %s aside to %s.", path.c_str(), aside.c_str()));
    }
    _drives_file_unreadable = false;
  }
  std::vector<Json> records;
  records.reserve(_drives.size());
  for (auto& [slug, record] : _drives.items()) {
    (void)slug;
    _normalize_drive_record(record);
    records.push_back(record);
  }
  write_file_atomic(path, serialize_drives_file(records));
}

void CatalogAgent::_save_drives_or_restore(Json before) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  try {
    _save_drives();
  } catch (const std::exception&) {
    _drives = std::move(before);
    throw;
  }
}

// ---- Cloud deletes still to confirm ----

namespace {
std::string pending_cloud_deletes_file(const Settings& s) {
  return s.STATE_DIR + "/pending_cloud_deletes.json";
}
}  // namespace

void CatalogAgent::_load_pending_cloud_deletes() {
  const std::string path = pending_cloud_deletes_file(settings_);
  std::lock_guard<std::recursive_mutex> g(_lock);
  _pending_cloud_deletes = Json::array();
  try {
    auto text = read_file(path);
    if (!text) return;
    Json parsed = parse_json(*text);
    if (!parsed.is_array()) throw std::runtime_error("not a JSON array");
    for (const Json& entry : parsed) {
      if (entry.is_object() && !text_field(entry, "slug").empty()) {
        _pending_cloud_deletes.push_back(entry);
      }
    }
  } catch (const std::exception& e) {
    log_error_details(strfmt("Could not read %s.", path.c_str()), e);
  }
}

void CatalogAgent::_save_pending_cloud_deletes() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  write_file_atomic(pending_cloud_deletes_file(settings_), dump_ascii(_pending_cloud_deletes, 2));
}

void CatalogAgent::_retry_pending_cloud_deletes() {
  Json pending;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (_pending_cloud_deletes.empty()) return;
    pending = _pending_cloud_deletes;
  }
  if (!sync_->enabled()) return;
  std::set<std::string> done;
  for (const Json& entry : pending) {
    const std::string slug = text_field(entry, "slug");
    if (get_drive(slug) || sync_->delete_drive(slug, text_field(entry, "ownerUid"))) {
      done.insert(slug);
    }
  }
  if (done.empty()) return;
  std::lock_guard<std::recursive_mutex> g(_lock);
  Json kept = Json::array();
  for (const Json& entry : _pending_cloud_deletes) {
    if (!done.count(text_field(entry, "slug"))) kept.push_back(entry);
  }
  _pending_cloud_deletes = std::move(kept);
  try {
    _save_pending_cloud_deletes();
  } catch (const std::exception& e) {
    log_error_details(strfmt("Could not write %s.", pending_cloud_deletes_file(settings_).c_str()), e);
  }
}

bool CatalogAgent::_upsert_drive_unless_deleted(const Json& record) {
  const std::string slug = text_field(record, "slug");
  DriveSendOrder::Turn turn = drive_send_order_.take(slug);
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (!_drives.contains(slug)) return true;
  }
  return sync_->upsert_drive(record);
}

// ---- Records ----

bool CatalogAgent::_drive_path_is_mounted(const std::string& path) const {
  return volume_path_is_available(path);
}

bool CatalogAgent::_normalize_drive_record(Json& record) const {
  if (!record.is_object()) return false;
  const std::string slug = text_field(record, "slug");
  if (slug.empty()) return false;
  bool changed = false;
  set_text_if_different(record, "publicUrl",
                        build_public_catalog_url(settings_.PUBLIC_CATALOG_BASE_URL, slug), changed);
  set_text_if_different(record, "ownerUid",
                        normalize_owner_uid(text_field(record, "ownerUid"), settings_), changed);
  std::string agent = text_field(record, "agentId");
  if (agent.empty()) agent = settings_.LOCAL_AGENT_ID;
  set_text_if_different(record, "agentId", agent, changed);
  auto mounted = record.find("isMounted");
  if (mounted == record.end() || !mounted->is_boolean()) {
    record["isMounted"] = _drive_path_is_mounted(text_field(record, "volumePath"));
    changed = true;
  }
  if (text_field(record, "mountStatusUpdatedAt").empty()) {
    const std::string updated = text_field(record, "updatedAt");
    record["mountStatusUpdatedAt"] = updated.empty() ? now_iso() : updated;
    changed = true;
  }
  auto pending_it = record.find("cloudPublishPending");
  const bool pending = flag_field(record, "cloudPublishPending");
  if (pending_it == record.end() || !pending_it->is_boolean()) {
    record["cloudPublishPending"] = pending;
    changed = true;
  }
  const std::string since = pending ? text_field(record, "cloudPublishPendingSince") : "";
  set_text_if_different(record, "cloudPublishPendingSince", since, changed);
  if (record.contains("lastCloudPublishAt")) {
    set_text_if_different(record, "lastCloudPublishAt", text_field(record, "lastCloudPublishAt"),
                          changed);
  }
  const std::string error = pending ? text_field(record, "lastCloudPublishError") : "";
  set_text_if_different(record, "lastCloudPublishError", error, changed);
  return changed;
}

bool CatalogAgent::_drive_is_accessible(const Json& record, const OwnerScope& owner_scope) const {
  if (!owner_scope) return true;
  const std::string owner = text_field(record, "ownerUid");
  if (is_unowned_owner_uid(owner)) return true;
  return normalize_owner_uid(owner, settings_) == normalize_owner_uid(*owner_scope, settings_);
}

std::string CatalogAgent::_next_slug(const std::string& project_name) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  const std::string base = slugify(project_name);
  for (;;) {
    unsigned char bytes[3];
    env_.secure_random(bytes, sizeof bytes);
    std::string candidate = base + "-" + hex_lower({reinterpret_cast<const char*>(bytes), sizeof bytes});
    if (!_drives.contains(candidate)) return candidate;
  }
}

std::optional<Json> CatalogAgent::get_drive(const std::string& slug) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto it = _drives.find(trim(slug));
  if (it == _drives.end()) return std::nullopt;
  return *it;
}

std::vector<Json> CatalogAgent::visible_drives(const OwnerScope& owner_scope,
                                               const std::optional<std::string>& slug) {
  std::vector<Json> copies;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (slug) {
      auto it = _drives.find(trim(*slug));
      if (it == _drives.end()) throw AgentError(AgentErrorKind::NotFound, *slug);
      if (!_drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, *slug);
      copies.push_back(*it);
    } else {
      for (const Json& record : _drives) {
        if (_drive_is_accessible(record, owner_scope)) copies.push_back(record);
      }
    }
  }
  for (Json& r : copies) r["isOnline"] = _drive_path_is_mounted(text_field(r, "volumePath"));
  return copies;
}

bool CatalogAgent::_remove_drive_record(const std::string& slug, const std::optional<std::string>& only_owner) {
  DriveSendOrder::Turn turn = drive_send_order_.take(slug);
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto it = _drives.find(slug);
  if (it == _drives.end()) return false;
  if (only_owner && normalize_owner_uid(text_field(*it, "ownerUid"), settings_) != *only_owner) return false;
  _drives.erase(slug);
  _save_drives();
  return true;
}

void CatalogAgent::_store_drive_checked(const std::string& slug, const Json& record,
                                        const std::function<void(const std::optional<Json>& existing)>& check) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto it = _drives.find(slug);
  std::optional<Json> existing;
  if (it != _drives.end()) existing = *it;
  check(existing);
  _drives[slug] = record;
  _save_drives();
}

// ---- Operations ----

std::vector<Json> CatalogAgent::list_drives(const OwnerScope& owner_scope) {
  retry_pending_cloud_publishes(false);
  _retry_pending_cloud_deletes();
  _sync_drives_metadata_from_cloud(owner_scope);
  std::vector<Json> copies;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    for (const auto& [slug, record] : _drives.items()) {
      (void)slug;
      if (_drive_is_accessible(record, owner_scope)) copies.push_back(record);
    }
  }
  // The two file-system questions of each drive go out a few drives at a
  // time: with hundreds of drives they are most of the listing's own work.
  std::vector<char> online(copies.size()), has_catalog(copies.size());
  const std::string catalog_dir = settings_.catalog_dir();
  run_ordered(
      copies.size(), kDriveChecksInFlight,
      [&](size_t i) {
        online[i] = _drive_path_is_mounted(text_field(copies[i], "volumePath"));
        has_catalog[i] = local_catalog_exists(catalog_dir, text_field(copies[i], "slug"));
      },
      {});
  for (size_t i = 0; i < copies.size(); ++i) {
    Json& r = copies[i];
    const bool pending = flag_field(r, "cloudPublishPending");
    const std::string published_at = text_field(r, "lastCloudPublishAt");
    const bool available = !published_at.empty() && !pending;
    r["isOnline"] = online[i] != 0;
    r["hasLocalCatalog"] = has_catalog[i] != 0;
    r["cloudPublishPending"] = pending;
    r["cloudPublishPendingSince"] = text_field(r, "cloudPublishPendingSince");
    r["lastCloudPublishAt"] = published_at;
    r["lastCloudPublishError"] = text_field(r, "lastCloudPublishError");
    r["cloudAvailableOnline"] = available;
    r["cloudSyncState"] = pending ? "pending" : (available ? "published" : "unknown");
  }
  // Newest first (equal times keep registry order); each time read once.
  std::vector<std::pair<std::string, size_t>> created;
  created.reserve(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) created.emplace_back(text_field(copies[i], "createdAt"), i);
  std::stable_sort(created.begin(), created.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> sorted;
  sorted.reserve(copies.size());
  for (const auto& [time, i] : created) sorted.push_back(std::move(copies[i]));
  copies = std::move(sorted);
  return copies;
}

Json CatalogAgent::update_drive_project_name(const std::string& slug,
                                             const std::string& project_name,
                                             const OwnerScope& owner_scope) {
  const std::string name = trim(project_name);
  if (name.empty()) throw AgentError(AgentErrorKind::InvalidInput, "Project name is required.");
  Json copy;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _drives.find(slug);
    if (it == _drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    if (!_drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
    Json before = _drives;
    (*it)["projectName"] = name;
    (*it)["updatedAt"] = now_iso();
    copy = *it;
    _save_drives_or_restore(std::move(before));
  }
  _upsert_drive_unless_deleted(copy);
  return copy;
}

Json CatalogAgent::delete_drive(const std::string& slug, const OwnerScope& owner_scope) {
  Json removed;
  {
    DriveSendOrder::Turn turn = drive_send_order_.take(slug);
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _drives.find(slug);
    if (it == _drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    if (!_drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
    removed = *it;
    const Json pending_before = _pending_cloud_deletes;
    _pending_cloud_deletes.push_back(
        Json{{"slug", slug}, {"ownerUid", text_field(removed, "ownerUid")}});
    try {
      _save_pending_cloud_deletes();
      Json before = _drives;
      _drives.erase(slug);
      _save_drives_or_restore(std::move(before));
    } catch (const std::exception&) {
      _pending_cloud_deletes = pending_before;
      throw;
    }
  }
  delete_local_catalog_payload(settings_.catalog_dir(), slug);
  _stored_catalog_changed(slug);
  sync_->delete_drive(slug, text_field(removed, "ownerUid"));
  return removed;
}

int CatalogAgent::claim_legacy_drives(const std::string& owner) {
  const std::string target = normalize_owner_uid(owner, settings_);
  std::vector<Json> claimed;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    for (auto& [slug, record] : _drives.items()) {
      (void)slug;
      if (!is_unowned_owner_uid(text_field(record, "ownerUid"))) continue;
      std::string agent = text_field(record, "agentId");
      if (agent.empty()) agent = settings_.LOCAL_AGENT_ID;
      record["ownerUid"] = target;
      record["agentId"] = agent;
      record["updatedAt"] = now_iso();
      claimed.push_back(record);
    }
    if (!claimed.empty()) _save_drives();
  }
  for (const Json& r : claimed) sync_->upsert_drive(r);
  return static_cast<int>(claimed.size());
}

void CatalogAgent::_stored_catalog_changed(const std::string& slug) {
  indexer_->catalog_changed(slug);
}

}  // namespace lumora
