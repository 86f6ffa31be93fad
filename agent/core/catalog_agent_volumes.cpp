// CatalogAgent: the cache of mounted volumes, filled from the volume roots at start
// and on request, and from the lists the menu-bar app reports. A change of
// the rows runs the mount-status pass when the caller asks for it.
#include "agent/catalog/volumes.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/log.h"
#include "agent/core/mount_status.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {

Json CatalogAgent::_set_mounted_volume_cache(const Json& volumes, const std::string& source_in,
                                             const std::string& reason_in, bool& changed) {
  // Rows are normalized before the signature is made, so reports are compared in one common form.
  // This needs no shared state and is done before the lock.
  const Json rows = normalize_mounted_volume_rows(volumes);
  const std::string signature = mounted_volume_signature(rows);
  // Cut to the limit first and trimmed afterwards, so a blank left at the cut goes too. A source
  // of blanks alone becomes empty and counts as not given.
  const std::string source = trim(utf8_prefix(source_in, 80));
  const std::string reason = trim(utf8_prefix(reason_in, 120));
  const std::string now = now_iso();
  Json summary = Json::object();
  {
    RecursiveMutexLock g(registry_._lock);
    // Unchanged rows leave updated_at alone, so it dates the last change and not the last report.
    changed = signature != _mounted_volumes.signature;
    if (changed) {
      _mounted_volumes.rows = rows;
      _mounted_volumes.signature = signature;
      _mounted_volumes.updated_at = now;
    }
    // The source follows the latest report even when the rows stay the same; an empty one keeps
    // the earlier name.
    if (!source.empty()) _mounted_volumes.source = source;
    summary["changed"] = changed;
    summary["count"] = _mounted_volumes.rows.size();
    // Before a first change there is no stored time. The summary then shows the present time,
    // which is not saved.
    summary["updatedAt"] = _mounted_volumes.updated_at.empty() ? now : _mounted_volumes.updated_at;
    summary["source"] = _mounted_volumes.source;
  }
  if (changed) {
    log_info(strfmt("Mounted volume cache updated: count=%zu source=%s reason=%s.", rows.size(),
                    source.empty() ? "unknown" : source.c_str(), reason.empty() ? "n/a" : reason.c_str()));
  }
  return summary;
}

Json CatalogAgent::refresh_mounted_volume_cache_from_system(const std::string& reason,
                                                            bool sync_after_refresh) {
  Json listed = Json::array();
  for (Json& row : list_system_volumes()) listed.push_back(std::move(row));
  const std::string why = trim(reason).empty() ? "manual-refresh" : reason;
  bool changed = false;
  Json summary = _set_mounted_volume_cache(listed, "system", why, changed);
  // Runs after the cache lock is released. When the caller declines the pass, the new signature is
  // stored all the same, so a repeat with the same volumes reports no change and will not start
  // it; the caller has to see to the pass itself.
  if (changed && sync_after_refresh) _sync_drive_mount_statuses(true);
  return summary;
}

Json CatalogAgent::update_mounted_volume_cache(const Json& volumes, const std::string& source,
                                               const std::string& reason) {
  bool changed = false;
  // A blank source is replaced here, so a report by this way does overwrite the stored source.
  Json summary = _set_mounted_volume_cache(volumes, trim(source).empty() ? "external" : source, reason, changed);
  if (changed) _sync_drive_mount_statuses(true);
  return summary;
}

Json CatalogAgent::mounted_volumes_snapshot() {
  RecursiveMutexLock g(registry_._lock);
  Json volumes = Json::array();
  for (const Json& row : _mounted_volumes.rows) {
    // Copies only name and path, with an empty string for a missing key. The lock keeps rows, time
    // and source from the same update.
    volumes.push_back(Json{{"name", row.value("name", "")}, {"path", row.value("path", "")}});
  }
  Json snapshot = Json::object();
  snapshot["volumes"] = std::move(volumes);
  snapshot["updatedAt"] = _mounted_volumes.updated_at;
  snapshot["source"] = _mounted_volumes.source;
  return snapshot;
}

}  // namespace lumora
