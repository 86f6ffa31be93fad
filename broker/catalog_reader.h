// Reads what the public catalog page needs straight from a stored compressed
// catalog, in one streaming pass that keeps only the answer: the document's
// summary, one folder's entries, or the entries whose names match a search.
// The catalog is never inflated whole nor made into a JSON value, a subtree
// that a pass does not need is stepped over by its brackets without being
// decoded, and a pass stops as soon as it has what it was asked for.
//
// Catalog trees are read in the agent's key order (type, name, sizeBytes,
// children): a folder is known by its name before its children are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.h"

namespace lumora::broker {

// The inflated text is read in pieces of this many bytes.
inline constexpr size_t kCatalogReadPiece = size_t{1} << 17;

// The document's keys before its tree (slug, projectName, volumeName,
// updatedAt, codec, drive, projectTotalBytes, fileCount, folderCount...),
// at most kMaxSummaryMembers of them and of the drive's (a real catalog has
// about a dozen). Throws std::runtime_error for data that is not a
// compressed catalog.
inline constexpr size_t kMaxSummaryMembers = 1024;
Json read_catalog_summary(std::string_view gzip);

// The folder at `path` (names below the drive folder; empty for the drive
// folder itself): {"path": [...], "name", "sizeBytes", "entries": [{"type",
// "name", "sizeBytes", and "items" (the count of direct children) for
// folders}]}, entries in catalog order (folders first). nullopt when there
// is no such folder. Throws as read_catalog_summary does.
std::optional<Json> read_catalog_folder(std::string_view gzip, const std::vector<std::string>& path);

// Entries whose names contain `query` (compared lower-cased; empty query
// finds nothing), in catalog order with each folder after what it holds: {"matches": [{"type", "name",
// "sizeBytes", "path": [names of the folders holding it, below the drive
// folder]}], "truncated": true when more than `limit` matched}.
Json find_in_catalog(std::string_view gzip, std::string_view query, size_t limit);

// A folder path from its "/"-separated form; empty segments are dropped.
std::vector<std::string> split_catalog_path(std::string_view text);

}  // namespace lumora::broker
