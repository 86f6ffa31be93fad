// CatalogAgent: the mount-status pass. It brings the registry's isMounted
// in line with the volumes present, sends the changed (and, at heartbeat
// time, all) drive records through the drive update queue, and sends the
// owner's inventory of mounted volumes.
#include <algorithm>
#include <set>

#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/drive_upsert_queue.h"
#include "agent/base/log.h"
#include "agent/core/mount_status.h"
#include "agent/core/poll_scheduler.h"
#include "agent/base/json.h"
#include "agent/base/time.h"

namespace lumora {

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
  RecursiveMutexLock g(registry_._lock);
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
    RecursiveMutexLock g(registry_._lock);
    collected = collect_mount_status_updates(
        registry_._drives, [this](const std::string& path) { return registry_._drive_path_is_mounted(path); },
        heartbeat_due, sync_time);
    if (collected.state_changes > 0) registry_._save_drives();
    for (const auto& [slug, record] : registry_._drives.items()) {
      drive_owners.push_back(normalize_owner_uid(text_field(record, "ownerUid"), settings_));
    }
    cache_rows = _mounted_volumes.rows;
  }

  size_t priority_backlog = 0;
  const DriveUpsertFlush flushed = _send_mount_status_updates(collected, now, heartbeat_due, priority_backlog);
  const bool inventory_failed =
      _send_mounted_volume_inventory(cache_rows, drive_owners, now, sync_time, force || heartbeat_due);

  if (flushed.failed > 0 || inventory_failed) {
    scheduler_->schedule_poll_error("mounts");
  } else if (priority_backlog > 0) {
    scheduler_->schedule_poll_success("mounts", std::string("scan"), "mount-priority");
  } else {
    scheduler_->schedule_poll_success("mounts", std::nullopt, "mount-maintenance");
  }
  return flushed.sent;
}

DriveUpsertFlush CatalogAgent::_send_mount_status_updates(const MountStatusCollection& collected, double now,
                                                          bool heartbeat_due, size_t& priority_backlog) {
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
  priority_backlog = queue.priority_backlog();

  if (collected.state_changes > 0) {
    scheduler_->mark_poll_activity(std::min(settings_.BROKER_ACTIVE_POLL_DECAY_SECONDS, 30.0),
                                   "mount-state-change");
  }
  if (collected.state_changes > 0 || queued > 0 || flushed.sent > 0 || backlog > 0) {
    bool write = collected.state_changes > 0 || flushed.sent > 0;
    {
      RecursiveMutexLock g(registry_._lock);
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
  return flushed;
}

bool CatalogAgent::_send_mounted_volume_inventory(const Json& cache_rows, const std::vector<std::string>& drive_owners,
                                                  double now, const std::string& sync_time, bool always) {
  const Json rows = mounted_volume_inventory_rows(cache_rows);
  const std::string signature = mounted_volume_inventory_signature(rows);
  std::string last_signature;
  {
    RecursiveMutexLock g(registry_._lock);
    last_signature = _mounted_volumes.last_inventory_signature;
  }
  if (!always && signature == last_signature) return false;
  const std::string broker_owner = normalize_owner_uid(sync_->broker().owner_uid(), settings_);
  const std::string persisted_owner = normalize_owner_uid(env_.current_owner_uid(), settings_);
  const std::string owner = resolve_inventory_owner(broker_owner, persisted_owner, drive_owners);
  auto warn_allowed = [&] {
    RecursiveMutexLock g(registry_._lock);
    if (now < _mounted_volumes.next_inventory_warning_at) return false;
    _mounted_volumes.next_inventory_warning_at = now + 30;
    return true;
  };
  if (owner.empty()) {
    if (warn_allowed()) {
      log_warning(strfmt(
          "Skipping mounted volume inventory sync: unresolved owner uid (brokerOwner=%s "
          "persistedOwner=%s).",
          broker_owner.c_str(), persisted_owner.c_str()));
    }
    return false;
  }
  if (sync_->sync_mounted_volumes(owner, rows, sync_time)) {
    RecursiveMutexLock g(registry_._lock);
    _mounted_volumes.last_inventory_signature = signature;
    return false;
  }
  if (warn_allowed()) {
    log_warning(strfmt(
        "Mounted volume inventory sync failed for owner %s (brokerOwner=%s persistedOwner=%s).",
        owner.c_str(), broker_owner.c_str(), persisted_owner.c_str()));
  }
  return true;
}

}  // namespace lumora
