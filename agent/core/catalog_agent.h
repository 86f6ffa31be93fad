// CatalogAgent: the service's one central object.
//
// It owns the drive registry (drives.json), the scan interval
// (scan_settings.json), the poll scheduler, the mounted-volume cache, the
// drive update queue and the remote sync facade `sync`. Request handlers and
// the `catalog-scanner` thread work through it concurrently.
//
// Locking:
//  - `_lock` (re-entrant) guards the registry, the scan interval and the
//    mounted-volume cache. It is held only to read or change them and to
//    write drives.json / scan_settings.json; never across a scan, a child
//    process or a cloud call.
//  - the poll scheduler has its own lock; the loop timers have theirs.
//  - records handed out are copies; callers never see registry storage.
//
// Errors: operations fail by throwing AgentError with one of five kinds,
// which the HTTP layer maps to statuses. Cloud calls never fail an operation
// except the catalog publish of a scan.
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
#include "agent/core/drive_send_order.h"
#include "agent/core/scan_registry.h"

namespace lumora {

class CatalogIndexer;
class DriveUpsertQueue;
class PollScheduler;
struct DriveUpsertFlush;
struct MountStatusCollection;

enum class AgentErrorKind {
  NotFound,         // carries the slug; 404
  Forbidden,        // carries the slug; 403
  InvalidInput,     // carries a message; 400
  AlreadyExists,    // carries a message; 409
  OperationFailed,  // carries a message; 400
  Cancelled,        // carries a message; 409 (a scan stopped by request)
};

class AgentError : public std::runtime_error {
 public:
  AgentError(AgentErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  AgentErrorKind kind() const { return kind_; }

 private:
  AgentErrorKind kind_;
};

// Absent: no scoping, every drive is accessible. Otherwise an account id.
using OwnerScope = std::optional<std::string>;

// A one-shot flag that threads can wait on (set / clear / wait with timeout).
class AgentEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when the flag is (or becomes) set within `seconds`.
  bool wait(double seconds);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool flag_ = false;  // guarded by mu_
};

// Things the agent takes from its surroundings; tests replace them.
struct AgentEnv {
  // Monotonic seconds (timers, deadlines). Default: steady_clock.
  std::function<double()> monotonic;
  // Fills the buffer from a cryptographically secure source. Default:
  // OpenSSL RAND_bytes (throws when it fails).
  std::function<void(unsigned char*, size_t)> secure_random;
  // The agent's persisted/pinned owner (agent_owner.json or
  // CATALOG_OWNER_UID). Default: current_agent_owner_uid().
  std::function<std::string()> current_owner_uid;
  // The scanner loop's waits: true when the event is set within `seconds`.
  // Default: event.wait(seconds). Tests advance their clock instead.
  std::function<bool(AgentEvent& event, double seconds)> wait;
};

// Where the scanner loop stands between ticks (monotonic seconds).
struct ScannerLoopState {
  double next_scan = 0;       // when the next scheduled scan is due
  double previous_tick = -1;  // start of the previous tick; -1: none yet
};

// ---- Free functions of the registry ----

// Trim, lower-case, runs of other than [a-z0-9] to "-", strip "-" at both
// ends, first 40 characters; "drive" when empty.
std::string slugify(std::string_view value);
// base without trailing "/" + "/" + slug.
std::string build_public_catalog_url(std::string_view base_url, std::string_view slug);
// The empty text and "local-admin": drives that anyone may see and claim.
bool is_unowned_owner_uid(std::string_view owner_uid);
// "~" expanded, doubled "/" collapsed, "." and ".." resolved, trailing "/"
// removed ("/" stays). "" for a blank or relative path.
std::string normal_drive_path(std::string_view path, const std::string& home);
// Serialises records as drives.json holds them: ordered by createdAt
// descending (stable), two-space indentation, non-ASCII as \uXXXX, no
// trailing newline. The records are taken as they are (not normalised).
std::string serialize_drives_file(const std::vector<Json>& records);

class CatalogAgent {
 public:
  // Construction order: state, `sync`, scan interval, legacy catalog files,
  // drives.json, scan_settings.json written back. Throws when
  // scan_settings.json cannot be written.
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
  std::optional<Json> get_drive(const std::string& slug);
  // Copies of the records `owner_scope` may see, each with "isOnline" (its
  // volume is there now); no cloud work, unlike list_drives. With `slug`,
  // only that drive: AgentError NotFound or Forbidden when it cannot be seen.
  std::vector<Json> visible_drives(const OwnerScope& owner_scope,
                                   const std::optional<std::string>& slug = std::nullopt);

  // ---- Adding and scanning ----
  // When the first scan stores nothing (a full disk, say), the drive stays
  // registered and `first_scan_error`, when given, says so and why.
  Json add_drive(const std::string& project_name, const std::string& volume_path,
                 bool include_hidden = false, const OwnerScope& owner = std::nullopt,
                 std::string* first_scan_error = nullptr);
  Json scan_drive(const std::string& slug, bool silent_offline = true,
                  const OwnerScope& owner_scope = std::nullopt, bool force_publish = false);
  void _set_drive_publish_state(const std::string& slug, bool pending,
                                const std::optional<std::string>& publish_time = std::nullopt,
                                const std::string& error = "");
  std::vector<std::pair<std::string, Json>> _pending_publish_drive_snapshots();
  Json pending_publish_summary();
  void scan_all_drives();
  // The running scans the scope may see: {"scans": [RunningScan::snapshot]}.
  Json list_scans(const OwnerScope& owner_scope = std::nullopt);
  // Cancels the running scans of a drive. Throws NotFound/Forbidden for the
  // drive.
  ScanRegistry::CancelOutcome cancel_scan(const std::string& slug,
                                          const OwnerScope& owner_scope = std::nullopt);
  size_t running_scan_count() const { return scans_.count(); }
  ScanRegistry& scan_registry() { return scans_; }
  // {"totalDrives","completed","updated","offline","errors","timedOut","budgetSeconds"}
  Json scan_all_drives_best_effort(double budget_seconds);

  // ---- Scan interval ----
  long long clamp_scan_interval_seconds(const Json& value) const;
  long long get_scan_interval_seconds();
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
  // {"pendingBefore","attempted","recovered","pendingAfter"}
  Json retry_pending_cloud_publishes(bool force = false);
  void _sync_scan_interval_from_cloud(const OwnerScope& owner_uid = std::nullopt,
                                      bool force = false);
  bool _sync_drive_metadata_from_cloud(const std::string& slug);
  // Remote command poll; returns the number of commands run.
  int process_remote_scan_commands(bool force = false);

  // ---- Mounted volumes ----
  // Reads /Volumes into the cache (source "system"); with sync_after_refresh
  // a changed cache runs the mount-status pass at once.
  Json refresh_mounted_volume_cache_from_system(const std::string& reason,
                                                bool sync_after_refresh = false);
  // Puts a reported list into the cache (source "external" when none is
  // given); a change runs the mount-status pass before this returns.
  Json update_mounted_volume_cache(const Json& volumes, const std::string& source,
                                   const std::string& reason);
  // {volumes: [{name, path}], updatedAt, source}
  Json mounted_volumes_snapshot();
  // The mount-status pass; returns the number of drive updates sent.
  int _sync_drive_mount_statuses(bool force = false);

  // ---- Catalog index ----
  // Follows the stored catalogs (catalog_indexer.h); started by start(),
  // stopped by stop().
  CatalogIndexer& catalog_indexer() { return *indexer_; }

  // The scanner loop body; runs on catalog-scanner until stopped.
  void scanner_loop();
  // One tick of the loop, its sleep included: a scheduled scan when due,
  // otherwise the unforced cloud tasks and the wait for the next tick.
  void scanner_tick(ScannerLoopState& state);

 private:
  // The import side of drive backups (catalog_agent_backup.cpp); it works
  // through the methods below, never on the registry or _lock directly.
  class BackupHost;

  // The cache of mounted volumes: rows {name, path, isMounted}, their
  // signature, the time of the last change and the last source, plus the
  // inventory state of the mount-status pass.
  struct MountedVolumeCache {
    Json rows = Json::array();
    std::string signature;
    std::string updated_at;
    std::string source;
    std::string last_inventory_signature;
    double next_inventory_warning_at = 0;
  };

  bool _drive_is_accessible(const Json& record, const OwnerScope& owner_scope) const;
  bool _normalize_drive_record(Json& record) const;
  std::string _next_slug(const std::string& project_name);
  // Availability test of a drive path (home-expanded).
  bool _drive_path_is_mounted(const std::string& path) const;
  // Takes _lock. Removes the record of `slug` and saves drives.json; with
  // `only_owner`, only when the record's normalised owner is that one. True
  // when a record was removed. Throws when drives.json cannot be written.
  bool _remove_drive_record(const std::string& slug, const std::optional<std::string>& only_owner = std::nullopt);
  // Takes _lock. Runs check(existing record or nullopt), which may throw to
  // refuse, then stores `record` under `slug` and saves drives.json.
  void _store_drive_checked(const std::string& slug, const Json& record,
                            const std::function<void(const std::optional<Json>& existing)>& check);
  // Whole minutes as bounded seconds (any value, no overflow).
  long long scan_interval_seconds_of_minutes(long long minutes) const;
  // Normalises `volumes` into rows and replaces the cached rows when their
  // signature differs; a non-empty source (cut to 80 characters) is
  // recorded either way. Logs a change. Returns the cache summary
  // {changed, count, updatedAt, source}; `changed` tells whether the rows
  // changed. Takes _lock.
  Json _set_mounted_volume_cache(const Json& volumes, const std::string& source,
                                 const std::string& reason, bool& changed);
  // Asks the cloud about every accessible drive, a few at a time, and
  // applies the answers one by one in registry order (as
  // _sync_drive_metadata_from_cloud does for one drive).
  void _sync_drives_metadata_from_cloud(const OwnerScope& owner_uid = std::nullopt);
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
  bool _remote_catalog_is_published(const Json& record);
  // Empties the drive update queue and its last-sent maps (start).
  void reset_drive_upsert_queue();
  // Steps of the mount-status pass. Queues the collected updates and sends
  // what the queue allows; `priority_backlog` is what stays queued with
  // priority.
  DriveUpsertFlush _send_mount_status_updates(const MountStatusCollection& collected, double now,
                                              bool heartbeat_due, size_t& priority_backlog);
  // Sends the owner's inventory of mounted volumes when `always` or when it
  // changed since the last accepted one. True when a send failed.
  bool _send_mounted_volume_inventory(const Json& cache_rows, const std::vector<std::string>& drive_owners,
                                      double now, const std::string& sync_time, bool always);

  void _load_drives();
  void _save_drives();  // caller holds _lock; throws on write failure
  // _save_drives(); when the file cannot be written, the registry becomes
  // `before` again (a refused change leaves nothing behind) and the failure
  // passes on. Caller holds _lock.
  void _save_drives_or_restore(Json before);
  // upsert_drive of `sync` while the drive is registered, checked and sent
  // in the drive's turn (drive_send_order_), which a removal from the
  // registry takes too. True when the cloud accepted it or the drive is no
  // longer registered (nothing left to send).
  bool _upsert_drive_unless_deleted(const Json& record);
  // Start-up: temporary files of writers that died, and catalog files of
  // slugs without a record, are removed with a log line.
  void _remove_leftover_files();
  // Deleted drives whose cloud copy may still exist (pending_cloud_deletes.json,
  // [{"slug","ownerUid"}]): noted before a delete removes the record, so that
  // neither a kill before the cloud delete nor an upload racing it leaves
  // the cloud copy and its public address behind. The cloud delete is
  // repeated by _retry_pending_cloud_deletes() (each listing and scheduled
  // scan).
  void _load_pending_cloud_deletes();
  void _save_pending_cloud_deletes();  // caller holds _lock; throws on write failure
  void _retry_pending_cloud_deletes();
  long long _load_scan_interval_seconds();
  void _save_scan_interval_seconds(long long seconds);
  void _migrate_legacy_local_catalog_files();
  void reset_loop_state();
  Json scan_drive_online(const std::string& slug, const Json& record, bool force_publish);
  Json scan_settings_answer(long long seconds);

  const Settings& settings_;
  AgentEnv env_;

  // Guards _drives, _scan_interval_seconds and _mounted_volumes.
  mutable std::recursive_mutex _lock;
  Json _drives = Json::object();  // slug -> record, insertion order; guarded by _lock
  long long _scan_interval_seconds = 1200;  // guarded by _lock
  MountedVolumeCache _mounted_volumes;      // guarded by _lock
  // Set when drives.json could not be read at start: the next save first
  // moves the unreadable file aside. Guarded by _lock.
  bool _drives_file_unreadable = false;
  Json _pending_cloud_deletes = Json::array();  // guarded by _lock

  ScanRegistry scans_;
  CodecCache codecs_;  // what the scans' dailies videos were probed as

  AgentEvent _stop_event;
  AgentEvent _scan_interval_updated_event;

  std::atomic<double> _next_pending_publish_retry_at{0};
  std::atomic<double> _next_mount_sync_at{0};
  std::atomic<double> _next_mount_heartbeat_at{0};

  std::unique_ptr<RemoteSync> sync_;
  std::unique_ptr<PollScheduler> scheduler_;

  // The drive update queue, made on first use. It has its own lock, which is
  // never held across a cloud call or a wait; shared_ptr so that this header
  // needs only its declaration.
  DriveUpsertQueue& upsert_queue();
  std::once_flag upsert_queue_once_;
  std::shared_ptr<DriveUpsertQueue> upsert_queue_;
  double _next_upsert_log_at = 0;  // throttle of the upsert-cycle line; guarded by _lock
  // Drive updates and removals from the registry, in order per drive;
  // taken before _lock.
  DriveSendOrder drive_send_order_;

  // Every write and delete of a drive's stored catalog ends with this note.
  void _stored_catalog_changed(const std::string& slug);
  std::unique_ptr<CatalogIndexer> indexer_;

  mutable std::mutex thread_mu_;  // guards scanner_ and scanner_done_
  std::thread scanner_;
  std::shared_ptr<AgentEvent> scanner_done_;
};

}  // namespace lumora
