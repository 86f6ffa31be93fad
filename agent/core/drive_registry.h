// DriveRegistry: the drive records of the one CatalogAgent, drives.json and
// the scan interval (scan_settings.json).
//
// Owns: the records keyed by slug (insertion order) with their publish
// state, whether drives.json could not be read at start, the deleted drives
// whose cloud copy may remain (pending_cloud_deletes.json), and the scan
// interval in seconds.
//
// Threads: HTTP workers and `catalog-scanner` alike, at once. Every other
// part of the agent reads and changes records through here, taking `_lock`
// for its own short computation; `-Wthread-safety` checks that nothing
// touches the guarded members without it.
//
// Locking: `_lock` is re-entrant, and it is the agent's `_lock`: it guards
// the records, the scan interval, and beside them the agent's mounted-volume
// cache, pending cloud deletes and upsert-log throttle (catalog_agent.h).
// drives.json and scan_settings.json are written under it. It is never held
// across a scan, a child process or a cloud call.
//
// Blocks on: the state directory's files (reads at start, atomic writes) and
// the file-system checks of volume paths (volume_path_is_available).
//
// Records handed out are copies; callers never see registry storage except
// under `_lock`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/settings.h"
#include "agent/base/thread_annotations.h"
#include "agent/core/drive_send_order.h"
#include "agent/core/agent_error.h"

namespace lumora {

// The refusal of registering a volume that a drive already has, naming that
// drive by project, volume and catalog id; `visible` false (another account's
// drive) names none of them.
std::string already_registered_volume_text(const Json& existing, bool visible);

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
// "pending_cloud_deletes.json" in the state directory.
std::string pending_cloud_deletes_file(const Settings& s);

class DriveRegistry {
 public:
  using SecureRandom = std::function<void(unsigned char*, size_t)>;
  // Empty; CatalogAgent's construction loads it (_load_drives,
  // _load_scan_interval_seconds).
  DriveRegistry(const Settings& settings, SecureRandom secure_random)
      : settings_(settings), secure_random_(std::move(secure_random)) {}
  DriveRegistry(const DriveRegistry&) = delete;
  DriveRegistry& operator=(const DriveRegistry&) = delete;

  mutable RecursiveMutex _lock;
  // Drive updates to the cloud and removals from the registry, in order per
  // drive (drive_send_order.h); a turn is taken before _lock, never under it.
  DriveSendOrder send_order;
  Json _drives GUARDED_BY(_lock) = Json::object();  // slug -> record, insertion order
  long long _scan_interval_seconds GUARDED_BY(_lock) = 1200;
  // Set when drives.json could not be read at start: the next save first
  // moves the unreadable file aside.
  bool _drives_file_unreadable GUARDED_BY(_lock) = false;
  // Deleted drives whose cloud copy may still exist (pending_cloud_deletes.json,
  // [{"slug","ownerUid"}]): noted before a delete removes the record, so that
  // neither a kill before the cloud delete nor an upload racing it leaves
  // the cloud copy and its public address behind. The cloud follow-up
  // repeats the cloud delete (cloud_followup.h).
  Json _pending_cloud_deletes GUARDED_BY(_lock) = Json::array();

  // ---- Records ----
  // A copy of one record, or nullopt. Takes _lock.
  std::optional<Json> get_drive(const std::string& slug);
  // Copies of the records `owner_scope` may see, each with "isOnline" (its
  // volume is there now). With `slug`, only that drive: AgentError NotFound
  // or Forbidden when it cannot be seen. Takes _lock.
  std::vector<Json> visible_drives(const OwnerScope& owner_scope,
                                   const std::optional<std::string>& slug = std::nullopt);
  bool _drive_is_accessible(const Json& record, const OwnerScope& owner_scope) const;
  // Fills in the derived and defaulted fields; true when it changed any.
  bool _normalize_drive_record(Json& record) const;
  // The first record registered with exactly this (normal form) volume
  // path, or nullopt: one volume is registered once.
  std::optional<Json> _drive_with_volume_path(const std::string& path) const REQUIRES(_lock);
  // A new slug of the project name with 6 random hex digits, unused.
  std::string _next_slug(const std::string& project_name) REQUIRES(_lock);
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

  // ---- drives.json ----
  // Reads drives.json (an unreadable one leaves the registry empty and is
  // kept for the next save to move aside); migrated records are saved.
  void _load_drives();
  void _save_drives() REQUIRES(_lock);  // throws on write failure
  // _save_drives(); when the file cannot be written, the registry becomes
  // `before` again (a refused change leaves nothing behind) and the failure
  // passes on.
  void _save_drives_or_restore(Json before) REQUIRES(_lock);
  // Start-up: temporary files of writers that died, and catalog files of
  // slugs without a record, are removed with a log line.
  void _remove_leftover_files();
  // `before_place`: see migrate_legacy_local_catalog_files (local_store.h).
  void _migrate_legacy_local_catalog_files(
      const std::function<void(const std::string& slug, std::string_view compressed)>& before_place = {});

  void _load_pending_cloud_deletes();
  void _save_pending_cloud_deletes() REQUIRES(_lock);  // throws on write failure

  // ---- Publish state ----
  // Pending with an error (cut to 500 characters) and the time it became
  // pending, or published at `publish_time` (now when absent). Saves
  // drives.json when the record changed; nothing for an unknown slug.
  void _set_drive_publish_state(const std::string& slug, bool pending,
                                const std::optional<std::string>& publish_time = std::nullopt,
                                const std::string& error = "");
  // Copies of the records whose publish is pending, with their slugs.
  std::vector<std::pair<std::string, Json>> _pending_publish_drive_snapshots();
  // {"pendingCount","pendingSlugs" (sorted),"latestPublishedAt"}
  Json pending_publish_summary();

  // ---- Scan interval ----
  long long clamp_scan_interval_seconds(const Json& value) const;
  // Whole minutes as bounded seconds (any value, no overflow).
  long long scan_interval_seconds_of_minutes(long long minutes) const;
  long long get_scan_interval_seconds();
  long long _load_scan_interval_seconds();
  void _save_scan_interval_seconds(long long seconds) REQUIRES(_lock);

 private:
  const Settings& settings_;
  SecureRandom secure_random_;
};

}  // namespace lumora
