// CloudFollowup: what the agent does after the cloud, and for it: the
// owner's scan interval from the cloud, drive metadata changed (or drives
// deleted) in the cloud, the retry of failed catalog publishes, the repeat
// of cloud deletes still owed, and the drive update queue.
//
// Owns: the publish retry's timer and the drive update queue (made on first
// use; the queue has its own lock, never held across a cloud call or a
// wait). The records, their publish state and the pending cloud deletes it
// works on are the registry's (drive_registry.h).
//
// Threads: `catalog-scanner` (the loop's settings poll and publish retry,
// the metadata sync before the scans of all drives) and HTTP workers (a
// listing retries publishes and deletes and syncs metadata; a scan syncs
// its drive first; record changes are sent through here), several at once.
//
// Locking: the registry's `_lock` only for the short reads and changes of
// records, never across a cloud call: a cloud answer is fetched without it
// and applied after (CloudDriveAnswer).
//
// Blocks on: cloud calls (each bounded by the backends' time-outs), the
// stored catalogs' reads (publish retry) and the queue's waits between sends
// (which end when the agent stops). Everything returns at once while cloud
// sync is off.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/base/json.h"
#include "agent/base/settings.h"
#include "agent/cloud/remote_sync.h"
#include "agent/core/agent_env.h"
#include "agent/core/agent_error.h"
#include "agent/core/drive_registry.h"

namespace lumora {

class DriveUpsertQueue;
class PollScheduler;

// What the follow-up asks of the rest of the agent.
struct CloudFollowupHost {
  std::function<bool()> stopping;  // the agent is shutting down
  // Applies a scan interval (bounded) and wakes the loop when it changed;
  // true when it changed.
  std::function<bool(const Json& seconds, bool persist_locally)> set_scan_interval_seconds;
  // The stored catalog of a drive changed (the catalog index follows).
  std::function<void(const std::string& slug)> stored_catalog_changed;
  // Waits up to `seconds`; true when the agent stops meanwhile.
  std::function<bool(double seconds)> wait_for_stop;
};

class CloudFollowup {
 public:
  CloudFollowup(const Settings& settings, const AgentEnv& env, DriveRegistry& registry, RemoteSync& sync,
                PollScheduler& scheduler, CloudFollowupHost host);

  // ---- Settings sync ----
  // The owner's scan interval from the cloud, when the "settings" poll is
  // due (or forced).
  void _sync_scan_interval_from_cloud(const OwnerScope& owner_uid = std::nullopt, bool force = false);

  // ---- Drive metadata ----
  // Asks the cloud about one drive and follows its answer; true when the
  // drive was removed here because another agent's drive was deleted there.
  bool _sync_drive_metadata_from_cloud(const std::string& slug);
  // Asks the cloud about every accessible drive, a few at a time, and
  // applies the answers one by one in registry order (as
  // _sync_drive_metadata_from_cloud does for one drive).
  void _sync_drives_metadata_from_cloud(const OwnerScope& owner_uid = std::nullopt);

  // ---- Publishes and deletes owed ----
  // {"pendingBefore","attempted","recovered","pendingAfter"}; at most every
  // PENDING_PUBLISH_RETRY_SECONDS unless forced.
  Json retry_pending_cloud_publishes(bool force = false);
  // When the publish retry is due next (monotonic seconds; the loop's wait).
  double next_publish_retry_at() const { return _next_pending_publish_retry_at.load(); }
  // Whether the cloud holds the drive's catalog (true when it cannot tell).
  bool _remote_catalog_is_published(const Json& record);
  // Repeats the cloud delete of the registry's pending cloud deletes.
  void _retry_pending_cloud_deletes();

  // ---- Drive updates ----
  // upsert_drive of `sync`; when the drive is no longer registered afterwards
  // (deleted meanwhile), its cloud copy is deleted again. The send's result.
  bool _upsert_drive_unless_deleted(const Json& record);
  // The drive update queue, made on first use.
  DriveUpsertQueue& upsert_queue();
  // Empties the queue and its last-sent maps, and the retry timer (start).
  void reset();

 private:
  // The two halves of _sync_drive_metadata_from_cloud: the cloud's answer
  // about a drive, asked for without _lock (nullopt when there is nothing to
  // apply: the drive is gone or unowned, sync is off or the call failed), and
  // what follows from it (each step takes _lock as it needs it).
  struct CloudDriveAnswer {
    Json record;  // the local record when the question was asked
    std::string owner;
    CloudFetch fetched;
  };
  std::optional<CloudDriveAnswer> _fetch_cloud_drive(const std::string& slug);
  bool _apply_cloud_drive(const std::string& slug, const CloudDriveAnswer& answer);
  // The cloud has no copy of `record`: this agent's own drive is sent again
  // (false); another agent's drive is removed here too (true).
  bool _follow_cloud_deletion(const std::string& slug, const std::string& owner, const Json& record);
  // Takes the cloud's project name and hidden-files flag unless the local
  // record changed later, in which case the local record is sent again.
  void _apply_cloud_metadata(const std::string& slug, const Json& cloud);

  const Settings& settings_;
  const AgentEnv& env_;
  DriveRegistry& registry_;
  RemoteSync& sync_;
  PollScheduler& scheduler_;
  CloudFollowupHost host_;

  std::atomic<double> _next_pending_publish_retry_at{0};
  std::once_flag upsert_queue_once_;
  std::shared_ptr<DriveUpsertQueue> upsert_queue_;
};

}  // namespace lumora
