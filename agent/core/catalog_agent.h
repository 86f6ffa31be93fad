// CatalogAgent: the service's one central object, the facade over its parts.
//
// It owns, each part in its own header with what it owns, which thread
// calls it and what it may block on:
//  - the drive registry (drive_registry.h): records, drives.json, the
//    publish state, the cloud deletes owed, the scan interval
//    (scan_settings.json), and the re-entrant `_lock`;
//  - the scan pipeline (scan_pipeline.h): one scan of a mounted drive, step
//    by step, with the running scans and the codec cache;
//  - the cloud follow-up (cloud_followup.h): settings and metadata sync,
//    publish retry, the repeat of cloud deletes, the drive update queue;
//  - the mount pass (mount_pass.h): the mounted-volume cache and the
//    mount-status pass;
//  - the drive verifier (drive_verifier.h): verify requests' hash jobs;
//  - and beside them the poll scheduler (poll_scheduler.h), the catalog
//    indexer (catalog_indexer.h) and the remote sync facade `sync`.
// Here: adding, renaming, deleting and listing drives, the choice between a
// scan and an offline mark, the scans of all drives, backups, the remote
// command poll (remote_commands.h does the poll itself), the scanner loop
// and the lifecycle. Request handlers and the `catalog-scanner` thread work
// through it concurrently.
//
// Locking (annotated; clang -Wthread-safety checks it):
//  - `_lock` (re-entrant; the registry's) guards the registry, the scan
//    interval and the mounted-volume cache. It is held only to read or
//    change them and to write drives.json / scan_settings.json; never
//    across a scan, a child process or a cloud call.
//  - the poll scheduler has its own lock; the loop timers are atomics;
//    `thread_mu_` guards the scanner thread's handles.
//  - records handed out are copies; callers never see registry storage.
//
// Errors: operations fail by throwing AgentError (agent_error.h) with one of
// its kinds, which the HTTP layer maps to statuses. Cloud calls never fail
// an operation except the catalog publish of a scan.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/catalog/codec.h"
#include "agent/cloud/remote_sync.h"
#include "agent/base/json.h"
#include "agent/base/settings.h"
#include "agent/base/thread_annotations.h"
#include "agent/core/agent_env.h"
#include "agent/core/agent_error.h"
#include "agent/catalog/remount_scan.h"
#include "agent/core/change_recorder.h"
#include "agent/core/drive_registry.h"
#include "agent/core/drive_verifier.h"
#include "agent/core/cloud_followup.h"
#include "agent/core/mount_pass.h"
#include "agent/core/scan_pipeline.h"
#include "agent/core/scan_registry.h"

namespace lumora {

class CatalogIndexer;
class PollScheduler;

// Where the scanner loop stands between ticks (monotonic seconds).
struct ScannerLoopState {
  double next_scan = 0;       // when the next scheduled scan is due
  double previous_tick = -1;  // start of the previous tick; -1: none yet
};

class CatalogAgent {
 public:
  // Construction order: state, `sync`, the poll scheduler, the indexer and
  // the parts, scan interval, legacy catalog files, drives.json, leftover
  // files, pending cloud deletes, scan_settings.json written back.
  CatalogAgent(const Settings& settings, std::unique_ptr<RemoteSync> sync, AgentEnv env = {});
  ~CatalogAgent();
  CatalogAgent(const CatalogAgent&) = delete;
  CatalogAgent& operator=(const CatalogAgent&) = delete;

  const Settings& settings() const { return settings_; }
  RemoteSync& sync() { return *sync_; }
  PollScheduler& scheduler() { return *scheduler_; }

  // ---- Drive registry ----
  // Copies of the accessible records with the derived listing fields
  // (isOnline, hasLocalCatalog, cloudSyncState, ...), newest first.
  std::vector<Json> list_drives(const OwnerScope& owner_scope = std::nullopt);
  Json update_drive_project_name(const std::string& slug, const std::string& project_name,
                                 const OwnerScope& owner_scope = std::nullopt);
  Json delete_drive(const std::string& slug, const OwnerScope& owner_scope = std::nullopt);
  int claim_legacy_drives(const std::string& owner);
  // A copy of one record, or nullopt.
  std::optional<Json> get_drive(const std::string& slug) { return registry_.get_drive(slug); }
  // Copies of the records `owner_scope` may see, each with "isOnline" (its
  // volume is there now); no cloud work, unlike list_drives. With `slug`,
  // only that drive: AgentError NotFound or Forbidden when it cannot be seen.
  std::vector<Json> visible_drives(const OwnerScope& owner_scope,
                                   const std::optional<std::string>& slug = std::nullopt) {
    return registry_.visible_drives(owner_scope, slug);
  }

  // ---- Adding and scanning ----
  // When the first scan stores nothing (a full disk, say), the drive stays
  // registered and `first_scan_error`, when given, says so and why.
  Json add_drive(const std::string& project_name, const std::string& volume_path,
                 bool include_hidden = false, const OwnerScope& owner = std::nullopt,
                 std::string* first_scan_error = nullptr);
  Json scan_drive(const std::string& slug, bool silent_offline = true,
                  const OwnerScope& owner_scope = std::nullopt, bool force_publish = false);
  // The publish state of the records (drive_registry.h).
  void _set_drive_publish_state(const std::string& slug, bool pending,
                                const std::optional<std::string>& publish_time = std::nullopt,
                                const std::string& error = "") {
    registry_._set_drive_publish_state(slug, pending, publish_time, error);
  }
  std::vector<std::pair<std::string, Json>> _pending_publish_drive_snapshots() {
    return registry_._pending_publish_drive_snapshots();
  }
  Json pending_publish_summary() { return registry_.pending_publish_summary(); }
  void scan_all_drives();
  // The running scans the scope may see: {"scans": [RunningScan::snapshot]}.
  Json list_scans(const OwnerScope& owner_scope = std::nullopt);
  // Cancels the running scans of a drive. Throws NotFound/Forbidden for the
  // drive.
  ScanRegistry::CancelOutcome cancel_scan(const std::string& slug,
                                          const OwnerScope& owner_scope = std::nullopt);
  size_t running_scan_count() const { return pipeline_->scans().count(); }
  ScanRegistry& scan_registry() { return pipeline_->scans(); }
  // {"totalDrives","completed","updated","offline","errors","timedOut","budgetSeconds"}
  Json scan_all_drives_best_effort(double budget_seconds);

  // ---- Verifying media hash lists (catalog_agent_verify.cpp) ----
  // Starts a verify of a mounted drive (drive_verifier.h). Throws
  // AgentError: NotFound/Forbidden for the drive, OperationFailed when it is
  // not mounted, and DriveVerifier::start's refusals.
  void start_verify(const std::string& slug, const VerifyRequest& request,
                    const OwnerScope& owner_scope = std::nullopt);
  // Whether a verify of the drive was running and is now asked to stop.
  bool cancel_verify(const std::string& slug, const OwnerScope& owner_scope = std::nullopt);
  // {"folders": [...], "verifying"}.
  Json drive_verification(const std::string& slug, const OwnerScope& owner_scope = std::nullopt);
  DriveVerifier& verifier() { return *verifier_; }

  // ---- Scan interval ----
  long long clamp_scan_interval_seconds(const Json& value) const {
    return registry_.clamp_scan_interval_seconds(value);
  }
  long long get_scan_interval_seconds() { return registry_.get_scan_interval_seconds(); }
  bool _set_scan_interval_seconds(const Json& seconds, bool persist_locally = true);
  // {"scanIntervalMinutes","minScanIntervalMinutes","maxScanIntervalMinutes","localCatalogStorage"}
  Json get_scan_settings();
  Json update_scan_interval_minutes(const Json& minutes, const OwnerScope& owner = std::nullopt);

  // ---- Lifecycle ----
  // Resets loop and scheduler state, reads /Volumes once and starts the
  // catalog-scanner thread; nothing when it already runs.
  void start();
  // Wakes and joins the thread (3 s at most), then the shutdown scan when
  // SCAN_ON_SHUTDOWN is on.
  void stop();
  // Tells the scanner loop and the work that checks stopping() to end,
  // without waiting for them (the shutdown's first step; stop() follows).
  void request_stop();
  bool is_running() const;
  bool stopping() const { return _stop_event.is_set(); }
  // Wait used before joining in stop(); tests shorten it.
  double stop_join_seconds = 3.0;

  // ---- Poll scheduler entry for request handlers ----
  void note_interactive_event(const std::string& reason,
                              std::optional<double> window_seconds = std::nullopt);

  // ---- Backups ----
  Json export_drive_backup(const std::string& slug, const OwnerScope& owner_scope = std::nullopt);
  // The same document as compact JSON text, streamed: the stored catalog
  // is inflated into it as it is read, never parsed into a value.
  TextStream export_drive_backup_text(const std::string& slug,
                                      const OwnerScope& owner_scope = std::nullopt);
  // `tree_text`: see run_drive_backup_import (drive_backup.h).
  Json import_drive_backup(const Json& backup, bool overwrite_existing = false,
                           const OwnerScope& owner = std::nullopt,
                           std::optional<std::string_view> tree_text = std::nullopt);

  // ---- Cloud follow-up ----
  // The cloud follow-up (cloud_followup.h).
  // {"pendingBefore","attempted","recovered","pendingAfter"}
  Json retry_pending_cloud_publishes(bool force = false) { return followup_->retry_pending_cloud_publishes(force); }
  void _sync_scan_interval_from_cloud(const OwnerScope& owner_uid = std::nullopt,
                                      bool force = false) {
    followup_->_sync_scan_interval_from_cloud(owner_uid, force);
  }
  bool _sync_drive_metadata_from_cloud(const std::string& slug) {
    return followup_->_sync_drive_metadata_from_cloud(slug);
  }
  // Remote command poll; returns the number of commands run.
  int process_remote_scan_commands(bool force = false);

  // ---- Mounted volumes ----
  // The mounted-volume cache and the mount-status pass (mount_pass.h).
  Json refresh_mounted_volume_cache_from_system(const std::string& reason,
                                                bool sync_after_refresh = false) {
    return mounts_->refresh_mounted_volume_cache_from_system(reason, sync_after_refresh);
  }
  Json update_mounted_volume_cache(const Json& volumes, const std::string& source,
                                   const std::string& reason) {
    return mounts_->update_mounted_volume_cache(volumes, source, reason);
  }
  Json mounted_volumes_snapshot() { return mounts_->mounted_volumes_snapshot(); }
  // The mount-status pass; returns the number of drive updates sent.
  int _sync_drive_mount_statuses(bool force = false) { return mounts_->_sync_drive_mount_statuses(force); }

  // ---- Catalog index ----
  // Follows the stored catalogs (catalog_indexer.h); started by start(),
  // stopped by stop().
  CatalogIndexer& catalog_indexer() { return *indexer_; }

  // ---- Change records ----
  // Each drive's change history (change_recorder.h); started by start(),
  // stopped by stop().
  ChangeRecorder& change_recorder() { return *changes_; }

  // ---- Rescans of returned volumes (catalog_agent_remount.cpp) ----
  // Notes which registered drives' volumes are there now and scans each
  // drive whose volume came back and settled (RemountScanPolicy, when
  // REMOUNT_SCAN is on). Runs on catalog-scanner each tick; returns the
  // number of scans started.
  int rescan_returned_drives();
  // When the next such scan is due (monotonic seconds), or none.
  std::optional<double> next_remount_scan_at();

  // The scanner loop body; runs on catalog-scanner until stopped.
  void scanner_loop();
  // One tick of the loop, its sleep included: a scheduled scan when due,
  // otherwise the unforced cloud tasks and the wait for the next tick.
  void scanner_tick(ScannerLoopState& state);

 private:
  // The import side of drive backups (catalog_agent_backup.cpp); it works
  // through the registry's methods, never on its records or _lock directly.
  class BackupHost;

  void reset_loop_state();
  Json scan_settings_answer(long long seconds);

  const Settings& settings_;
  AgentEnv env_;

  // The records, drives.json and the scan interval, with `_lock`
  // (registry_._lock).
  DriveRegistry registry_;

  AgentEvent _stop_event;
  AgentEvent _scan_interval_updated_event;

  std::unique_ptr<RemoteSync> sync_;
  std::unique_ptr<PollScheduler> scheduler_;
  // One scan of a mounted drive, from the volume check to the publish, with
  // the running scans and the codec cache.
  std::unique_ptr<ScanPipeline> pipeline_;
  // The settings and metadata sync, the publish retry, the cloud deletes
  // owed and the drive update queue.
  std::unique_ptr<CloudFollowup> followup_;
  // The mounted-volume cache and the mount-status pass.
  std::unique_ptr<MountPass> mounts_;
  // The verify requests' hash jobs; ends them before the parts above go.
  std::unique_ptr<DriveVerifier> verifier_;

  // Every write and delete of a drive's stored catalog ends with this note.
  void _stored_catalog_changed(const std::string& slug);
  std::unique_ptr<CatalogIndexer> indexer_;
  // The change records of stored catalogs; made before the pipeline.
  std::unique_ptr<ChangeRecorder> changes_;
  // What the remount scans follow: drives' returns and running scans.
  Mutex remount_mu_;
  RemountScanPolicy remount_ GUARDED_BY(remount_mu_);
  RemountScanPolicy::TimePoint remount_now();

  mutable Mutex thread_mu_;
  std::thread scanner_ GUARDED_BY(thread_mu_);
  std::shared_ptr<AgentEvent> scanner_done_ GUARDED_BY(thread_mu_);
};

}  // namespace lumora
