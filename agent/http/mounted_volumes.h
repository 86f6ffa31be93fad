// The mounted-volume cache: row normalisation, signature, updates and the
// snapshot answer.
//
// The cache itself lives in CatalogAgent (guarded by its lock); the
// functions here work on it while the caller holds that lock, and never
// block or call the cloud.
#pragma once

#include <string>

#include "agent/core/catalog_agent.h"
#include "agent/core/json.h"

namespace lumora::http {

// Raw list to rows {name, path, isMounted}: non-objects and keyless entries
// dropped, the first of each lower-cased key kept, sorted by lower-cased
// name, then lower-cased path. Anything but an array gives no rows.
Json normalize_mounted_volume_rows(const Json& volumes);

// Compact JSON of the rows reduced to name, path (trimmed) and isMounted,
// non-ASCII written as itself.
std::string mounted_volume_signature(const Json& rows);

// Replaces the rows when their signature differs and records a non-empty
// source. Caller holds the agent's lock. `changed` tells whether the rows
// changed. Returns the cache summary {changed, count, updatedAt, source}.
Json apply_mounted_volume_rows(CatalogAgent::MountedVolumeCache& cache, const Json& rows,
                               const std::string& source, const std::string& now, bool& changed);

// {volumes: [{name, path}], updatedAt, source}
Json mounted_volume_snapshot(const CatalogAgent::MountedVolumeCache& cache);

// The whole update: normalise, apply under the agent's lock, log a change.
// Returns the summary; `changed` as above.
Json set_mounted_volume_cache(CatalogAgent& agent, const Json& volumes, const std::string& source,
                              const std::string& reason, bool& changed);

}  // namespace lumora::http
