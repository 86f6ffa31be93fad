/*
 * Writes a drive's record and catalog into one backup document and brings such a document back as
 * a registered drive. restore_drive_from_backup() checks the document and builds a record and
 * catalog without storing anything. run_drive_backup_import() then drops a stale local record,
 * stores the new one after the conflict check, and writes and publishes the catalog through the
 * host. The order matters: bad input is refused before any change, and the catalog is written only
 * once the record has been accepted.
 */
#include "agent/core/drive_backup.h"

#include <algorithm>

#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

// Last component of a path ("/a/b/" gives "b"); "" for "/" or "".
std::string last_path_component(const std::string& path) {
  // For "/a/b/" the trailing slash is skipped, so end is 4, the slash before it is at 2, and the
  // result is the one character from 3, "b". For "/" end reaches 0 and nothing is left.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  const size_t begin = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
  return end > begin ? path.substr(begin, end - begin) : std::string();
}

}  // namespace

Json make_drive_backup(const Json& record, const std::optional<Json>& catalog,
                       const std::string& exported_at, const std::optional<Json>& clips,
                       const std::optional<Json>& verification) {
  Json doc = Json::object();
  doc["schemaVersion"] = 1;
  doc["exportedAt"] = exported_at;
  doc["source"] = "keldra-agent";
  doc["drive"] = record;
  // Clips and verification are left out when absent, while "catalog" is written as null. The
  // restore treats a null catalog and a missing one alike.
  if (clips) doc["clips"] = *clips;
  if (verification) doc["verification"] = *verification;
  doc["catalog"] = catalog ? *catalog : Json(nullptr);
  return doc;
}

// Throws InvalidInput when the document or its drive is not an object, the catalog is neither an
// object nor null, or the project name is empty. Other fields have fallbacks, so a sparse backup
// still restores.
RestoredDrive restore_drive_from_backup(const Json& backup, const BackupRestoreContext& ctx) {
  if (!backup.is_object()) throw AgentError(AgentErrorKind::InvalidInput, kBackupNotObject);
  const auto drive_it = backup.find("drive");
  if (drive_it == backup.end() || !drive_it->is_object()) {
    throw AgentError(AgentErrorKind::InvalidInput, kBackupMissingDrive);
  }
  const Json& drive = *drive_it;
  const auto catalog_it = backup.find("catalog");
  const bool has_catalog = catalog_it != backup.end() && !catalog_it->is_null();
  if (has_catalog && !catalog_it->is_object()) {
    throw AgentError(AgentErrorKind::InvalidInput, kBackupBadCatalog);
  }

  std::string slug_source = text_field(drive, "slug");
  if (slug_source.empty()) slug_source = text_field(drive, "projectName");
  if (slug_source.empty()) slug_source = "drive";
  // Even a slug given in the backup goes through slugify(), so the text from the file is not used
  // as a catalog ID unchanged.
  const std::string slug = slugify(slug_source);

  const std::string project_name = text_field(drive, "projectName");
  if (project_name.empty()) throw AgentError(AgentErrorKind::InvalidInput, kBackupNoProjectName);

  const bool include_hidden = flag_field(drive, "includeHidden", false);
  std::string volume_path = text_field(drive, "volumePath");
  if (volume_path.empty()) volume_path = kBackupUnavailableVolumePath;
  std::string volume_name = text_field(drive, "volumeName");
  // The path already has its placeholder here, so a backup without a volume name takes the last
  // component: "/Volumes/A" gives "A".
  if (volume_name.empty()) volume_name = last_path_component(volume_path);
  if (volume_name.empty()) volume_name = "Unknown";

  std::string catalog_time;
  int64_t total = 0;
  if (has_catalog) {
    catalog_time = text_field(*catalog_it, "updatedAt");
    const auto total_it = catalog_it->find("projectTotalBytes");
    if (total_it != catalog_it->end()) total = to_int(*total_it, 0);
  }
  // A missing or unreadable size counts as 0, and a negative one is raised to 0 before it is
  // formatted.
  total = std::max<int64_t>(0, total);

  std::string created_at = text_field(drive, "createdAt");
  if (created_at.empty()) created_at = ctx.now;
  Json last_scan_at = nullptr;
  // The catalog's own time wins over the drive's, so the record describes the catalog restored
  // with it. Without either, the last scan stays null and no scan is claimed.
  if (!catalog_time.empty()) {
    last_scan_at = catalog_time;
  } else if (const std::string v = text_field(drive, "lastScanAt"); !v.empty()) {
    last_scan_at = v;
  }
  std::string updated_at = catalog_time;
  if (updated_at.empty()) updated_at = text_field(drive, "updatedAt");
  if (updated_at.empty()) updated_at = ctx.now;

  // An owner named by the caller replaces the one in the backup; a blank one counts as not given.
  // The result is normalized in both cases.
  const std::string given_owner = ctx.owner ? trim(*ctx.owner) : std::string();
  const std::string owner = normalize_owner_uid(
      given_owner.empty() ? text_field(drive, "ownerUid") : given_owner, ctx.settings);

  std::string agent_id = text_field(drive, "agentId");
  if (agent_id.empty()) agent_id = ctx.settings.LOCAL_AGENT_ID;

  RestoredDrive out;
  out.slug = slug;
  Json& r = out.record;
  r = Json::object();
  r["slug"] = slug;
  r["projectName"] = project_name;
  r["volumePath"] = volume_path;
  r["volumeName"] = volume_name;
  r["createdAt"] = created_at;
  r["updatedAt"] = updated_at;
  r["lastScanAt"] = last_scan_at;
  r["publicUrl"] = build_public_catalog_url(ctx.settings.PUBLIC_CATALOG_BASE_URL, slug);
  r["includeHidden"] = include_hidden;
  r["lastKnownProjectTotalBytes"] = total;
  r["lastKnownProjectTotalFormatted"] = format_bytes(total);
  r["ownerUid"] = owner;
  r["agentId"] = agent_id;
  // Availability is tested on this machine and not taken from the backup, which may come from
  // another one. Without a test function the drive counts as not mounted.
  r["isMounted"] = ctx.path_is_available ? ctx.path_is_available(volume_path) : false;
  r["mountStatusUpdatedAt"] = ctx.now;
  // Pending state and error from the backup are cleared, as they belong to earlier publishes. The
  // import sets them anew after its own attempt.
  r["cloudPublishPending"] = false;
  r["cloudPublishPendingSince"] = "";
  r["lastCloudPublishAt"] = text_field(drive, "lastCloudPublishAt");
  r["lastCloudPublishError"] = "";

  if (has_catalog) {
    Json catalog = *catalog_it;
    // These fields repeat the record's, so they are overwritten with the restored values to keep
    // the two in agreement, for example after the slug was changed by slugify().
    catalog["slug"] = slug;
    catalog["projectName"] = project_name;
    catalog["volumeName"] = volume_name;
    catalog["volumePath"] = volume_path;
    catalog["includeHidden"] = include_hidden;
    // Set in every case, because the import reads it back as a string when it records a successful
    // publish.
    catalog["updatedAt"] = catalog_time.empty() ? ctx.now : catalog_time;
    out.catalog = std::move(catalog);
  }
  return out;
}

// Returns the owner to ask the cloud about, or nothing when the question makes no sense: no local
// record, cloud off, or a record without an owner.
std::optional<std::string> backup_stale_check_owner(const std::optional<Json>& existing,
                                                    bool cloud_enabled, const Settings& settings) {
  if (!existing || !cloud_enabled) return std::nullopt;
  const std::string owner = normalize_owner_uid(text_field(*existing, "ownerUid"), settings);
  if (is_unowned_owner_uid(owner)) return std::nullopt;
  return owner;
}

void check_backup_import_target(const std::string& slug, bool exists, bool accessible,
                                bool overwrite) {
  if (!exists) return;
  // Access comes before overwrite, so asking to overwrite does not open a drive the owner may not
  // reach.
  if (!accessible) throw AgentError(AgentErrorKind::Forbidden, slug);
  if (!overwrite) {
    throw AgentError(AgentErrorKind::AlreadyExists,
                     "A project with Catalog ID \"" + slug + "\" already exists.");
  }
}

Json run_drive_backup_import(const Json& backup, bool overwrite, const BackupRestoreContext& ctx,
                             DriveBackupHost& host, std::optional<std::string_view> tree_text) {
  RestoredDrive restored = restore_drive_from_backup(backup, ctx);
  const std::string& slug = restored.slug;
  const std::string owner = restored.record["ownerUid"].get<std::string>();

  // A local record whose drive was deleted in the cloud is stale: drop it so
  // the import goes on without a conflict.
  if (const auto check_owner =
          backup_stale_check_owner(host.find_drive(slug), host.cloud_enabled(), ctx.settings)) {
    const CloudFetch remote = host.fetch_private_drive(*check_owner, slug);
    // Only a successful answer without a document means the drive is gone. A failed call proves
    // nothing, so the local record stays and the usual conflict check decides.
    if (remote.ok && !remote.doc && host.remove_drive_if_owned_by(slug, *check_owner)) {
      host.delete_local_catalog(slug);
      log_info(strfmt(
          "Removed stale local drive %s during import because remote metadata no longer exists.",
          slug.c_str()));
    }
  }

  // The check runs on the record the host passes in, not on the one looked up earlier, which may
  // have been removed just above.
  host.store_drive_checked(slug, restored.record, [&](const std::optional<Json>& existing) {
    check_backup_import_target(slug, existing.has_value(),
                               existing && host.drive_is_accessible(*existing, owner), overwrite);
  });

  if (restored.catalog) {
    const Json& catalog = *restored.catalog;
    CatalogPayload payload =
        tree_text ? CatalogPayload::with_tree_text(catalog, *tree_text) : CatalogPayload(catalog);
    // Attaches the compressed bytes before the payload goes to both the local write and the
    // publish.
    payload = payload.with_compressed(std::make_shared<const std::string>(payload.compressed()));
    host.write_local_catalog(slug, payload);
    // The local copy is written first, so a failed publish still leaves the catalog here. The
    // import then succeeds with the drive marked pending and the reason stored.
    if (host.publish_catalog(restored.record, payload)) {
      host.set_publish_state(slug, false, catalog["updatedAt"].get<std::string>(), "");
    } else {
      std::string detail = trim(host.publish_error_detail());
      if (detail.empty()) detail = kBackupPublishUnavailable;
      host.set_publish_state(slug, true, "", detail);
    }
  } else {
    host.upsert_drive(restored.record);
  }

  // Read again because the publish state was set after the record was stored. The restored record
  // is the answer if the drive has gone meanwhile.
  if (auto stored = host.find_drive(slug)) return *stored;
  return restored.record;
}

}  // namespace lumora
