// Drive backups: one drive's registry record together with its latest local
// catalog, saved as a JSON document and loaded again into this or another
// agent under the same catalog identifier.
//
// Backup document, keys in this order:
//   {"schemaVersion": 1, "exportedAt": <timestamp>, "source": "keldra-agent",
//    "drive": <the record, every field>, ["clips": <clips document>,]
//    ["verification": <document>,] "catalog": <document> or null}
// An import reads only "drive", "clips", "verification" and "catalog".
// "clips", the drive's clips document (clips_document.h) as JSON, and
// "verification" (the drive's verification document,
// verification_store.h) are there only when the drive has them; older
// backups have neither and import as before.
//
// The pieces here are plain functions over records; CatalogAgent's
// export_drive_backup / import_drive_backup supply the registry, the local
// store and the cloud through DriveBackupHost. Failures are AgentError:
// InvalidInput with the fixed texts below, Forbidden (the slug) and
// AlreadyExists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cloud/backends.h"
#include "agent/base/json.h"
#include "agent/base/settings.h"
#include "agent/media/clips_document.h"

namespace lumora {

inline constexpr const char* kBackupNotObject = "Backup payload must be a JSON object.";
inline constexpr const char* kBackupMissingDrive = "Backup is missing required drive metadata.";
inline constexpr const char* kBackupBadCatalog =
    "Backup catalog payload must be an object when present.";
inline constexpr const char* kBackupNoProjectName = "Backup project name is required.";
// Publish error kept on the record when the cloud gave no reason.
inline constexpr const char* kBackupPublishUnavailable = "remote sync endpoint is unavailable.";
// The volume path of a restored drive whose backup names none.
inline constexpr const char* kBackupUnavailableVolumePath = "/Volumes/Unavailable";

// The backup document of `record` (a copy) with its local catalog (nullopt
// writes null), its clips document and its verification document (nullopt
// leaves a member out).
Json make_drive_backup(const Json& record, const std::optional<Json>& catalog,
                       const std::string& exported_at, const std::optional<Json>& clips = std::nullopt,
                       const std::optional<Json>& verification = std::nullopt);

inline constexpr const char* kBackupBadClips = "Backup clips document must be an object when present.";
// The stored clips document of `slug` as a backup's "clips" member; nullopt
// when there is none or it does not read. Never throws.
std::optional<Json> clips_for_backup(const std::string& catalog_dir, const std::string& slug);
// The backup's clips document, checked (bounds and form as a stored one);
// nullopt when it has none. Throws AgentError(InvalidInput) with
// kBackupBadClips (and the reason) when the member is no clips document.
std::optional<ClipsDocument> clips_from_backup(const Json& backup);

// What restoring needs from the agent besides the backup itself.
struct BackupRestoreContext {
  // PUBLIC_CATALOG_BASE_URL, LOCAL_AGENT_ID and DEFAULT_OWNER_UID are read.
  const Settings& settings;
  std::string now;  // now_iso(), taken once per import
  // The caller's owner; when given (and not blank) it wins over the backup's.
  std::optional<std::string> owner;
  // The availability test of a drive path.
  std::function<bool(const std::string&)> path_is_available;
};

struct RestoredDrive {
  std::string slug;
  Json record;  // exactly the restored fields, in their fixed order
  // The backup's catalog with slug, projectName, volumeName, volumePath,
  // includeHidden and updatedAt set to the restored values; nullopt when the
  // backup has none.
  std::optional<Json> catalog;
};

// Validates a backup and builds the record (and catalog copy) it restores.
// Changes nothing. Throws AgentError(InvalidInput) with one of the four
// texts above. Fields of the backup's record outside the fixed list
// (lastCatalogContentHash included) are dropped, so the next scan publishes.
RestoredDrive restore_drive_from_backup(const Json& backup, const BackupRestoreContext& ctx);

// The owner whose cloud record must be asked for before an import replaces
// `existing`: its normalised owner when cloud sync is enabled and that owner
// is not unowned; nullopt when no check is due.
std::optional<std::string> backup_stale_check_owner(const std::optional<Json>& existing,
                                                    bool cloud_enabled, const Settings& settings);

// The overwrite rules for a slug already in the registry: Forbidden (the
// slug) when the existing record is not accessible for the importing owner,
// else AlreadyExists 'A project with Catalog ID "<slug>" already exists.'
// unless overwriting is allowed. Nothing when the slug is free.
void check_backup_import_target(const std::string& slug, bool exists, bool accessible,
                                bool overwrite);

// The agent's side of an import. Each call is one short step; the two
// registry calls marked "under the registry lock" are separate lock
// sections.
class DriveBackupHost {
 public:
  virtual ~DriveBackupHost() = default;
  virtual bool cloud_enabled() = 0;
  // A copy of the record stored under the slug.
  virtual std::optional<Json> find_drive(const std::string& slug) = 0;
  virtual CloudFetch fetch_private_drive(const std::string& owner_uid,
                                         const std::string& slug) = 0;
  // Under the registry lock: when the slug still holds a record whose
  // normalised owner is `owner_uid`, remove it and save. Whether removed.
  virtual bool remove_drive_if_owned_by(const std::string& slug, const std::string& owner_uid) = 0;
  virtual void delete_local_catalog(const std::string& slug) = 0;
  // Under the registry lock: call `check` with the record now stored under
  // the slug (it may throw, and then nothing is stored), store `record` under
  // the slug (in place when present) and save.
  virtual void store_drive_checked(
      const std::string& slug, const Json& record,
      const std::function<void(const std::optional<Json>& existing)>& check) = 0;
  virtual bool drive_is_accessible(const Json& record, const std::string& owner_uid) = 0;
  // The catalog comes with its compressed form made (once, for both).
  virtual void write_local_catalog(const std::string& slug, const CatalogPayload& catalog) = 0;
  virtual bool publish_catalog(const Json& record, const CatalogPayload& catalog) = 0;
  virtual std::string publish_error_detail() = 0;
  // The publish state: published with `publish_time`, or pending with `error`.
  virtual void set_publish_state(const std::string& slug, bool pending,
                                 const std::string& publish_time, const std::string& error) = 0;
  virtual void upsert_drive(const Json& record) = 0;
};

// The whole import: restore, stale-record check, checked store, then the
// catalog's local write and publish (or, without a catalog, the record's
// upsert). Returns a copy of the record as stored. A failed publish leaves
// the record pending and does not fail the import; a failed local write
// passes to the caller after the record has been stored.
// `tree_text`, when given, is the text of the backup's catalog tree, which
// `backup` then lacks (it was read without it, so no value of the tree is
// ever built); it must be JSON checked by the caller.
Json run_drive_backup_import(const Json& backup, bool overwrite, const BackupRestoreContext& ctx,
                             DriveBackupHost& host,
                             std::optional<std::string_view> tree_text = std::nullopt);

}  // namespace lumora
