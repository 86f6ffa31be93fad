// CatalogAgent: what the cloud tells the agent: the scan interval of the
// owner's settings, drive metadata changed (or drives deleted) in the cloud,
// and the remote command poll. The publish retry and the mount-status pass
// live beside it (catalog_agent_publish_retry.cpp, catalog_agent_mount_pass.cpp).
// All of them return at once while cloud sync is off.
#include <algorithm>
#include <cstdint>

#include "agent/catalog/local_store.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/log.h"
#include "agent/base/ordered_work.h"
#include "agent/core/poll_scheduler.h"
#include "agent/core/remote_commands.h"
#include "agent/base/json.h"
#include "agent/base/time.h"

namespace lumora {

namespace {

// Drive records asked of the cloud at once while listing drives: enough to
// keep the round trips overlapping, few enough to leave the broker (and the
// idle connections kept for reuse) to others too.
constexpr size_t kCloudDriveFetchesInFlight = 4;

// True when the local record's change time is later than the cloud copy's.
// A cloud copy without a readable time counts as the newer one.
bool local_change_is_newer(const std::string& local_updated_at,
                           const std::string& cloud_updated_at) {
  const double local = parse_iso_timestamp(local_updated_at);
  const double cloud = parse_iso_timestamp(cloud_updated_at);
  return local > 0 && cloud > 0 && local > cloud;
}

}  // namespace

// ---- Settings sync ----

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
  if (_set_scan_interval_seconds(Json(scan_interval_seconds_of_minutes(minutes)), true)) {
    log_info(strfmt("Applied cloud scan interval for %s (%lld minutes).", owner.c_str(),
                    std::max<long long>(1, get_scan_interval_seconds() / 60)));
  }
  scheduler_->schedule_poll_success("settings", std::nullopt, "settings-sync");
}

bool CatalogAgent::_sync_drive_metadata_from_cloud(const std::string& slug) {
  std::optional<CloudDriveAnswer> answer = _fetch_cloud_drive(slug);
  return answer && _apply_cloud_drive(slug, *answer);
}

std::optional<CatalogAgent::CloudDriveAnswer> CatalogAgent::_fetch_cloud_drive(
    const std::string& slug) {
  std::optional<Json> record = get_drive(slug);
  if (!record || !sync_->enabled()) return std::nullopt;
  std::string owner = text_field(*record, "ownerUid");
  if (is_unowned_owner_uid(owner)) return std::nullopt;
  CloudFetch fetched = sync_->fetch_private_drive(owner, slug);
  if (!fetched.ok) return std::nullopt;
  return CloudDriveAnswer{std::move(*record), std::move(owner), std::move(fetched)};
}

bool CatalogAgent::_apply_cloud_drive(const std::string& slug, const CloudDriveAnswer& answer) {
  if (!answer.fetched.doc) return _follow_cloud_deletion(slug, answer.owner, answer.record);
  _apply_cloud_metadata(slug, *answer.fetched.doc);
  return false;
}

bool CatalogAgent::_follow_cloud_deletion(const std::string& slug, const std::string& owner, const Json& record) {
  std::string agent = text_field(record, "agentId");
  if (agent.empty()) agent = settings_.LOCAL_AGENT_ID;
  if (agent == settings_.LOCAL_AGENT_ID) {
    _upsert_drive_unless_deleted(record);
    log_warning(strfmt(
        "Remote metadata missing for local drive %s (owner %s). Kept local record and "
        "attempted metadata recovery.",
        slug.c_str(), owner.c_str()));
    return false;
  }
  _remove_drive_record(slug);  // first: an update taking the drive's turn after it is not sent
  sync_->delete_drive(slug, owner);
  delete_local_catalog_payload(settings_.catalog_dir(), slug);
  _stored_catalog_changed(slug);
  log_info(strfmt("Removed local drive %s after remote deletion by owner %s.", slug.c_str(),
                  owner.c_str()));
  return true;
}

void CatalogAgent::_apply_cloud_metadata(const std::string& slug, const Json& cloud) {
  const std::string name = text_field(cloud, "projectName");
  auto hidden = cloud.find("includeHidden");
  const std::string cloud_updated = text_field(cloud, "updatedAt");
  const std::string updated = cloud_updated.empty() ? now_iso() : cloud_updated;
  bool changed = false;
  std::optional<Json> resend;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _drives.find(slug);
    if (it == _drives.end()) return;
    const bool take_name = !name.empty() && name != text_field(*it, "projectName");
    const bool take_hidden = hidden != cloud.end() && hidden->is_boolean() &&
                             hidden->get<bool>() != flag_field(*it, "includeHidden");
    if ((take_name || take_hidden) &&
        local_change_is_newer(text_field(*it, "updatedAt"), cloud_updated)) {
      // The cloud's copy predates a local change (one whose cloud update
      // failed, was cut short, or raced this read): the local one wins and
      // goes out again.
      resend = *it;
    } else if (take_name || take_hidden) {
      Json before = _drives;
      if (take_name) (*it)["projectName"] = name;
      if (take_hidden) (*it)["includeHidden"] = hidden->get<bool>();
      (*it)["updatedAt"] = updated;
      _save_drives_or_restore(std::move(before));
      changed = true;
    }
  }
  if (resend) {
    log_info(strfmt("Local metadata of %s is newer than the cloud copy; sending it again.",
                    slug.c_str()));
    _upsert_drive_unless_deleted(*resend);
  }
  if (changed) log_info(strfmt("Applied remote metadata updates for %s.", slug.c_str()));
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
  // One round trip per drive: they go out a few at a time, and each answer
  // is applied on this thread in registry order, as soon as the answers
  // before it have been.
  std::vector<std::optional<CloudDriveAnswer>> answers(slugs.size());
  run_ordered(
      slugs.size(), kCloudDriveFetchesInFlight,
      [&](size_t i) { answers[i] = _fetch_cloud_drive(slugs[i]); },
      [&](size_t i) {
        if (answers[i]) _apply_cloud_drive(slugs[i], *answers[i]);
        answers[i].reset();
      },
      [this] { return !stopping(); });
}

// ---- Remote commands ----

int CatalogAgent::process_remote_scan_commands(bool force) {
  if (stopping() || !sync_->enabled()) return 0;
  if (!force && !scheduler_->poll_is_due("commands")) return 0;
  auto scope = [](const std::string& owner) -> OwnerScope {
    if (owner.empty()) return std::nullopt;
    return owner;
  };
  RemoteCommandHost host;
  host.claim = [this] { return sync_->claim_next_command(std::nullopt); };
  host.last_error = [this] { return sync_->command_error_detail(); };
  host.complete = [this](const std::string& id, bool success, const std::string& message,
                         const Json& result) {
    return sync_->complete_command(id, success, message, result);
  };
  host.scan = [this, scope](const std::string& slug, const std::string& owner) {
    return scan_drive(slug, true, scope(owner), true);
  };
  host.create = [this, scope](const std::string& project, const std::string& path, bool hidden,
                              const std::string& owner) {
    return add_drive(project, path, hidden, scope(owner));
  };
  host.normalize_owner = [this](const std::string& owner) {
    return normalize_owner_uid(owner, settings_);
  };
  host.should_mark_interactive = [this](const std::string& id, const std::string& type) {
    return scheduler_->should_mark_interactive_for_claim(id, type);
  };
  host.mark_activity = [this] { scheduler_->mark_poll_activity(std::nullopt, "remote-command"); };
  host.schedule_success = [this](std::optional<std::string> mode, const std::string& reason) {
    scheduler_->schedule_poll_success("commands", std::move(mode), reason);
  };
  host.schedule_error = [this] { scheduler_->schedule_poll_error("commands"); };
  return poll_remote_commands(settings_.REMOTE_COMMAND_MAX_PER_POLL, host);
}

}  // namespace lumora
