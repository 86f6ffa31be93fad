// CatalogAgent: adding drives, scanning, the publish state and the scans of
// all drives.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <future>

#include "agent/catalog/catalog_payload.h"
#include "agent/catalog/codec.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/tree.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/own_limits.h"
#include "agent/base/process.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {

namespace {

constexpr const char* kUnavailableEndpoint = "remote sync endpoint is unavailable.";
constexpr size_t kMaxPublishErrorChars = 500;

// What a scan stopped by request answers; it changed nothing.
AgentError scan_cancelled(const std::string& slug) {
  return AgentError(AgentErrorKind::Cancelled,
                    "The scan of " + slug + " was cancelled; nothing was changed.");
}

// Wall seconds spent in each step of a scan, logged once the scan is done,
// so a slow scan says where its time went.
class ScanSteps {
 public:
  void done(const char* step) {
    const auto now = std::chrono::steady_clock::now();
    if (!text_.empty()) text_ += ", ";
    text_ += strfmt("%s %.2f s", step, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

// "N folders could not be read: " and the first paths, or "" when every
// folder was read.
std::string unreadable_folders_text(const BuildResult& built) {
  const int64_t n = built.unreadable_folder_count;
  if (n <= 0) return "";
  std::string text = strfmt("%lld %s could not be read: ", static_cast<long long>(n),
                            n == 1 ? "folder" : "folders");
  for (size_t i = 0; i < built.unreadable_folders.size(); ++i) {
    if (i) text += ", ";
    text += built.unreadable_folders[i];
  }
  const int64_t more = n - static_cast<int64_t>(built.unreadable_folders.size());
  if (more > 0) text += strfmt(" and %lld more", static_cast<long long>(more));
  return text;
}

std::string rstrip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

Json CatalogAgent::add_drive(const std::string& project_name, const std::string& volume_path,
                             bool include_hidden, const OwnerScope& owner,
                             std::string* first_scan_error) {
  const std::string path = normal_drive_path(volume_path, home_dir());
  if (!_drive_path_is_mounted(path) || !is_directory(path)) {
    throw AgentError(AgentErrorKind::InvalidInput, "Selected path is not an available directory.");
  }
  const std::string name = trim(project_name);
  if (name.empty()) throw AgentError(AgentErrorKind::InvalidInput, "Project name is required.");
  const std::string owner_uid = normalize_owner_uid(owner.value_or(""), settings_);

  Json record;
  std::string slug;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    slug = _next_slug(name);
    const std::string now = now_iso();
    record = Json::object();
    record["slug"] = slug;
    record["projectName"] = name;
    record["volumePath"] = path;
    record["volumeName"] = volume_path_basename(path);
    record["createdAt"] = now;
    record["updatedAt"] = now;
    record["lastScanAt"] = nullptr;
    record["publicUrl"] = build_public_catalog_url(settings_.PUBLIC_CATALOG_BASE_URL, slug);
    record["includeHidden"] = include_hidden;
    record["ownerUid"] = owner_uid;
    record["agentId"] = settings_.LOCAL_AGENT_ID;
    record["isMounted"] = _drive_path_is_mounted(path);
    record["mountStatusUpdatedAt"] = now;
    record["cloudPublishPending"] = false;
    record["cloudPublishPendingSince"] = "";
    record["lastCloudPublishAt"] = "";
    record["lastCloudPublishError"] = "";
    Json before = _drives;
    _drives[slug] = record;
    _save_drives_or_restore(std::move(before));
  }
  _upsert_drive_unless_deleted(record);
  std::string failure;
  try {
    scan_drive(slug, true, owner_uid);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Initial scan failed for newly created drive %s.", slug.c_str()), e);
    failure = e.what();
  }
  Json now = get_drive(slug).value_or(record);
  if (first_scan_error && !failure.empty() && text_field(now, "lastScanAt").empty())
    *first_scan_error = "The first scan could not be stored: " + failure +
                        ". The drive is registered; run Scan now once that is fixed.";
  return now;
}

Json CatalogAgent::scan_drive(const std::string& slug, bool silent_offline,
                              const OwnerScope& owner_scope, bool force_publish) {
  if (_sync_drive_metadata_from_cloud(slug)) {
    return Json{{"slug", slug}, {"status", "deleted"}};
  }
  Json record;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _drives.find(slug);
    if (it == _drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    if (!_drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
    record = *it;
  }
  const std::string path = text_field(record, "volumePath");
  if (_drive_path_is_mounted(path)) {
    // The scan's catalog is gone by now; what it freed goes back.
    struct ReturnMemory {
      ~ReturnMemory() { return_free_memory(); }
    } return_memory;
    return scan_drive_online(slug, record, force_publish);
  }

  // Offline: remember it once, and tell the cloud only when that changed.
  bool changed = false;
  Json copy;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _drives.find(slug);
    if (it != _drives.end()) {
      auto mounted = it->find("isMounted");
      if (mounted == it->end() || mounted->is_null() || flag_field(*it, "isMounted")) {
        (*it)["isMounted"] = false;
        (*it)["mountStatusUpdatedAt"] = now_iso();
        changed = true;
      } else if (text_field(*it, "mountStatusUpdatedAt").empty()) {
        (*it)["mountStatusUpdatedAt"] = now_iso();
        changed = true;
      }
      if (changed) _save_drives();
      copy = *it;
    }
  }
  if (changed) _upsert_drive_unless_deleted(copy);
  if (!silent_offline) log_info(strfmt("Drive offline: %s", path.c_str()));
  return Json{{"slug", slug}, {"status", "offline"}};
}

Json CatalogAgent::scan_drive_online(const std::string& slug, const Json& record,
                                     bool force_publish) {
  const std::string path = text_field(record, "volumePath");
  const bool include_hidden = flag_field(record, "includeHidden");
  ScanRegistry::Entry scan(
      scans_, std::make_shared<RunningScan>(slug, text_field(record, "ownerUid"), env_.monotonic(),
                                            read_local_catalog_file_count(settings_.catalog_dir(), slug)));
  ScanSteps steps;
  const DiskUsage usage = disk_usage_bytes(path);
  scan->set_phase(ScanPhase::ReadingFolders);
  BuildResult built;
  try {
    built = build_tree(path, include_hidden, 0, &scan->walk());
  } catch (const WalkStopped&) {
    throw scan_cancelled(slug);
  }
  steps.done("walk");

  if (built.file_count == 0 && built.tree && built.tree->root().child_count == 0) {
    VisibleEntries visible;
    try {
      visible = visible_root_entries(path, include_hidden);
    } catch (const ServiceUnavailableError&) {
      throw;  // the agent's own limit says nothing about the drive
    } catch (const std::exception& e) {
      log_error_details(
          strfmt("Drive root is not readable for %s at %s.", slug.c_str(), path.c_str()), e);
      throw AgentError(AgentErrorKind::OperationFailed,
                       "Cannot read drive contents at " + path +
                           ". Grant Lumora Agent access to this drive and retry.");
    }
    if (visible.count > 0) {
      std::string sample;
      for (size_t i = 0; i < visible.sample.size() && i < 5; ++i) {
        if (i) sample += ", ";
        sample += visible.sample[i];
      }
      if (sample.empty()) sample = "top-level entries";
      log_error(strfmt(
          "Drive scan produced an empty tree for %s despite %lld visible root entries at %s "
          "(sample: %s).",
          slug.c_str(), static_cast<long long>(visible.count), path.c_str(), sample.c_str()));
      throw AgentError(AgentErrorKind::OperationFailed,
                       "Scan returned no catalog entries for " + path +
                           " even though top-level items exist (" + sample +
                           "). Restart the agent and retry.");
    }
  }

  scan->set_phase(ScanPhase::ProbingCodec);
  const std::string video = find_first_dailies_video(path, include_hidden);
  const std::string codec = video.empty() ? std::string(kUnknownCodec) : codecs_.codec_of(video);
  if (scan->cancel_requested()) throw scan_cancelled(slug);
  steps.done("codec");
  scan->set_phase(ScanPhase::WritingCatalog);
  const CatalogDocument doc = make_catalog_document(
      slug, text_field(record, "projectName"), text_field(record, "volumeName"), path,
      include_hidden, now_iso(), codec, usage, built);
  steps.done("document");

  // When the compressed form is needed whatever the fingerprint says (a
  // first scan, a missing local file, a publish still owed), it is made on a
  // second thread while this one takes the fingerprint: the two passes over
  // the document overlap.
  const std::string catalog_dir = settings_.catalog_dir();
  const std::string last_fingerprint = text_field(record, "lastCatalogContentHash");
  const bool has_local = local_catalog_exists(catalog_dir, slug);
  std::future<std::string> compressing;
  if (force_publish || !has_local || last_fingerprint.empty() ||
      flag_field(record, "cloudPublishPending"))
    compressing = std::async(std::launch::async, [&doc] { return compress_catalog_document(doc); });
  const FingerprintAndSize measured = catalog_content_fingerprint_and_size(doc);
  const std::string& fingerprint = measured.fingerprint;
  steps.done("fingerprint");
  const bool changed = fingerprint != last_fingerprint;
  const bool write_locally = changed || !has_local;
  const bool recover = force_publish || (!changed && !_remote_catalog_is_published(record));

  // The catalog is written beside its place first. It goes into place, and
  // the record takes this scan's fields, in one step under the lock, and only
  // while the drive is still registered: a failed write leaves the record as
  // it was (the next scan still sees the change), and a drive deleted during
  // its scan gets neither a file nor a publish.
  // Compressed once: the local file and the cloud copy are the same bytes.
  std::shared_ptr<const std::string> compressed;
  if (compressing.valid())
    compressed = std::make_shared<const std::string>(compressing.get());
  else if (write_locally || changed || recover)
    compressed = std::make_shared<const std::string>(compress_catalog_document(doc));
  steps.done("compress");
  std::optional<StagedFile> staged;
  if (write_locally) staged.emplace(stage_local_catalog_compressed(catalog_dir, slug, *compressed));
  // The index of the new file is made once the scan is over, answered or
  // failed: indexing it is a second full read of the catalog, which would
  // otherwise compete for the processor with the publish below.
  struct IndexWhenDone {
    CatalogAgent& agent;
    const std::string& slug;
    bool stored = false;
    ~IndexWhenDone() {
      if (stored) agent._stored_catalog_changed(slug);
    }
  } index_when_done{*this, slug};
  Json copy;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _drives.find(slug);
    if (it == _drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    // From here on the scan stores what it found: a cancel is refused.
    if (!scan->claim_store()) throw scan_cancelled(slug);
    if (staged) {
      commit_local_catalog_payload(catalog_dir, slug, *staged);
      index_when_done.stored = true;
    }
    Json before = _drives;
    Json& r = *it;
    r["lastScanAt"] = doc.updatedAt;
    r["lastKnownProjectTotalBytes"] = doc.projectTotalBytes;
    r["lastKnownProjectTotalFormatted"] = format_bytes(doc.projectTotalBytes);
    r["isMounted"] = true;
    r["mountStatusUpdatedAt"] = doc.updatedAt;
    copy = r;
    if (changed) {
      r["updatedAt"] = doc.updatedAt;
      r["lastCatalogContentHash"] = fingerprint;
      copy = r;
      // Until the publish below succeeds the new content is not in the
      // cloud; saying so in the same save keeps a process killed meanwhile
      // from taking the old cloud copy for the new one.
      if (!flag_field(r, "cloudPublishPending")) {
        r["cloudPublishPending"] = true;
        r["cloudPublishPendingSince"] = doc.updatedAt;
      }
    }
    _save_drives_or_restore(std::move(before));
  }
  steps.done("store");

  scan->set_phase(ScanPhase::Publishing);
  if (changed || recover) {
    if (recover) {
      log_info(strfmt("Cloud catalog payload missing for %s. Forcing publish recovery.",
                      slug.c_str()));
    }
    const bool published = sync_->publish_catalog(copy, CatalogPayload(doc, compressed));
    if (!get_drive(slug)) {
      // Deleted while publishing: the delete may have run before the upload
      // arrived, so remove the cloud copy again.
      sync_->delete_drive(slug, text_field(copy, "ownerUid"));
      throw AgentError(AgentErrorKind::NotFound, slug);
    }
    if (!published) {
      const std::string detail = trim(sync_->publish_error_detail());
      _set_drive_publish_state(slug, true, std::nullopt,
                               detail.empty() ? kUnavailableEndpoint : detail);
      throw AgentError(AgentErrorKind::OperationFailed,
                       "Catalog publish failed: " + (detail.empty() ? kUnavailableEndpoint : detail));
    }
    _set_drive_publish_state(slug, false, doc.updatedAt);
    steps.done("publish");
  } else {
    sync_->touch_scan_metadata(slug, text_field(copy, "ownerUid"),
                               CatalogPayload(doc).with_compact_text_bytes(measured.compact_text_bytes));
    steps.done("touch");
  }
  const std::string unreadable = unreadable_folders_text(built);
  log_info(strfmt("Scanned %s (%lld files, %s): %s%s%s.", slug.c_str(),
                  static_cast<long long>(built.file_count), changed || recover ? "changed" : "unchanged",
                  steps.text().c_str(), unreadable.empty() ? "" : "; ", unreadable.c_str()));

  Json result = Json::object();
  result["slug"] = slug;
  result["status"] = "online";
  result["changed"] = changed || recover;
  result["projectTotalBytes"] = doc.projectTotalBytes;
  result["updatedAt"] = doc.updatedAt;
  result["codec"] = doc.codec;
  if (built.unreadable_folder_count > 0) {
    result["unreadableFolderCount"] = built.unreadable_folder_count;
    result["unreadableFolders"] = built.unreadable_folders;
    result["warning"] = unreadable;
  }
  return result;
}

void CatalogAgent::_set_drive_publish_state(const std::string& slug, bool pending,
                                            const std::optional<std::string>& publish_time,
                                            const std::string& error) {
  std::string err = trim(error);
  if (err.size() > kMaxPublishErrorChars) err = rstrip(utf8_prefix(err, kMaxPublishErrorChars));
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto it = _drives.find(slug);
  if (it == _drives.end()) return;
  Json& r = *it;
  Json before = r;
  if (pending) {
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
  if (r != before) _save_drives();
}

std::vector<std::pair<std::string, Json>> CatalogAgent::_pending_publish_drive_snapshots() {
  std::vector<std::pair<std::string, Json>> out;
  std::lock_guard<std::recursive_mutex> g(_lock);
  for (const auto& [slug, record] : _drives.items()) {
    if (flag_field(record, "cloudPublishPending")) out.emplace_back(slug, record);
  }
  return out;
}

Json CatalogAgent::pending_publish_summary() {
  std::vector<std::string> slugs;
  std::string latest;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    for (const auto& [slug, record] : _drives.items()) {
      if (flag_field(record, "cloudPublishPending")) slugs.push_back(slug);
      const std::string at = text_field(record, "lastCloudPublishAt");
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

void CatalogAgent::scan_all_drives() {
  _retry_pending_cloud_deletes();
  _sync_drives_metadata_from_cloud(std::nullopt);
  std::vector<std::string> slugs;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    for (const auto& [slug, record] : _drives.items()) slugs.push_back(slug);
  }
  for (const std::string& slug : slugs) {
    if (stopping()) break;  // the agent is shutting down: leave the rest
    _sync_drive_mount_statuses(false);
    process_remote_scan_commands(false);
    try {
      scan_drive(slug, true);
    } catch (const AgentError& e) {
      if (e.kind() == AgentErrorKind::Cancelled) log_info(e.what());
      else log_error_details(strfmt("Scheduled scan failed for drive %s", slug.c_str()), e);
    } catch (const std::exception& e) {
      log_error_details(strfmt("Scheduled scan failed for drive %s", slug.c_str()), e);
    }
  }
}

Json CatalogAgent::scan_all_drives_best_effort(double budget_seconds) {
  double whole = std::isfinite(budget_seconds) ? std::trunc(budget_seconds) : 1;
  const long long budget = std::max<long long>(1, static_cast<long long>(whole));
  const double deadline = env_.monotonic() + static_cast<double>(budget);
  _sync_drives_metadata_from_cloud(std::nullopt);
  std::vector<std::string> slugs;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    for (const auto& [slug, record] : _drives.items()) slugs.push_back(slug);
  }
  long long completed = 0, updated = 0, offline = 0, errors = 0;
  bool timed_out = false;
  for (const std::string& slug : slugs) {
    _sync_drive_mount_statuses(false);
    process_remote_scan_commands(false);
    if (env_.monotonic() >= deadline) {
      timed_out = true;
      break;
    }
    try {
      Json result = scan_drive(slug, true);
      ++completed;
      if (ascii_lower(text_field(result, "status")) == "offline") ++offline;
      if (result.value("changed", false) == true) ++updated;
    } catch (const std::exception& e) {
      ++errors;
      log_error_details(strfmt("Shutdown scan failed for drive %s", slug.c_str()), e);
    }
  }
  Json out = Json::object();
  out["totalDrives"] = slugs.size();
  out["completed"] = completed;
  out["updated"] = updated;
  out["offline"] = offline;
  out["errors"] = errors;
  out["timedOut"] = timed_out;
  out["budgetSeconds"] = budget;
  return out;
}

}  // namespace lumora
