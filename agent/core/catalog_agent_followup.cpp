// CatalogAgent: the cloud follow-up that scans and listings rely on (publish
// retry, metadata taken from the cloud, the published-catalog check, the
// cloud scan interval), and the seams of the mount-status pass and the
// remote command poll. All of them return at once while cloud sync is off.
#include <algorithm>
#include <cstdint>

#include "agent/catalog/local_store.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/log.h"
#include "agent/core/poll_scheduler.h"
#include "agent/core/util.h"

namespace lumora {

namespace {
constexpr const char* kUnavailableEndpoint = "remote sync endpoint is unavailable.";
constexpr const char* kMissingLocalCatalog =
    "Local catalog payload is unavailable. Run Scan now to rebuild it.";
}  // namespace

Json CatalogAgent::retry_pending_cloud_publishes(bool force) {
  const auto pending = _pending_publish_drive_snapshots();
  Json summary = Json::object();
  summary["pendingBefore"] = pending.size();
  summary["attempted"] = 0;
  summary["recovered"] = 0;
  summary["pendingAfter"] = pending.size();
  if (pending.empty()) return summary;
  const double now = env_.monotonic();
  if (!force && now < _next_pending_publish_retry_at.load()) return summary;
  _next_pending_publish_retry_at.store(now + static_cast<double>(settings_.PENDING_PUBLISH_RETRY_SECONDS));
  sync_->probe_broker_pairing(false);
  if (!sync_->enabled()) return summary;

  int attempted = 0, recovered = 0;
  for (const auto& [slug, record] : pending) {
    std::optional<Json> catalog = read_local_catalog_payload(settings_.catalog_dir(), slug);
    if (!catalog) {
      _set_drive_publish_state(slug, true, std::nullopt, kMissingLocalCatalog);
      continue;
    }
    ++attempted;
    if (sync_->publish_catalog(record, *catalog)) {
      ++recovered;
      _set_drive_publish_state(slug, false, text_field(*catalog, "updatedAt"));
    } else {
      const std::string detail = sync_->publish_error_detail();
      _set_drive_publish_state(slug, true, std::nullopt,
                               detail.empty() ? kUnavailableEndpoint : detail);
    }
  }
  const long long after = pending_publish_summary()["pendingCount"].get<long long>();
  summary["attempted"] = attempted;
  summary["recovered"] = recovered;
  summary["pendingAfter"] = after;
  if (recovered > 0) {
    log_info(strfmt("Recovered cloud publish for %d catalog(s). Remaining pending: %lld.",
                    recovered, after));
  }
  return summary;
}

void CatalogAgent::_sync_scan_interval_from_cloud(const OwnerScope& owner_uid, bool force) {
  if (!sync_->enabled()) return;
  if (!force && !scheduler_->poll_is_due("settings")) return;
  const std::string owner =
      normalize_owner_uid(owner_uid ? *owner_uid : env_.current_owner_uid(), settings_);
  if (is_unowned_owner_uid(owner)) {
    scheduler_->schedule_poll_success("settings", std::nullopt, "settings-owner-unresolved");
    return;
  }
  CloudFetch fetched = sync_->fetch_user_settings(owner);
  if (!fetched.ok || !fetched.doc || !fetched.doc->is_object()) {
    scheduler_->schedule_poll_error("settings");
    return;
  }
  const Json& cloud = *fetched.doc;
  auto it = cloud.find("scanIntervalMinutes");
  if (it == cloud.end() || it->is_null()) {
    scheduler_->schedule_poll_success("settings", std::nullopt, "settings-no-change");
    return;
  }
  constexpr long long kNotANumber = INT64_MIN;
  const long long minutes = to_int(*it, kNotANumber);
  if (minutes == kNotANumber) {
    scheduler_->schedule_poll_success("settings", std::nullopt, "settings-invalid");
    return;
  }
  if (_set_scan_interval_seconds(Json(minutes * 60), true)) {
    log_info(strfmt("Applied cloud scan interval for %s (%lld minutes).", owner.c_str(),
                    std::max<long long>(1, get_scan_interval_seconds() / 60)));
  }
  scheduler_->schedule_poll_success("settings", std::nullopt, "settings-sync");
}

bool CatalogAgent::_sync_drive_metadata_from_cloud(const std::string& slug) {
  std::optional<Json> record = get_drive(slug);
  if (!record || !sync_->enabled()) return false;
  const std::string owner = text_field(*record, "ownerUid");
  if (is_unowned_owner_uid(owner)) return false;
  CloudFetch fetched = sync_->fetch_private_drive(owner, slug);
  if (!fetched.ok) return false;

  if (!fetched.doc) {
    std::string agent = text_field(*record, "agentId");
    if (agent.empty()) agent = settings_.LOCAL_AGENT_ID;
    if (agent == settings_.LOCAL_AGENT_ID) {
      sync_->upsert_drive(*record);
      log_warning(strfmt(
          "Remote metadata missing for local drive %s (owner %s). Kept local record and "
          "attempted metadata recovery.",
          slug.c_str(), owner.c_str()));
      return false;
    }
    sync_->delete_drive(slug, owner);
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      if (_drives.contains(slug)) {
        _drives.erase(slug);
        _save_drives();
      }
    }
    delete_local_catalog_payload(settings_.catalog_dir(), slug);
    log_info(strfmt("Removed local drive %s after remote deletion by owner %s.", slug.c_str(),
                    owner.c_str()));
    return true;
  }

  const Json& cloud = *fetched.doc;
  const std::string name = text_field(cloud, "projectName");
  auto hidden = cloud.find("includeHidden");
  std::string updated = text_field(cloud, "updatedAt");
  if (updated.empty()) updated = now_iso();
  bool changed = false;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _drives.find(slug);
    if (it == _drives.end()) return true;
    if (!name.empty() && name != text_field(*it, "projectName")) {
      (*it)["projectName"] = name;
      changed = true;
    }
    if (hidden != cloud.end() && hidden->is_boolean() &&
        hidden->get<bool>() != flag_field(*it, "includeHidden")) {
      (*it)["includeHidden"] = hidden->get<bool>();
      changed = true;
    }
    if (changed) {
      (*it)["updatedAt"] = updated;
      _save_drives();
    }
  }
  if (changed) log_info(strfmt("Applied remote metadata updates for %s.", slug.c_str()));
  return false;
}

void CatalogAgent::_sync_drives_metadata_from_cloud(const OwnerScope& owner_uid) {
  if (!sync_->enabled()) return;
  std::vector<std::string> slugs;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    for (const auto& [slug, record] : _drives.items()) {
      if (_drive_is_accessible(record, owner_uid)) slugs.push_back(slug);
    }
  }
  for (const std::string& slug : slugs) _sync_drive_metadata_from_cloud(slug);
}

bool CatalogAgent::_remote_catalog_is_published(const Json& record) {
  if (!sync_->enabled()) return true;
  if (flag_field(record, "cloudPublishPending")) return false;
  const std::string slug = text_field(record, "slug");
  const std::string owner = text_field(record, "ownerUid");
  if (slug.empty() || is_unowned_owner_uid(owner)) return true;
  CloudFetch fetched = sync_->fetch_private_drive(owner, slug);
  if (!fetched.ok) return true;
  if (!fetched.doc) return false;
  return to_int(fetched.doc->value("dataVersion", Json()), 0) > 0 &&
         !text_field(*fetched.doc, "catalogPath").empty();
}

// ---- Seams of the mount-status pass and the remote command poll ----
// Both return at once when the agent is stopping, cloud sync is off or the
// scheduler says they are not due. The cloud work itself is added with the
// broker commands and the mount-status pass.

int CatalogAgent::process_remote_scan_commands(bool force) {
  if (stopping() || !sync_->enabled()) return 0;
  if (!force && !scheduler_->poll_is_due("commands")) return 0;
  return 0;
}

int CatalogAgent::_sync_drive_mount_statuses(bool force) {
  if (stopping() || !sync_->enabled()) return 0;
  if (!force && !scheduler_->poll_is_due("mounts")) return 0;
  return 0;
}

void CatalogAgent::reset_drive_upsert_queue() {}

// ---- Mounted-volume cache ----

Json CatalogAgent::refresh_mounted_volume_cache_from_system(const std::string& reason,
                                                            bool sync_after_refresh) {
  std::vector<Json> listed = list_mounted_volumes();
  Json rows = Json::array();
  for (Json& row : listed) {
    Json r = Json::object();
    r["name"] = text_field(row, "name");
    r["path"] = text_field(row, "path");
    r["isMounted"] = true;
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const std::string an = ascii_lower(a["name"].get<std::string>());
    const std::string bn = ascii_lower(b["name"].get<std::string>());
    if (an != bn) return an < bn;
    return ascii_lower(a["path"].get<std::string>()) < ascii_lower(b["path"].get<std::string>());
  });
  const std::string signature = rows.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string why = trim(reason).empty() ? "manual-refresh" : trim(reason).substr(0, 120);
  bool changed = false;
  Json summary = Json::object();
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (signature != _mounted_volumes.signature) {
      _mounted_volumes.rows = rows;
      _mounted_volumes.signature = signature;
      _mounted_volumes.updated_at = now_iso();
      changed = true;
    }
    _mounted_volumes.source = "system";
    summary["changed"] = changed;
    summary["count"] = _mounted_volumes.rows.size();
    summary["updatedAt"] =
        _mounted_volumes.updated_at.empty() ? now_iso() : _mounted_volumes.updated_at;
    summary["source"] = _mounted_volumes.source;
  }
  if (changed) {
    log_info(strfmt("Mounted volume cache updated: count=%zu source=system reason=%s.",
                    rows.size(), why.c_str()));
    if (sync_after_refresh) _sync_drive_mount_statuses(true);
  }
  return summary;
}

}  // namespace lumora
