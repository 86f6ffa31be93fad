// The catalog document's layout: what the agent's writer produces and what
// every reader of a stored catalog relies on.
//
// Writer: agent/catalog/document.cpp (the compact text of a
// CatalogDocument, its compressed form). Readers that depend on the order
// below, not only on the members:
//  - the broker's public page reader (broker/catalog_reader.h) reads a
//    tree in one streaming pass and knows which folder it is in from the
//    folder's name, so a name must come before the children;
//  - the catalog index (agent/catalog/catalog_index.h) takes a folder's
//    name when its children begin and writes its row at once;
//  - the content fingerprint is computed over another, canonical order
//    (keys sorted), so neither depends on the other.
// tests/catalog/catalog_format_test.cpp feeds the writer's output to both
// readers and checks it against the lists here; a change of order fails it.
//
// The document (compact UTF-8 JSON, one gzip member) holds exactly these
// members in this order; "drive" holds the disk usage, "tree" the root node.
// A node holds "type" ("folder" or "file"), "name", "sizeBytes" and, for a
// folder only, "children": the nodes inside it, folders first.
#pragma once

#include <array>
#include <string_view>

namespace lumora::catalog_format {

inline constexpr std::array<std::string_view, 12> kDocumentKeys = {
    "slug",  "projectName", "volumeName",        "volumePath", "includeHidden", "updatedAt",
    "codec", "drive",       "projectTotalBytes", "fileCount",  "folderCount",   "tree"};

inline constexpr std::array<std::string_view, 4> kDriveKeys = {"totalBytes", "usedBytes", "freeBytes",
                                                               "usedPercentage"};

// A folder has all four; a file the first three.
inline constexpr std::array<std::string_view, 4> kNodeKeys = {"type", "name", "sizeBytes", "children"};
inline constexpr size_t kFileKeyCount = 3;

inline constexpr std::string_view kFolderType = "folder";
inline constexpr std::string_view kFileType = "file";

}  // namespace lumora::catalog_format
