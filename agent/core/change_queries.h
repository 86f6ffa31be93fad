// What the change and copy endpoints answer, over the change history
// (change_recorder.h) and the catalog index (copies.h). Drive checks and
// owner scope are those of the drive endpoints: an unknown drive throws
// AgentError NotFound, a foreign one Forbidden; an unknown record or
// project, or an index not ready, throws CatalogLookupError (404, 503).
//
// Threads: HTTP workers. Blocks on: the history's files, the index.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "agent/base/json.h"
#include "agent/catalog/catalog_diff.h"
#include "agent/core/catalog_agent.h"

namespace lumora {

// Per drive the scope sees, its newest record (null for none) and whether
// its removals were acknowledged: {"drives": [{"slug","lastChange",
// "acknowledged"}]}.
Json latest_changes_json(CatalogAgent& agent, const OwnerScope& scope);
// Marks the removals of record `id` as seen: {"slug","acknowledged": id}.
Json acknowledge_change_json(CatalogAgent& agent, const std::string& slug, const std::string& id,
                             const OwnerScope& scope);

// {"changes": [record...], "total"}, newest first.
Json drive_changes_json(CatalogAgent& agent, const std::string& slug, const OwnerScope& scope, size_t offset,
                        size_t limit);
// {"entries": [{"path","change","type","sizeBefore","sizeAfter"}], "total"}.
Json drive_change_entries_json(CatalogAgent& agent, const std::string& slug, const std::string& id,
                               const OwnerScope& scope, size_t offset, size_t limit,
                               std::optional<ChangeKind> kind);
// The drive's files with their copies on the other drives of its owner:
// {"files": [{"path","sizeBytes","copyCount","copies": [{"slug","path"}]}], "total"}.
Json drive_copies_json(CatalogAgent& agent, const std::string& slug, const OwnerScope& scope, bool only_single,
                       size_t offset, size_t limit);
// Per drive of `project` (all the drives the scope sees when absent), the
// files and bytes on that drive only: {"drives": [{"slug","files","bytes",
// "singleCopyFiles","singleCopyBytes"}]}.
Json project_copies_summary_json(CatalogAgent& agent, const std::optional<std::string>& project,
                                 const OwnerScope& scope);

}  // namespace lumora
