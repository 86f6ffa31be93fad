#include "agent/core/mount_status.h"

#include "agent/catalog/volumes.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/util.h"

namespace lumora {

MountStatusCollection collect_mount_status_updates(
    Json& drives, const std::function<bool(const std::string& path)>& is_mounted,
    bool heartbeat_due, const std::string& sync_time) {
  MountStatusCollection out;
  for (auto& [slug, record] : drives.items()) {
    out.slugs.push_back(ascii_lower(trim(slug)));
    const bool mounted = is_mounted(text_field(record, "volumePath"));
    auto stored = record.find("isMounted");
    const bool changed = stored == record.end() || !stored->is_boolean() || stored->get<bool>() != mounted;
    if (changed) {
      record["isMounted"] = mounted;
      record["mountStatusUpdatedAt"] = sync_time;
      out.updates.push_back({record, true, "state-change"});
      ++out.state_changes;
    } else if (heartbeat_due) {
      Json copy = record;
      copy["isMounted"] = mounted;
      copy["mountStatusUpdatedAt"] = sync_time;
      out.updates.push_back({std::move(copy), false, "heartbeat"});
    }
  }
  return out;
}

Json mounted_volume_inventory_rows(const Json& cache_rows) {
  Json rows = Json::array();
  if (!cache_rows.is_array()) return rows;
  for (const Json& row : cache_rows) {
    if (!row.is_object() || !flag_field(row, "isMounted", true)) continue;
    const std::string path = normalize_volume_path(text_field(row, "path"));
    if (path.rfind("/Volumes/", 0) != 0 || path.size() <= 9) continue;
    rows.push_back(Json{{"volumePath", path},
                        {"volumeName", normalize_volume_name(text_field(row, "name"), path)},
                        {"isMounted", true}});
  }
  return rows;
}

std::string mounted_volume_inventory_signature(const Json& rows) {
  return rows.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string resolve_inventory_owner(const std::string& broker_owner, const std::string& persisted_owner,
                                    const std::vector<std::string>& drive_owners) {
  if (!is_unowned_owner_uid(broker_owner)) return broker_owner;
  if (!is_unowned_owner_uid(persisted_owner)) return persisted_owner;
  for (const std::string& owner : drive_owners) {
    if (!is_unowned_owner_uid(owner)) return owner;
  }
  return "";
}

}  // namespace lumora
