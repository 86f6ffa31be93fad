// CatalogAgent: adding drives, scanning (a mounted drive's scan is the
// pipeline's, scan_pipeline.h), the publish state and the scans of all
// drives.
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


// Registers a volume as a drive, scans one drive by its slug, and walks the registered drives
// either until the agent stops or until a time budget runs out. Both walks and the first scan
// after registration go through scan_drive, which hands a mounted drive to the pipeline and marks
// an unmounted one offline. The shared state is the drive map in registry_, read and changed here
// under its lock. Scans and cloud calls run after that guard is released, on a copied record or
// slug list, so a drive can vanish in between.
Json CatalogAgent::add_drive(const std::string& project_name, const std::string& volume_path,
                             bool include_hidden, const OwnerScope& owner,
                             std::string* first_scan_error) {
  const std::string path = normal_drive_path(volume_path, home_dir());
  if (!registry_._drive_path_is_mounted(path) || !is_directory(path)) {
    throw AgentError(AgentErrorKind::InvalidInput, "Selected path is not an available directory.");
  }
  const std::string name = trim(project_name);
  if (name.empty()) throw AgentError(AgentErrorKind::InvalidInput, "Project name is required.");
  const std::string owner_uid = normalize_owner_uid(owner.value_or(""), settings_);

  Json record;
  std::string slug;
  {
    // One lock spans the duplicate check, the choice of slug and the insert; split up, two
    // concurrent adds could both register the same volume or take the same slug.
    RecursiveMutexLock g(registry_._lock);
    if (const std::optional<Json> existing = registry_._drive_with_volume_path(path)) {
      const bool visible = registry_._drive_is_accessible(*existing, owner_uid);
      throw AgentError(AgentErrorKind::AlreadyExists, already_registered_volume_text(*existing, visible));
    }
    slug = registry_._next_slug(name);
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
    record["isMounted"] = registry_._drive_path_is_mounted(path);
    record["mountStatusUpdatedAt"] = now;
    record["cloudPublishPending"] = false;
    record["cloudPublishPendingSince"] = "";
    record["lastCloudPublishAt"] = "";
    record["lastCloudPublishError"] = "";
    Json before = registry_._drives;
    registry_._drives[slug] = record;
    registry_._save_drives_or_restore(std::move(before));
  }
  followup_->_upsert_drive_unless_deleted(record);
  std::string failure;
  // A failed first scan does not undo the registration: the drive stays and the error is logged.
  try {
    scan_drive(slug, true, owner_uid);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Initial scan failed for newly created drive %s.", slug.c_str()), e);
    failure = e.what();
  }
  // Read again because the scan changes the stored record; the local copy serves when the scan
  // found the drive deleted and it is no longer registered.
  Json now = get_drive(slug).value_or(record);
  // An empty lastScanAt means no scan result reached the record. A scan that failed later, say at
  // publishing, is not reported through this argument.
  if (first_scan_error && !failure.empty() && text_field(now, "lastScanAt").empty())
    *first_scan_error = "The first scan could not be stored: " + failure +
                        ". The drive is registered; run Scan now once that is fixed.";
  return now;
}

Json CatalogAgent::scan_drive(const std::string& slug, bool silent_offline,
                              const OwnerScope& owner_scope, bool force_publish) {
  // Runs before the lookup, so a drive removed by this sync is answered with "deleted" instead of
  // NotFound.
  if (_sync_drive_metadata_from_cloud(slug)) {
    return Json{{"slug", slug}, {"status", "deleted"}};
  }
  Json record;
  {
    RecursiveMutexLock g(registry_._lock);
    auto it = registry_._drives.find(slug);
    if (it == registry_._drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    if (!registry_._drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
    record = *it;
  }
  const std::string path = text_field(record, "volumePath");
  if (registry_._drive_path_is_mounted(path)) {
    // The scan's catalog is gone by now; what it freed goes back.
    struct ReturnMemory {
      // Runs after the pipeline has returned and its locals are destroyed, and also when it
      // throws.
      ~ReturnMemory() { return_free_memory(); }
    } return_memory;
    return pipeline_->run(slug, record, force_publish);
  }

  // Offline: remember it once, and tell the cloud only when that changed.
  bool changed = false;
  Json copy;
  {
    RecursiveMutexLock g(registry_._lock);
    // Looked up again because the lock was released after the first lookup. If the drive is gone
    // by now, nothing is saved or sent and the answer is still "offline".
    auto it = registry_._drives.find(slug);
    if (it != registry_._drives.end()) {
      auto mounted = it->find("isMounted");
      // A missing, null or true flag becomes false with a new time. A flag already false gets a
      // time if it has none; with both in place nothing changes, so repeated offline scans cause
      // no save and no upsert.
      if (mounted == it->end() || mounted->is_null() || flag_field(*it, "isMounted")) {
        (*it)["isMounted"] = false;
        (*it)["mountStatusUpdatedAt"] = now_iso();
        changed = true;
      } else if (text_field(*it, "mountStatusUpdatedAt").empty()) {
        (*it)["mountStatusUpdatedAt"] = now_iso();
        changed = true;
      }
      if (changed) registry_._save_drives();
      copy = *it;
    }
  }
  if (changed) followup_->_upsert_drive_unless_deleted(copy);
  if (!silent_offline) log_info(strfmt("Drive offline: %s", path.c_str()));
  return Json{{"slug", slug}, {"status", "offline"}};
}




void CatalogAgent::scan_all_drives() {
  followup_->_retry_pending_cloud_deletes();
  followup_->_sync_drives_metadata_from_cloud(std::nullopt);
  std::vector<std::string> slugs;
  {
    RecursiveMutexLock g(registry_._lock);
    for (const auto& [slug, record] : registry_._drives.items()) slugs.push_back(slug);
  }
  // Each drive has its own try block, so one failure does not end the pass. That includes a slug
  // deleted since the list was taken, for which scan_drive throws NotFound.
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
  // The budget becomes whole seconds, at least 1: 1.9 gives 1, 0 gives 1, and NaN or infinity
  // gives 1.
  double whole = std::isfinite(budget_seconds) ? std::trunc(budget_seconds) : 1;
  const long long budget = std::max<long long>(1, static_cast<long long>(whole));
  const double deadline = env_.monotonic() + static_cast<double>(budget);
  followup_->_sync_drives_metadata_from_cloud(std::nullopt);
  std::vector<std::string> slugs;
  {
    RecursiveMutexLock g(registry_._lock);
    for (const auto& [slug, record] : registry_._drives.items()) slugs.push_back(slug);
  }
  long long completed = 0, updated = 0, offline = 0, errors = 0;
  bool timed_out = false;
  for (const std::string& slug : slugs) {
    _sync_drive_mount_statuses(false);
    process_remote_scan_commands(false);
    // Checked between drives, after the status and command work, whose time therefore counts. A
    // scan already started is not cut short and may overrun the deadline.
    if (env_.monotonic() >= deadline) {
      timed_out = true;
      break;
    }
    try {
      Json result = scan_drive(slug, true);
      // Offline and deleted drives count as completed too; a scan that throws counts under errors
      // instead, so the two add up to the drives tried.
      ++completed;
      if (ascii_lower(text_field(result, "status")) == "offline") ++offline;
      // Offline and deleted results carry no "changed" key and fall to the default false.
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
