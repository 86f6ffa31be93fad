// MountPass: the mounted-volume cache, filled from the volume roots at start
// and on request and from the lists the menu-bar app reports, and the
// mount-status pass that follows its changes.
#include "agent/core/mount_pass.h"

#include <algorithm>
#include <set>

#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/drive_upsert_queue.h"
#include "agent/core/mount_status.h"
#include "agent/core/poll_scheduler.h"

namespace lumora {

MountPass::MountPass(const Settings& settings, const AgentEnv& env, DriveRegistry& registry, RemoteSync& sync,
                     PollScheduler& scheduler, MountPassHost host)
    : settings_(settings), env_(env), registry_(registry), sync_(sync), scheduler_(scheduler), host_(std::move(host)) {}

void MountPass::reset() {
  // With the heartbeat time at zero the first pass after a reset counts as a heartbeat.
  _next_mount_sync_at.store(0);
  _next_mount_heartbeat_at.store(0);
  RecursiveMutexLock g(registry_._lock);
  // This also forgets the last accepted inventory signature and the warning throttle, not only the
  // rows.
  _mounted_volumes = MountedVolumeCache{};
  _next_upsert_log_at = 0;
}

// ---- The cache ----

Json MountPass::_set_mounted_volume_cache(const Json& volumes, const std::string& source_in,
                                             const std::string& reason_in, bool& changed) {
  // Normalising and signing need no shared state, so they run before the lock is taken.
  const Json rows = normalize_mounted_volume_rows(volumes);
  const std::string signature = mounted_volume_signature(rows);
  const std::string source = trim(utf8_prefix(source_in, 80));
  const std::string reason = trim(utf8_prefix(reason_in, 120));
  const std::string now = now_iso();
  Json summary = Json::object();
  {
    RecursiveMutexLock g(registry_._lock);
    // Compared and replaced under one lock, so that two threads reporting the same new list cannot
    // both see a change and both start a pass.
    changed = signature != _mounted_volumes.signature;
    if (changed) {
      _mounted_volumes.rows = rows;
      _mounted_volumes.signature = signature;
      _mounted_volumes.updated_at = now;
    }
    if (!source.empty()) _mounted_volumes.source = source;
    summary["changed"] = changed;
    summary["count"] = _mounted_volumes.rows.size();
    // `updated_at` moves only when the rows change. Before the first change it is empty, and the
    // summary then gives the current time without storing it.
    summary["updatedAt"] = _mounted_volumes.updated_at.empty() ? now : _mounted_volumes.updated_at;
    summary["source"] = _mounted_volumes.source;
  }
  if (changed) {
    log_info(strfmt("Mounted volume cache updated: count=%zu source=%s reason=%s.", rows.size(),
                    source.empty() ? "unknown" : source.c_str(), reason.empty() ? "n/a" : reason.c_str()));
  }
  return summary;
}

Json MountPass::refresh_mounted_volume_cache_from_system(const std::string& reason,
                                                            bool sync_after_refresh) {
  Json listed = Json::array();
  for (Json& row : list_system_volumes()) listed.push_back(std::move(row));
  const std::string why = trim(reason).empty() ? "manual-refresh" : reason;
  bool changed = false;
  Json summary = _set_mounted_volume_cache(listed, "system", why, changed);
  // The pass runs after the cache lock has been released, since it makes cloud calls. Without
  // `sync_after_refresh` a change waits for the next pass.
  if (changed && sync_after_refresh) _sync_drive_mount_statuses(true);
  return summary;
}

Json MountPass::update_mounted_volume_cache(const Json& volumes, const std::string& source,
                                               const std::string& reason) {
  bool changed = false;
  Json summary = _set_mounted_volume_cache(volumes, trim(source).empty() ? "external" : source, reason, changed);
  // Forced, so that a volume just mounted or removed is passed on without waiting for the poll
  // interval. An unchanged list costs no pass.
  if (changed) _sync_drive_mount_statuses(true);
  return summary;
}

Json MountPass::mounted_volumes_snapshot() {
  RecursiveMutexLock g(registry_._lock);
  Json volumes = Json::array();
  for (const Json& row : _mounted_volumes.rows) {
    // Rows are copied under the lock with name and path only; a missing field becomes an empty
    // string.
    volumes.push_back(Json{{"name", row.value("name", "")}, {"path", row.value("path", "")}});
  }
  Json snapshot = Json::object();
  snapshot["volumes"] = std::move(volumes);
  snapshot["updatedAt"] = _mounted_volumes.updated_at;
  snapshot["source"] = _mounted_volumes.source;
  return snapshot;
}

// ---- Mount-status pass ----

int MountPass::_sync_drive_mount_statuses(bool force) {
  if (host_.stopping() || !sync_.enabled()) return 0;
  if (!force && !scheduler_.poll_is_due("mounts")) return 0;
  const double now = env_.monotonic();
  // Moved forward before the slow work, so the interval counts from the start of the pass and not
  // from its end.
  _next_mount_sync_at.store(now + scheduler_.poll_interval_seconds());
  const bool heartbeat_due = force || now >= _next_mount_heartbeat_at.load();
  if (heartbeat_due) {
    // The larger setting wins, so heartbeats are never planned closer together than the sync
    // setting: with 10 and 30 seconds the next one is due after 30. A forced pass also restarts
    // this period.
    _next_mount_heartbeat_at.store(now + static_cast<double>(std::max(
        settings_.DRIVE_MOUNT_HEARTBEAT_SECONDS, settings_.DRIVE_MOUNT_SYNC_SECONDS)));
  }
  const std::string sync_time = now_iso();

  MountStatusCollection collected;
  std::vector<std::string> drive_owners;
  Json cache_rows;
  {
    // Everything the sends need is copied out here, so the lock can be released before the first
    // cloud call.
    RecursiveMutexLock g(registry_._lock);
    collected = collect_mount_status_updates(
        registry_._drives, [this](const std::string& path) { return registry_._drive_path_is_mounted(path); },
        heartbeat_due, sync_time);
    // Changed mount states are saved locally before anything is sent, so a failing cloud call does
    // not lose them.
    if (collected.state_changes > 0) registry_._save_drives();
    for (const auto& [slug, record] : registry_._drives.items()) {
      // Gathered for resolve_inventory_owner(), which gets them along with the broker's and the
      // persisted owner. The list can hold the same owner several times.
      drive_owners.push_back(normalize_owner_uid(text_field(record, "ownerUid"), settings_));
    }
    cache_rows = _mounted_volumes.rows;
  }

  size_t priority_backlog = 0;
  const DriveUpsertFlush flushed = _send_mount_status_updates(collected, now, heartbeat_due, priority_backlog);
  const bool inventory_failed =
      _send_mounted_volume_inventory(cache_rows, drive_owners, now, sync_time, force || heartbeat_due);

  // A failure takes precedence over a backlog: with one failed send and five priority updates
  // still queued, the pass is scheduled as an error.
  if (flushed.failed > 0 || inventory_failed) {
    scheduler_.schedule_poll_error("mounts");
  } else if (priority_backlog > 0) {
    scheduler_.schedule_poll_success("mounts", std::string("scan"), "mount-priority");
  } else {
    scheduler_.schedule_poll_success("mounts", std::nullopt, "mount-maintenance");
  }
  return flushed.sent;
}

DriveUpsertFlush MountPass::_send_mount_status_updates(const MountStatusCollection& collected, double now,
                                                          bool heartbeat_due, size_t& priority_backlog) {
  DriveUpsertQueue& queue = host_.upsert_queue();
  // Runs before the new updates are queued and drops waiting entries whose slug is not in this
  // collection, such as those of a drive removed since the last pass.
  queue.retain(std::set<std::string>(collected.slugs.begin(), collected.slugs.end()));
  int queued = 0;
  for (const MountStatusUpdate& u : collected.updates) {
    // Counts only the updates for which enqueue() returns true, so `queued` can be smaller than
    // the number collected.
    if (queue.enqueue(u.payload, u.priority, u.reason)) ++queued;
  }
  const long long cap = settings_.DRIVE_UPSERT_MAX_PER_CYCLE;
  const DriveUpsertFlush flushed =
      queue.flush(cap, [this](const Json& payload) { return host_.upsert_drive(payload); });
  // Both backlog figures are read after the flush, so they describe what this cycle left behind.
  const size_t backlog = queue.size();
  priority_backlog = queue.priority_backlog();

  if (collected.state_changes > 0) {
    // The setting can shorten this activity period but not stretch it beyond 30 seconds.
    scheduler_.mark_poll_activity(std::min(settings_.BROKER_ACTIVE_POLL_DECAY_SECONDS, 30.0),
                                   "mount-state-change");
  }
  if (collected.state_changes > 0 || queued > 0 || flushed.sent > 0 || backlog > 0) {
    bool write = collected.state_changes > 0 || flushed.sent > 0;
    {
      RecursiveMutexLock g(registry_._lock);
      // State changes and sends are logged at once; cycles with only queued or waiting updates are
      // throttled. After a line at 100 s, such a cycle at 110 s stays silent and one at 130 s is
      // logged. The lock is needed because passes can run on several threads.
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

bool MountPass::_send_mounted_volume_inventory(const Json& cache_rows, const std::vector<std::string>& drive_owners,
                                                  double now, const std::string& sync_time, bool always) {
  const Json rows = mounted_volume_inventory_rows(cache_rows);
  const std::string signature = mounted_volume_inventory_signature(rows);
  std::string last_signature;
  {
    RecursiveMutexLock g(registry_._lock);
    last_signature = _mounted_volumes.last_inventory_signature;
  }
  // An inventory equal to the last accepted one is skipped as a success, unless the caller asks
  // for it regardless.
  if (!always && signature == last_signature) return false;
  const std::string broker_owner = normalize_owner_uid(sync_.broker().owner_uid(), settings_);
  const std::string persisted_owner = normalize_owner_uid(env_.current_owner_uid(), settings_);
  const std::string owner = resolve_inventory_owner(broker_owner, persisted_owner, drive_owners);
  // Tests and restarts the throttle in one step under the lock, so call it only when a warning is
  // about to be written. Both warnings below share it: either one silences the other for 30
  // seconds.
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
    // A missing owner is not reported as a failed send, so it does not put the pass on its error
    // schedule. The signature stays unrecorded.
    return false;
  }
  if (sync_.sync_mounted_volumes(owner, rows, sync_time)) {
    RecursiveMutexLock g(registry_._lock);
    // Recorded only after the send was accepted. After a failure the old signature remains, so a
    // changed inventory still differs and is sent again by the next pass.
    _mounted_volumes.last_inventory_signature = signature;
    return false;
  }
  if (warn_allowed()) {
    log_warning(strfmt(
        "Mounted volume inventory sync failed for owner %s (brokerOwner=%s persistedOwner=%s).",
        owner.c_str(), broker_owner.c_str(), persisted_owner.c_str()));
  }
  // The failure is returned even when its warning was suppressed, so scheduling does not depend on
  // the log throttle.
  return true;
}

}  // namespace lumora
