// Reads what the public catalog page needs straight from a stored compressed
// catalog, in one streaming pass that keeps only the answer: the document's
// summary, one folder's entries, or the entries whose names match a search.
// The catalog is never inflated whole nor made into a JSON value, a subtree
// that a pass does not need is stepped over by its brackets without being
// decoded, and a pass stops as soon as it has what it was asked for.
//
// Catalog trees are read in the agent's key order (type, name, sizeBytes,
// children; agent/base/catalog_format.h): a folder is known by its name
// before its children are read.
//
// What a pass keeps is bounded whatever the catalog's size: a folder is
// answered a page of entries at a time, a search up to a number of matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.h"

namespace lumora::broker {

// The inflated text is read in pieces of this many bytes.
inline constexpr size_t kCatalogReadPiece = size_t{1} << 17;

// Where a pass reads the compressed catalog: bytes in memory (which must
// outlive the pass), or a source that fills up to `size` bytes a call and
// returns 0 at the end (a stored catalog read a piece at a time).
class CatalogSource {
 public:
  using Pull = std::function<size_t(char* out, size_t size)>;
  CatalogSource(std::string_view gzip) : gzip_(gzip) {}         // NOLINT: bytes pass as a source
  CatalogSource(const std::string& gzip) : gzip_(gzip) {}       // NOLINT
  CatalogSource(const char* gzip) : gzip_(gzip) {}              // NOLINT
  explicit CatalogSource(Pull pull) : pull_(std::move(pull)) {}

  std::string_view bytes() const { return gzip_; }
  const Pull& pull() const { return pull_; }

 private:
  std::string_view gzip_;
  Pull pull_;
};

// A page of a folder's entries: `limit` entries from the `offset`th.
struct FolderWindow {
  int64_t offset = 0;
  int64_t limit = 0;
};

// The document's keys before its tree (slug, projectName, volumeName,
// updatedAt, codec, drive, projectTotalBytes, fileCount, folderCount...),
// at most kMaxSummaryMembers of them and of the drive's (a real catalog has
// about a dozen). Throws std::runtime_error for data that is not a
// compressed catalog.
inline constexpr size_t kMaxSummaryMembers = 1024;
Json read_catalog_summary(const CatalogSource& gzip);

// A page of the folder at `path` (names below the drive folder; empty for
// the drive folder itself): {"type", "name", "sizeBytes", "items" (the
// count of its direct children), "path": [...], "entries": [{"type",
// "name", "sizeBytes", and "items" for folders}], "offset", "limit",
// "total" (= "items")}, entries in catalog order (folders first), those
// from `window.offset` on and at most `window.limit` of them (none past the
// end). Only the page is kept: the other entries are counted and stepped
// over. nullopt when there is no such folder. Throws as
// read_catalog_summary does.
std::optional<Json> read_catalog_folder(const CatalogSource& gzip, const std::vector<std::string>& path,
                                        FolderWindow window);

// Entries whose names contain `query` (compared lower-cased; empty query
// finds nothing), in catalog order with each folder after what it holds:
// {"matches": [{"type", "name", "sizeBytes", "path": [names of the folders
// holding it, below the drive folder], "index": its place among the
// entries of that folder, from 0}], "truncated": true when more than
// `limit` matched}.
Json find_in_catalog(const CatalogSource& gzip, std::string_view query, size_t limit);

// A folder path from its "/"-separated form; empty segments are dropped.
std::vector<std::string> split_catalog_path(std::string_view text);

}  // namespace lumora::broker
