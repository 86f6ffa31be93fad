// CatalogAgent: the cloud follow-up that scans and listings rely on (publish
// retry, metadata taken from the cloud, the published-catalog check, the
// cloud scan interval), the remote command poll, the drive update queue and
// the mount-status pass. All of them return at once while cloud sync is off.
#include <algorithm>
#include <cstdint>
#include <set>

#include "agent/catalog/catalog_payload.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/drive_upsert_queue.h"
#include "agent/base/log.h"
#include "agent/core/mount_status.h"
#include "agent/core/poll_scheduler.h"
#include "agent/core/remote_commands.h"
#include "agent/base/json.h"
#include "agent/base/time.h"

namespace lumora {

namespace {
constexpr const char* kUnavailableEndpoint = "remote sync endpoint is unavailable.";
constexpr const char* kMissingLocalCatalog =
    "Local catalog payload is unavailable. Run Scan now to rebuild it.";

// The stored compressed catalog as a payload, read without building a JSON
// value of its tree. Nothing when there is no compressed file or it does not
// read back as a JSON object; read_local_catalog_payload() then logs why and
// tries a legacy file.
std::optional<CatalogPayload> stored_catalog_payload(const std::string& catalog_dir,
                                                     const std::string& slug) {
  std::optional<std::string> bytes = read_local_catalog_compressed(catalog_dir, slug);
  if (!bytes) return std::nullopt;
  try {
    CatalogPayload payload = CatalogPayload::from_compressed(std::move(*bytes));
    if (payload.summary().is_object()) return payload;
  } catch (const std::exception&) {
    // Corrupt or truncated: the fallback reads it again and logs the cause.
  }
  return std::nullopt;
}
// True when the local record's change time is later than the cloud copy's.
// A cloud copy without a readable time counts as the newer one.
bool local_change_is_newer(const std::string& local_updated_at,
                           const std::string& cloud_updated_at) {
  const double local = parse_iso_timestamp(local_updated_at);
  const double cloud = parse_iso_timestamp(cloud_updated_at);
  return local > 0 && cloud > 0 && local > cloud;
}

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
    // A whole JSON document only when the stored bytes cannot be used.
    std::optional<Json> fallback;
    std::optional<CatalogPayload> catalog = stored_catalog_payload(settings_.catalog_dir(), slug);
    if (!catalog) {
      fallback = read_local_catalog_payload(settings_.catalog_dir(), slug);
      if (fallback) catalog.emplace(*fallback);
    }
    if (!catalog) {
      _set_drive_publish_state(slug, true, std::nullopt, kMissingLocalCatalog);
      continue;
    }
    ++attempted;
    if (sync_->publish_catalog(record, *catalog)) {
      ++recovered;
      _set_drive_publish_state(slug, false, text_field(catalog->summary(), "updatedAt"));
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
  if (_set_scan_interval_seconds(Json(scan_interval_seconds_of_minutes(minutes)), true)) {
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
      _upsert_drive_unless_deleted(*record);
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
    _stored_catalog_changed(slug);
    log_info(strfmt("Removed local drive %s after remote deletion by owner %s.", slug.c_str(),
                    owner.c_str()));
    return true;
  }

  const Json& cloud = *fetched.doc;
  const std::string name = text_field(cloud, "projectName");
  auto hidden = cloud.find("includeHidden");
  const std::string cloud_updated = text_field(cloud, "updatedAt");
  const std::string updated = cloud_updated.empty() ? now_iso() : cloud_updated;
  bool changed = false;
  std::optional<Json> resend;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = _drives.find(slug);
    if (it == _drives.end()) return true;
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

// ---- Drive update queue ----

DriveUpsertQueue& CatalogAgent::upsert_queue() {
  std::call_once(upsert_queue_once_, [this] {
    DriveUpsertQueueConfig config;
    config.min_interval_seconds = settings_.DRIVE_UPSERT_MIN_INTERVAL_SECONDS;
    config.priority_min_interval_seconds = settings_.DRIVE_UPSERT_PRIORITY_MIN_INTERVAL_SECONDS;
    config.stagger_min_seconds = settings_.DRIVE_UPSERT_STAGGER_MIN_SECONDS;
    config.stagger_max_seconds = settings_.DRIVE_UPSERT_STAGGER_MAX_SECONDS;
    upsert_queue_ = std::make_shared<DriveUpsertQueue>(
        config, [this] { return env_.monotonic(); }, default_uniform_random(),
        [this](double seconds) { return _stop_event.wait(seconds); });
  });
  return *upsert_queue_;
}

void CatalogAgent::reset_drive_upsert_queue() {
  upsert_queue().clear();
  std::lock_guard<std::recursive_mutex> g(_lock);
  _next_upsert_log_at = 0;
}

// ---- Mount-status pass ----

int CatalogAgent::_sync_drive_mount_statuses(bool force) {
  if (stopping() || !sync_->enabled()) return 0;
  if (!force && !scheduler_->poll_is_due("mounts")) return 0;
  const double now = env_.monotonic();
  _next_mount_sync_at.store(now + scheduler_->poll_interval_seconds());
  const bool heartbeat_due = force || now >= _next_mount_heartbeat_at.load();
  if (heartbeat_due) {
    _next_mount_heartbeat_at.store(now + static_cast<double>(std::max(
        settings_.DRIVE_MOUNT_HEARTBEAT_SECONDS, settings_.DRIVE_MOUNT_SYNC_SECONDS)));
  }
  const std::string sync_time = now_iso();

  MountStatusCollection collected;
  std::vector<std::string> drive_owners;
  Json cache_rows;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    collected = collect_mount_status_updates(
        _drives, [this](const std::string& path) { return _drive_path_is_mounted(path); },
        heartbeat_due, sync_time);
    if (collected.state_changes > 0) _save_drives();
    for (const auto& [slug, record] : _drives.items()) {
      drive_owners.push_back(normalize_owner_uid(text_field(record, "ownerUid"), settings_));
    }
    cache_rows = _mounted_volumes.rows;
  }

  DriveUpsertQueue& queue = upsert_queue();
  queue.retain(std::set<std::string>(collected.slugs.begin(), collected.slugs.end()));
  int queued = 0;
  for (const MountStatusUpdate& u : collected.updates) {
    if (queue.enqueue(u.payload, u.priority, u.reason)) ++queued;
  }
  const long long cap = settings_.DRIVE_UPSERT_MAX_PER_CYCLE;
  const DriveUpsertFlush flushed =
      queue.flush(cap, [this](const Json& payload) { return _upsert_drive_unless_deleted(payload); });
  const size_t backlog = queue.size();
  const size_t priority_backlog = queue.priority_backlog();

  if (collected.state_changes > 0) {
    scheduler_->mark_poll_activity(std::min(settings_.BROKER_ACTIVE_POLL_DECAY_SECONDS, 30.0),
                                   "mount-state-change");
  }
  if (collected.state_changes > 0 || queued > 0 || flushed.sent > 0 || backlog > 0) {
    bool write = collected.state_changes > 0 || flushed.sent > 0;
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      if (!write && now >= _next_upsert_log_at) write = true;
      if (write) _next_upsert_log_at = now + 30;
    }
    if (write) {
      log_info(strfmt(
          "Drive upsert cycle: queued=%d sent=%d deferred=%d backlog=%zu priorityBacklog=%zu "
          "stateChanges=%d heartbeatDue=%s cap=%lld.",
          queued, flushed.sent, flushed.deferred, backlog, priority_backlog, collected.state_changes,
          py_bool(heartbeat_due), cap));
    }
  }

  // The inventory of mounted volumes for the owner.
  bool inventory_failed = false;
  const Json rows = mounted_volume_inventory_rows(cache_rows);
  const std::string signature = mounted_volume_inventory_signature(rows);
  std::string last_signature;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    last_signature = _mounted_volumes.last_inventory_signature;
  }
  if (force || heartbeat_due || signature != last_signature) {
    const std::string broker_owner = normalize_owner_uid(sync_->broker().owner_uid(), settings_);
    const std::string persisted_owner = normalize_owner_uid(env_.current_owner_uid(), settings_);
    const std::string owner = resolve_inventory_owner(broker_owner, persisted_owner, drive_owners);
    auto warn_allowed = [&] {
      std::lock_guard<std::recursive_mutex> g(_lock);
      if (now < _mounted_volumes.next_inventory_warning_at) return false;
      _mounted_volumes.next_inventory_warning_at = now + 30;
      return true;
    };
    if (!owner.empty()) {
      if (sync_->sync_mounted_volumes(owner, rows, sync_time)) {
        std::lock_guard<std::recursive_mutex> g(_lock);
        _mounted_volumes.last_inventory_signature = signature;
      } else {
        inventory_failed = true;
        if (warn_allowed()) {
          log_warning(strfmt(
              "Mounted volume inventory sync failed for owner %s (brokerOwner=%s persistedOwner=%s).",
              owner.c_str(), broker_owner.c_str(), persisted_owner.c_str()));
        }
      }
    } else if (warn_allowed()) {
      log_warning(strfmt(
          "Skipping mounted volume inventory sync: unresolved owner uid (brokerOwner=%s "
          "persistedOwner=%s).",
          broker_owner.c_str(), persisted_owner.c_str()));
    }
  }

  if (flushed.failed > 0 || inventory_failed) {
    scheduler_->schedule_poll_error("mounts");
  } else if (priority_backlog > 0) {
    scheduler_->schedule_poll_success("mounts", std::string("scan"), "mount-priority");
  } else {
    scheduler_->schedule_poll_success("mounts", std::nullopt, "mount-maintenance");
  }
  return flushed.sent;
}

}  // namespace lumora
