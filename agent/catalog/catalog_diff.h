// What changed between two stored catalogs of one drive, by path.
//
// diff_stored_catalogs() walks the two stored (gzip) catalogs once, side by
// side, each inflated and read as a stream on threads of its own (a few
// batches ahead of the walk, a few MiB in all): neither tree is ever built. Both are in catalog order (folders first, then files, each group by
// Unicode lower-cased name), so the walk merges the children of each folder
// like two sorted lists and hands each difference to the sink as it is
// found, in the merged tree's order (pre-order, a folder before what is
// below it). Memory stays bounded whatever the catalogs' size; the one
// exception is a group of sibling folders whose names differ in case only
// ("Day1" and "DAY1" side by side), whose subtrees are held while they are
// matched by exact name.
//
// Within a group of siblings equal in lower case, entries of the previous
// catalog come first in its order (each matched to the same exact name in
// the new one when present), then the new catalog's remaining ones in its
// order. A name that changed only in case is therefore removed and added.
//
// Differences: a path present only in the new catalog is "added", only in
// the previous one "removed" (everything below a removed or added folder is
// listed too, so a renamed folder is its whole subtree removed and added),
// and a path of the same kind in both whose size differs is "changed" (a
// folder changes with what is below it). A path that changed kind (file to
// folder) is removed and added. The root itself is never an entry; paths
// are "/A/B/clip.mov" from the root.
//
// Thread: any; the call blocks on reading the two files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/catalog/catalog_index.h"

namespace lumora {

enum class ChangeKind { Added, Removed, Changed };
std::string_view change_kind_name(ChangeKind kind);  // "added", "removed", "changed"
std::optional<ChangeKind> parse_change_kind(std::string_view text);

struct ChangeEntry {
  std::string path;
  ChangeKind change = ChangeKind::Added;
  EntryKind type = EntryKind::File;
  std::optional<int64_t> size_before;  // absent for added
  std::optional<int64_t> size_after;   // absent for removed
};

// Counts of one kind of change. `bytes` counts files only (a folder's size
// is that of its files): added files' sizes, removed files' sizes, and for
// changed files the sum of (size after - size before), which may be
// negative.
struct ChangeCounts {
  int64_t files = 0;
  int64_t folders = 0;
  int64_t bytes = 0;
  int64_t entries() const { return files + folders; }
  bool operator==(const ChangeCounts&) const = default;
};

// A catalog's totals as the walk counted them: files, folders (the root
// included) and the bytes of all files.
struct CatalogTotals {
  int64_t files = 0;
  int64_t folders = 0;
  int64_t bytes = 0;
  bool operator==(const CatalogTotals&) const = default;
};

struct CatalogDiff {
  ChangeCounts added, removed, changed;
  CatalogTotals before, after;
  bool empty() const { return added.entries() == 0 && removed.entries() == 0 && changed.entries() == 0; }
};

using ChangeSink = std::function<void(const ChangeEntry&)>;

// Thrown when a stored catalog does not read (corrupt, truncated, not one
// JSON document) or is not in catalog order (siblings out of order, a
// folder's "sizeBytes" after its children); the differences given to the
// sink so far are then not to be trusted.
class CatalogDiffError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when `cancel` becomes true during the walk.
class CatalogDiffCancelled : public std::runtime_error {
 public:
  CatalogDiffCancelled() : std::runtime_error("change record cancelled") {}
};

// The differences from the stored catalog open in `before_fd` to the one in
// `after_fd` (each read from its current offset). `before_fd` -1 stands for
// no previous catalog: everything is added. Read errors of the files are
// thrown as std::system_error.
CatalogDiff diff_stored_catalogs(int before_fd, int after_fd, const ChangeSink& sink,
                                 const std::atomic<bool>* cancel = nullptr);

}  // namespace lumora
