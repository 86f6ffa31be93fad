// Pure parts of the mount-status pass: which drives changed mount state,
// which get a heartbeat, the mounted-volume inventory and its owner.
//
// Nothing here locks, logs or calls the cloud; CatalogAgent runs these under
// its own lock where they touch the registry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/base/json.h"

namespace lumora {

struct MountStatusUpdate {
  Json payload;       // copy of the record with the current mount state
  bool priority;      // a state change (true) or a heartbeat (false)
  std::string reason;  // "state-change" or "heartbeat"
};

struct MountStatusCollection {
  std::vector<MountStatusUpdate> updates;
  std::vector<std::string> slugs;  // every registered slug, lower-cased
  int state_changes = 0;
};

// Walks `drives` (slug -> record). A record whose stored `isMounted` is not
// a boolean or differs from `is_mounted(volumePath)` is changed in place
// (isMounted, mountStatusUpdatedAt = sync_time) and collected as a priority
// update; with `heartbeat_due` every other record is collected as a plain
// update with the current state and time, leaving the record untouched.
MountStatusCollection collect_mount_status_updates(
    Json& drives, const std::function<bool(const std::string& path)>& is_mounted,
    bool heartbeat_due, const std::string& sync_time);

// Raw volume list to cache rows {name, path, isMounted}: non-objects and
// entries without a mount key dropped ("path", else "volumePath"), the first
// of each lower-cased key kept, names normalised ("name", else "volumeName"),
// isMounted read by truthiness (default true), sorted by lower-cased name,
// then lower-cased path. Anything but an array gives no rows.
Json normalize_mounted_volume_rows(const Json& volumes);

// Compact JSON of the rows reduced to name, path (both trimmed) and
// isMounted, non-ASCII written as itself. Equal signatures, equal caches.
std::string mounted_volume_signature(const Json& rows);

// Inventory rows {volumePath, volumeName, isMounted: true} of the cache rows
// that are mounted and lie below a volume root (volume_mount_root()).
Json mounted_volume_inventory_rows(const Json& cache_rows);

// Compact JSON text of inventory rows (non-ASCII as itself).
std::string mounted_volume_inventory_signature(const Json& rows);

// The owner the inventory is published for: the broker pairing's owner,
// else the agent's persisted owner, else the first owned drive's owner (all
// given normalised). "" when every candidate is unowned.
std::string resolve_inventory_owner(const std::string& broker_owner, const std::string& persisted_owner,
                                    const std::vector<std::string>& drive_owners);

}  // namespace lumora
