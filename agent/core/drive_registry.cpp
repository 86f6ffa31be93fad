// DriveRegistry: the records, drives.json and the scan interval.
#include "agent/core/drive_registry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"

namespace lumora {

std::string already_registered_volume_text(const Json& existing, bool visible) {
  // Returns before any field of the record is read, so nothing of another account's drive gets
  // into the text.
  if (!visible) return "This volume is already registered on this agent by another account.";
  return "This volume is already registered as \"" + text_field(existing, "projectName") + "\" (" +
         text_field(existing, "volumeName") + ", Catalog ID \"" + text_field(existing, "slug") +
         "\"). Scan that drive instead, or delete it first to register the volume again.";
}

// Compares the paths as plain text, so the caller must pass what normal_drive_path returns:
// "/mnt/a/" would not match a stored "/mnt/a".
std::optional<Json> DriveRegistry::_drive_with_volume_path(const std::string& path) const {
  for (const auto& [slug, record] : _drives.items()) {
    (void)slug;
    if (text_field(record, "volumePath") == path) return record;
  }
  return std::nullopt;
}

namespace {

// The stored text of a field as it is (absent or null: ""), untrimmed, so
// that surrounding blanks count as a difference.
std::string raw_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return text_field(record, key);
}

// `changed` is only ever set, not cleared, so one flag can collect the result of many calls. An
// absent or null field already counts as "" and is not written when `value` is empty.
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

std::string scan_settings_file(const Settings& s) { return s.STATE_DIR + "/scan_settings.json"; }

}  // namespace

// ---- Free functions ----

std::string slugify(std::string_view value) {
  std::string out = identifier_form(value, "", 40);
  // A name without a usable character would otherwise give _next_slug a base of "" and slugs that
  // begin with "-".
  return out.empty() ? "drive" : out;
}

std::string build_public_catalog_url(std::string_view base_url, std::string_view slug) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(slug);
}

bool is_unowned_owner_uid(std::string_view owner_uid) {
  // The comparison is exact after trimming: "Local-Admin" counts as an owner.
  const std::string t = trim(owner_uid);
  return t.empty() || t == "local-admin";
}

// Works on the text alone and follows no symbolic links. "/mnt//a/./b/../c/" becomes "/mnt/a/c":
// empty and "." parts are skipped, and ".." takes back the "b" before it.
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
      // At the root ".." has nothing to take back and is dropped, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    // For the last part j is the length of p, so i ends one past it and the loop stops.
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string serialize_drives_file(const std::vector<Json>& records) {
  // Sorts pointers, so the caller's records stay in place and each is copied once, into the array.
  std::vector<const Json*> order;
  order.reserve(records.size());
  for (const Json& r : records) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
    // The times are compared as text, which is newest first as long as the stamps share one
    // format. Records without createdAt go last.
    return text_field(*a, "createdAt") > text_field(*b, "createdAt");
  });
  Json arr = Json::array();
  for (const Json* r : order) arr.push_back(*r);
  return dump_ascii(arr, 2);
}

// ---- drives.json ----

void DriveRegistry::_remove_leftover_files() {
  for (const std::string& path : remove_stale_temporary_files(settings_.STATE_DIR)) {
    log_info(strfmt("Removed leftover temporary file %s.", path.c_str()));
  }
  // Without a readable registry every catalog would look orphaned: keep them.
  RecursiveMutexLock g(_lock);
  // Needs _load_drives to have run: before it the registry is empty while drives.json exists, and
  // each catalog would be taken for an unregistered one.
  if (_drives_file_unreadable || !path_exists(settings_.drives_file())) {
    remove_unregistered_local_catalog_files(settings_.catalog_dir(),
                                            [](const std::string&) { return true; });
    return;
  }
  // The predicate reads _drives, so the lock stays held for the whole clean-up. The lambda carries
  // its own REQUIRES because the thread-safety analysis checks a lambda as a separate function.
  remove_unregistered_local_catalog_files(
      settings_.catalog_dir(), [this](const std::string& slug) REQUIRES(_lock) { return _drives.contains(slug); });
}

void DriveRegistry::_migrate_legacy_local_catalog_files(
    const std::function<void(const std::string& slug, std::string_view compressed)>& before_place) {
  migrate_legacy_local_catalog_files(settings_.catalog_dir(), before_place);
}

// Rebuilds _drives from the file, normalising each record on the way, and writes the file back
// only if a record changed. Elements that are not objects or have no slug are skipped; of two
// elements with the same slug the later one's content stays.
void DriveRegistry::_load_drives() {
  const std::string path = settings_.drives_file();
  int migrated = 0;
  {
    RecursiveMutexLock g(_lock);
    _drives = Json::object();
    std::optional<std::string> text;
    try {
      text = read_file(path);
      // A missing file is a normal first start: the registry stays empty, and
      // _drives_file_unreadable stays false because there is nothing to set aside.
      if (!text) return;
      Json parsed = parse_json(*text);
      // Valid JSON of the wrong shape goes the same way as a parse error, through the catch below.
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
      // Drops the records loaded before the failure, so the registry is not left half filled.
      _drives = Json::object();
      _drives_file_unreadable = true;
      return;
    }
    if (migrated > 0) {
      try {
        _save_drives();
      } catch (const std::exception& e) {
        // Not fatal: the migrated records stay in use in memory, and the return skips the success
        // message below.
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

void DriveRegistry::_save_drives() {
  const std::string path = settings_.drives_file();
  if (_drives_file_unreadable) {
    // Keep the file we could not read: the user's data is never overwritten
    // silently.
    const std::string aside = path + ".unreadable-" + file_stamp();
    // The rename must succeed before anything is written. ENOENT only means that there is no file
    // left to keep; another error throws with the flag still set, so the next save tries the
    // rename again.
    if (std::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot set aside unreadable " + path);
    }
    // Tells a real move from the ENOENT case, where nothing was moved.
    if (path_exists(aside)) {
      log_warning(strfmt("Moved unreadable %s aside to %s.", path.c_str(), aside.c_str()));
    }
    _drives_file_unreadable = false;
  }
  std::vector<Json> records;
  records.reserve(_drives.size());
  for (auto& [slug, record] : _drives.items()) {
    (void)slug;
    // Normalises the stored record itself, not a copy, so memory and file hold the same fields
    // after a save.
    _normalize_drive_record(record);
    records.push_back(record);
  }
  write_file_atomic(path, serialize_drives_file(records));
}

// The caller copies _drives before its change and keeps _lock from that copy until this returns.
// Were the lock released in between, restoring `before` would also undo other threads' changes.
void DriveRegistry::_save_drives_or_restore(Json before) {
  try {
    _save_drives();
  } catch (const std::exception&) {
    _drives = std::move(before);
    throw;
  }
}

// ---- Records ----

bool DriveRegistry::_drive_path_is_mounted(const std::string& path) const {
  return volume_path_is_available(path);
}

// The result tells _load_drives whether the file needs rewriting, so each branch that alters the
// record must also set `changed`. A record without a slug is left untouched, since its URL cannot
// be built.
bool DriveRegistry::_normalize_drive_record(Json& record) const {
  if (!record.is_object()) return false;
  const std::string slug = text_field(record, "slug");
  if (slug.empty()) return false;
  bool changed = false;
  // Derived from the settings each time, so a new base URL reaches old records at the next load.
  set_text_if_different(record, "publicUrl",
                        build_public_catalog_url(settings_.PUBLIC_CATALOG_BASE_URL, slug), changed);
  set_text_if_different(record, "ownerUid",
                        normalize_owner_uid(text_field(record, "ownerUid"), settings_), changed);
  std::string agent = text_field(record, "agentId");
  if (agent.empty()) agent = settings_.LOCAL_AGENT_ID;
  set_text_if_different(record, "agentId", agent, changed);
  auto mounted = record.find("isMounted");
  // Only a missing or malformed value is filled in from the file system; a stored true or false is
  // kept, even if the volume has come or gone since.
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
  // Read before the field is rewritten as a boolean, since the pending time and error below depend
  // on it.
  const bool pending = flag_field(record, "cloudPublishPending");
  if (pending_it == record.end() || !pending_it->is_boolean()) {
    record["cloudPublishPending"] = pending;
    changed = true;
  }
  // The pending time and the error belong to a pending publish only; both are emptied when none is
  // pending.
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

// No scope means no restriction, and an unowned drive is open to every scope. Otherwise both
// owners are normalised first, so that two spellings of the same owner match.
bool DriveRegistry::_drive_is_accessible(const Json& record, const OwnerScope& owner_scope) const {
  if (!owner_scope) return true;
  const std::string owner = text_field(record, "ownerUid");
  if (is_unowned_owner_uid(owner)) return true;
  return normalize_owner_uid(owner, settings_) == normalize_owner_uid(*owner_scope, settings_);
}

// Three random bytes give six hex digits, as in "my-films-0a1b2c", and a slug already in use is
// drawn again. The slug is not reserved: it is sure to be unused only while the caller keeps
// holding _lock.
std::string DriveRegistry::_next_slug(const std::string& project_name) {
  const std::string base = slugify(project_name);
  for (;;) {
    unsigned char bytes[3];
    secure_random_(bytes, sizeof bytes);
    std::string candidate = base + "-" + hex_lower({reinterpret_cast<const char*>(bytes), sizeof bytes});
    if (!_drives.contains(candidate)) return candidate;
  }
}

std::optional<Json> DriveRegistry::get_drive(const std::string& slug) {
  RecursiveMutexLock g(_lock);
  auto it = _drives.find(trim(slug));
  if (it == _drives.end()) return std::nullopt;
  return *it;
}

std::vector<Json> DriveRegistry::visible_drives(const OwnerScope& owner_scope,
                                               const std::optional<std::string>& slug) {
  std::vector<Json> copies;
  {
    RecursiveMutexLock g(_lock);
    if (slug) {
      auto it = _drives.find(trim(*slug));
      // An unknown slug is reported before access is looked at, so Forbidden means that the drive
      // exists.
      if (it == _drives.end()) throw AgentError(AgentErrorKind::NotFound, *slug);
      if (!_drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, *slug);
      copies.push_back(*it);
    } else {
      for (const Json& record : _drives) {
        if (_drive_is_accessible(record, owner_scope)) copies.push_back(record);
      }
    }
  }
  // Done after the lock is released, because checking a volume can block. "isOnline" is set on the
  // copies only and so does not reach drives.json.
  for (Json& r : copies) r["isOnline"] = _drive_path_is_mounted(text_field(r, "volumePath"));
  return copies;
}

bool DriveRegistry::_remove_drive_record(const std::string& slug, const std::optional<std::string>& only_owner) {
  // Waits for an update of this drive that is under way, and must come before _lock. Being
  // declared first, the turn is also given back last, after the lock is released.
  DriveSendOrder::Turn turn = send_order.take(slug);
  RecursiveMutexLock g(_lock);
  auto it = _drives.find(slug);
  if (it == _drives.end()) return false;
  // `only_owner` is compared as given, so the caller must pass it normalised. The test shares the
  // lock with the erase, so the owner cannot change in between.
  if (only_owner && normalize_owner_uid(text_field(*it, "ownerUid"), settings_) != *only_owner) return false;
  _drives.erase(slug);
  _save_drives();
  return true;
}

void DriveRegistry::_store_drive_checked(const std::string& slug, const Json& record,
                                        const std::function<void(const std::optional<Json>& existing)>& check) {
  RecursiveMutexLock g(_lock);
  auto it = _drives.find(slug);
  std::optional<Json> existing;
  if (it != _drives.end()) existing = *it;
  // Runs under the same lock as the store, so what it approved still holds when the record is
  // written. If it throws, the registry and the file are unchanged. It must not take a send_order
  // turn, which comes before _lock.
  check(existing);
  _drives[slug] = record;
  _save_drives();
}

// ---- Scan interval ----

long long DriveRegistry::clamp_scan_interval_seconds(const Json& value) const {
  long long v = to_int(value, settings_.SCAN_INTERVAL_SECONDS);
  // A JSON true or false is no interval and gets the default, whatever to_int made of it.
  if (value.is_boolean()) v = settings_.SCAN_INTERVAL_SECONDS;
  v = std::max(v, settings_.MIN_SCAN_INTERVAL_SECONDS);
  // Applied last, so the maximum wins if the two limits contradict each other.
  v = std::min(v, settings_.MAX_SCAN_INTERVAL_SECONDS);
  return v;
}

long long DriveRegistry::scan_interval_seconds_of_minutes(long long minutes) const {
  // Bounded before the multiplication, which could otherwise overflow.
  const long long most = settings_.MAX_SCAN_INTERVAL_SECONDS / 60 + 1;
  return clamp_scan_interval_seconds(Json(std::clamp(minutes, 0LL, most) * 60));
}

// Only returns the value; storing it in _scan_interval_seconds is left to the caller. A missing
// file, bad JSON or an absent key each give the default, itself clamped.
long long DriveRegistry::_load_scan_interval_seconds() {
  const long long def = clamp_scan_interval_seconds(Json(settings_.SCAN_INTERVAL_SECONDS));
  const std::string path = scan_settings_file(settings_);
  Json parsed;
  try {
    auto text = read_file(path);
    if (!text) return def;
    parsed = parse_json(*text);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Could not read %s. Using default scan interval.", path.c_str()), e);
    return def;
  }
  if (!parsed.is_object() || !parsed.contains("scanIntervalSeconds")) return def;
  // Clamped again on reading, since the limits may differ from those in force when the file was
  // written.
  return clamp_scan_interval_seconds(parsed["scanIntervalSeconds"]);
}

void DriveRegistry::_save_scan_interval_seconds(long long seconds) {
  Json doc = Json::object();
  doc["scanIntervalSeconds"] = seconds;
  doc["updatedAt"] = now_iso();
  write_file_atomic(scan_settings_file(settings_), dump_ascii(doc, 2));
}

long long DriveRegistry::get_scan_interval_seconds() {
  RecursiveMutexLock g(_lock);
  return _scan_interval_seconds;
}

// ---- Publish state ----

namespace {
constexpr size_t kMaxPublishErrorChars = 500;

std::string rstrip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}
}  // namespace

void DriveRegistry::_set_drive_publish_state(const std::string& slug, bool pending,
                                            const std::optional<std::string>& publish_time,
                                            const std::string& error) {
  std::string err = trim(error);
  // size() counts bytes, so a text of up to 500 bytes is kept whole. The cut can fall just after a
  // blank, hence the second trim.
  if (err.size() > kMaxPublishErrorChars) err = rstrip(utf8_prefix(err, kMaxPublishErrorChars));
  RecursiveMutexLock g(_lock);
  auto it = _drives.find(slug);
  // The drive may have been removed during the cloud call; its record must not be created again
  // here.
  if (it == _drives.end()) return;
  Json& r = *it;
  Json before = r;
  if (pending) {
    // Keeps the time of the first failure, so repeated failures do not make the wait look shorter.
    std::string since = text_field(r, "cloudPublishPendingSince");
    if (since.empty()) since = now_iso();
    r["cloudPublishPending"] = true;
    r["cloudPublishPendingSince"] = since;
    r["lastCloudPublishError"] = err;
  } else {
    std::string at = trim(publish_time.value_or(""));
    if (at.empty()) at = now_iso();
    r["cloudPublishPending"] = false;
    r["cloudPublishPendingSince"] = "";
    r["lastCloudPublishError"] = "";
    r["lastCloudPublishAt"] = at;
  }
  // Skips the disk write when nothing changed, as when a pending publish fails again with the same
  // error.
  if (r != before) _save_drives();
}

// Returns copies so that the caller can go through them without _lock; a record may have changed
// or gone by the time its copy is used.
std::vector<std::pair<std::string, Json>> DriveRegistry::_pending_publish_drive_snapshots() {
  std::vector<std::pair<std::string, Json>> out;
  RecursiveMutexLock g(_lock);
  for (const auto& [slug, record] : _drives.items()) {
    if (flag_field(record, "cloudPublishPending")) out.emplace_back(slug, record);
  }
  return out;
}

Json DriveRegistry::pending_publish_summary() {
  std::vector<std::string> slugs;
  std::string latest;
  {
    RecursiveMutexLock g(_lock);
    for (const auto& [slug, record] : _drives.items()) {
      if (flag_field(record, "cloudPublishPending")) slugs.push_back(slug);
      const std::string at = text_field(record, "lastCloudPublishAt");
      // Looks at all records, pending or not. The text comparison finds the latest time as long as
      // the stamps share one format; with no publish yet the result is "".
      if (!at.empty() && at > latest) latest = at;
    }
  }
  std::sort(slugs.begin(), slugs.end());  // byte order of UTF-8 is code-point order
  Json out = Json::object();
  out["pendingCount"] = slugs.size();
  out["pendingSlugs"] = slugs;
  out["latestPublishedAt"] = latest;
  return out;
}

// ---- Cloud deletes still to confirm ----

std::string pending_cloud_deletes_file(const Settings& s) {
  return s.STATE_DIR + "/pending_cloud_deletes.json";
}

void DriveRegistry::_load_pending_cloud_deletes() {
  const std::string path = pending_cloud_deletes_file(settings_);
  RecursiveMutexLock g(_lock);
  _pending_cloud_deletes = Json::array();
  try {
    auto text = read_file(path);
    if (!text) return;
    Json parsed = parse_json(*text);
    if (!parsed.is_array()) throw std::runtime_error("not a JSON array");
    for (const Json& entry : parsed) {
      // An entry without a slug names no drive to delete and is dropped.
      if (entry.is_object() && !text_field(entry, "slug").empty()) {
        _pending_cloud_deletes.push_back(entry);
      }
    }
  } catch (const std::exception& e) {
    log_error_details(strfmt("Could not read %s.", path.c_str()), e);
  }
}

void DriveRegistry::_save_pending_cloud_deletes() {
  write_file_atomic(pending_cloud_deletes_file(settings_), dump_ascii(_pending_cloud_deletes, 2));
}

}  // namespace lumora
