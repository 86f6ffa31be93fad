// The summary of a stored catalog for a printed report: its totals, the
// volume's use, and its folders down to a depth with sizes and counts,
// read as a stream (only the open folders and the rows kept are held, so a
// catalog of any size costs the same).
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

struct FolderSummaryRow {
  std::string path;  // "/A001/CLIPS", from the drive's top
  int depth = 1;     // 1 for a folder at the top
  int64_t size_bytes = 0;
  int64_t file_count = 0;    // files below it, at any depth
  int64_t folder_count = 0;  // folders below it, at any depth
};

struct CatalogSummary {
  std::string updated_at;
  std::string codec;
  int64_t total_bytes = 0;  // the catalogued files' bytes
  int64_t file_count = 0;
  int64_t folder_count = 0;
  std::optional<int64_t> volume_total_bytes;
  std::optional<int64_t> volume_used_bytes;
  std::optional<int64_t> volume_free_bytes;
  std::vector<FolderSummaryRow> folders;  // tree order
  int64_t folders_left_out = 0;           // beyond max_rows
};

// Reads the JSON text of a catalog document (catalog_files.h describes the
// tree) and keeps its folders from depth 1 to `max_depth`, at most
// `max_rows` of them. The totals are counted from the tree. Throws
// std::runtime_error when the text does not read.
CatalogSummary read_catalog_summary(std::istream& text, int max_depth, size_t max_rows);

}  // namespace lumora
