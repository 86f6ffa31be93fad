// MountPass: the mounted-volume cache and the mount-status pass.
//
// Owns: the cache of mounted volumes (rows {name, path, isMounted}, their
// signature, the time of the last change and the last source) with the
// inventory state (the last accepted inventory's signature, the warning
// throttle), the pass's timers (next pass, next heartbeat) and the throttle
// of its upsert-cycle log line.
//
// The pass brings the registry's isMounted in line with the volumes present,
// sends the changed (and, at heartbeat time, all) drive records through the
// drive update queue, and sends the owner's inventory of mounted volumes.
//
// Threads: `catalog-scanner` (the loop's pass, between the scans of all
// drives) and HTTP workers (a reported volume list, a refresh request),
// possibly at once.
//
// Locking: the cache and the log throttle are guarded by the registry's
// `_lock` (drive_registry.h), taken for short copies only; the timers are
// atomics. No lock is held across a cloud call.
//
// Blocks on: the file-system checks of drive paths and volume roots, and the
// cloud calls of the drive updates and the inventory (through the queue,
// which may wait between sends; its waits end when the agent stops).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/settings.h"
#include "agent/base/thread_annotations.h"
#include "agent/cloud/remote_sync.h"
#include "agent/core/agent_env.h"
#include "agent/core/drive_registry.h"

namespace lumora {

class DriveUpsertQueue;
class PollScheduler;
struct DriveUpsertFlush;
struct MountStatusCollection;

// What the pass asks of the rest of the agent.
struct MountPassHost {
  std::function<bool()> stopping;  // the agent is shutting down
  // The drive update queue (made on first use).
  std::function<DriveUpsertQueue&()> upsert_queue;
  // Sends one drive record, removing the cloud copy again when the drive was
  // deleted meanwhile; the send's result.
  std::function<bool(const Json& record)> upsert_drive;
};

class MountPass {
 public:
  MountPass(const Settings& settings, const AgentEnv& env, DriveRegistry& registry, RemoteSync& sync,
            PollScheduler& scheduler, MountPassHost host);

  // Reads /Volumes into the cache (source "system"); with sync_after_refresh
  // a changed cache runs the pass at once.
  Json refresh_mounted_volume_cache_from_system(const std::string& reason, bool sync_after_refresh = false);
  // Puts a reported list into the cache (source "external" when none is
  // given); a change runs the pass before this returns.
  Json update_mounted_volume_cache(const Json& volumes, const std::string& source, const std::string& reason);
  // {volumes: [{name, path}], updatedAt, source}
  Json mounted_volumes_snapshot();
  // The pass; returns the number of drive updates sent. Nothing while cloud
  // sync is off, the agent stops, or (unless forced) before it is due.
  int _sync_drive_mount_statuses(bool force = false);
  // When the pass is due next (monotonic seconds; the loop's wait).
  double next_pass_at() const { return _next_mount_sync_at.load(); }
  // An empty cache and timers (the agent's start).
  void reset();

 private:
  struct MountedVolumeCache {
    Json rows = Json::array();
    std::string signature;
    std::string updated_at;
    std::string source;
    std::string last_inventory_signature;
    double next_inventory_warning_at = 0;
  };

  // Normalises `volumes` into rows and replaces the cached rows when their
  // signature differs; a non-empty source (cut to 80 characters) is
  // recorded either way. Logs a change. Returns the cache summary
  // {changed, count, updatedAt, source}; `changed` tells whether the rows
  // changed. Takes _lock.
  Json _set_mounted_volume_cache(const Json& volumes, const std::string& source,
                                 const std::string& reason, bool& changed);
  // Queues the collected updates and sends what the queue allows;
  // `priority_backlog` is what stays queued with priority.
  DriveUpsertFlush _send_mount_status_updates(const MountStatusCollection& collected, double now,
                                              bool heartbeat_due, size_t& priority_backlog);
  // Sends the owner's inventory of mounted volumes when `always` or when it
  // changed since the last accepted one. True when a send failed.
  bool _send_mounted_volume_inventory(const Json& cache_rows, const std::vector<std::string>& drive_owners,
                                      double now, const std::string& sync_time, bool always);

  const Settings& settings_;
  const AgentEnv& env_;
  DriveRegistry& registry_;
  RemoteSync& sync_;
  PollScheduler& scheduler_;
  MountPassHost host_;

  MountedVolumeCache _mounted_volumes GUARDED_BY(registry_._lock);
  double _next_upsert_log_at GUARDED_BY(registry_._lock) = 0;  // throttle of the upsert-cycle line
  std::atomic<double> _next_mount_sync_at{0};
  std::atomic<double> _next_mount_heartbeat_at{0};
};

}  // namespace lumora
