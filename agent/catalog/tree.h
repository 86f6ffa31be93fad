// The catalog tree: a snapshot of a drive's folders and files with sizes.
//
// CatalogTree is a compact typed structure, not a JSON DOM: nodes live in a
// few flat arrays (one per walking thread), the children of a folder are
// contiguous and already in catalog order (folders first, then files, each group by Unicode lower-cased
// name, ties in listing order), and every name is stored once in a shared
// text arena. A folder's size is the sum of its children's sizes. Names are
// valid UTF-8: bytes that are not (possible on Linux) are replaced by U+FFFD
// when the entry is read.
//
// build_tree() walks with directory file descriptors (openat, the folder's
// entries read straight from its descriptor, and fstatat relative to the
// parent), uses d_type to skip needless stat calls,
// reads each entry's metadata at most once and never follows symbolic links.
// Folders are read by one thread per core; the result does not depend on
// how the work was shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/pod_array.h"
#include "agent/catalog/walk_progress.h"

namespace lumora {

// ".Trashes", ".DS_Store", ".Spotlight-V100": never catalogued.
inline constexpr std::string_view kIgnoredNames[] = {".Trashes", ".DS_Store", ".Spotlight-V100"};
// Video files probed for the codec (compared lower-cased).
inline constexpr std::string_view kVideoExtensions[] = {".mov", ".mxf"};

// Folders nested deeper than this below the drive folder are recorded as
// empty folder nodes (bounds open descriptors and work per scan).
inline constexpr int kMaxTreeDepth = 512;

// Names in IGNORED_NAMES are always left out; names beginning with "." are
// left out unless `include_hidden`.
bool should_include(std::string_view name, bool include_hidden = false);

class CatalogTree {
 public:
  enum class Kind : uint8_t { Folder, File };
  // 32 bytes per entry. A node lives in one segment (its name too); its
  // children form one contiguous run in segment `child_segment`.
  struct Node {
    int64_t size_bytes = 0;
    uint32_t name_offset = 0;  // into the names of `segment`
    uint32_t name_length = 0;
    uint32_t first_child = 0;  // index in `child_segment` (folders only)
    uint32_t child_count = 0;
    uint16_t child_segment = 0;
    uint16_t segment = 0;
    Kind kind = Kind::Folder;
  };

  CatalogTree() : segments_(1) {}

  const Node& root() const { return segments_[0].nodes[0]; }
  std::string_view name(const Node& n) const {
    return {segments_[n.segment].names.data() + n.name_offset, n.name_length};
  }
  std::span<const Node> children(const Node& n) const {
    if (n.child_count == 0) return {};
    return {segments_[n.child_segment].nodes.data() + n.first_child, n.child_count};
  }
  bool empty() const { return segments_[0].nodes.empty(); }
  size_t node_count() const;
  // Approximate heap bytes held (nodes and names).
  size_t memory_bytes() const;

  // Single-segment building (tests, tree_from_json): the children of a node
  // are appended as one contiguous run before any of their own children;
  // finish() computes folder sizes from file sizes.
  uint32_t add_root(std::string_view name);
  uint32_t append_children(uint32_t parent, uint32_t count);
  void set_node(uint32_t index, Kind kind, std::string_view name, int64_t size_bytes);
  void set_size(uint32_t index, int64_t size_bytes) { segments_[0].nodes[index].size_bytes = size_bytes; }
  void finish();

 private:
  friend class TreeWalker;
  struct Segment {
    PodArray<Node> nodes;
    PodArray<char> names;
  };
  // Appends `count` unwritten nodes to segment `s`; the caller fill()s each.
  uint32_t append_nodes(uint16_t s, uint32_t count);
  // Writes the whole node (no children yet) and stores its name.
  void fill(uint16_t s, uint32_t index, Kind kind, std::string_view name, int64_t size_bytes);
  Node& node(uint16_t s, uint32_t index) { return segments_[s].nodes[index]; }

  // Segment 0 holds the root. Each walking thread appends to its own
  // segment, so no lock is needed while building.
  std::vector<Segment> segments_;
};

// How many paths of unreadable folders a BuildResult names.
inline constexpr size_t kUnreadableFolderSample = 5;

// What build_tree() returns: the tree, the number of files and the number of
// folders (the root included, so an empty drive has 0 files and 1 folder),
// and the folders below the root that could not be read (they are in the
// tree as empty folders): how many, and the paths of the first
// kUnreadableFolderSample in catalog order.
struct BuildResult {
  std::shared_ptr<const CatalogTree> tree;
  int64_t file_count = 0;
  int64_t folder_count = 1;
  int64_t unreadable_folder_count = 0;
  std::vector<std::string> unreadable_folders = {};
};

// Builds the tree of `folder`. The root node is named after the folder's
// last path component (the whole path text when that is empty). Never fails
// because of one entry: an unreadable or vanished subfolder appears as an
// empty folder node (and is counted); a failing entry inside a subfolder is
// absent; failing root entries are logged (the first three one by one, then
// a count); a root that cannot be listed is logged and gives an empty root.
// Symbolic links, sockets, pipes and devices are passed over. `depth` is 0
// for callers. With `progress`, the counts grow as folders are read, and a
// stop request ends the walk before the next folder with WalkStopped.
//
// A failure that is the agent's own (is_own_limit_errno: out of
// descriptors or memory, interrupted) never counts as unreadable: the call
// is repeated a few times with a short wait, and when it still fails the
// walk ends with ServiceUnavailableError, so no catalog with a hole in it is
// ever made. The folders kept open for the folders still to be read are
// bounded by the open-file limit; past that bound a folder is reached again
// from an open ancestor, one name at a time, when its turn comes.
BuildResult build_tree(const std::string& folder, bool include_hidden = false, int depth = 0,
                       WalkProgress* progress = nullptr);

// The number of visible entries of `folder` and the names of the first
// `sample_limit` of them in listing order. Throws std::system_error when the
// folder cannot be listed, ServiceUnavailableError when that is the agent's
// own limit (is_own_limit_errno).
struct VisibleEntries {
  int64_t count = 0;
  std::vector<std::string> sample;
};
VisibleEntries visible_root_entries(const std::string& folder, bool include_hidden = false,
                                    size_t sample_limit = 8);

// The JSON form of a node: {"type","name","sizeBytes"[,"children"]} with
// keys in this order (folder: type, name, sizeBytes, children), as
// agent/base/catalog_format.h states it.
Json tree_to_json(const CatalogTree& tree);
// Reads the JSON form back (lenient: missing keys read as empty/0, unknown
// keys are dropped). Children keep their order and sizes are kept as stated.
std::shared_ptr<const CatalogTree> tree_from_json(const Json& root);

}  // namespace lumora
