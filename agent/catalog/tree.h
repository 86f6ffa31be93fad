// The catalog tree: a snapshot of a drive's folders and files with sizes.
//
// CatalogTree is a compact typed structure, not a JSON DOM: all nodes live in
// one flat array, the children of a folder are contiguous and already in
// catalog order (folders first, then files, each group by Unicode lower-cased
// name, ties in listing order), and every name is stored once in a shared
// text arena. A folder's size is the sum of its children's sizes. Names are
// valid UTF-8: bytes that are not (possible on Linux) are replaced by U+FFFD
// when the entry is read.
//
// build_tree() walks with directory file descriptors (openat/fdopendir and
// fstatat relative to the parent), uses d_type to skip needless stat calls,
// reads each entry's metadata at most once and never follows symbolic links.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/json.h"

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

// Full Unicode lower-casing (ICU root locale) with an ASCII fast path. Bytes
// that are not valid UTF-8 are first replaced by U+FFFD.
std::string unicode_lower(std::string_view utf8);
// `text` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD (unchanged when already valid).
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

class CatalogTree {
 public:
  enum class Kind : uint8_t { Folder, File };
  struct Node {
    int64_t size_bytes = 0;
    uint64_t name_offset = 0;  // into names()
    uint32_t name_length = 0;
    uint32_t first_child = 0;  // index of the first child (folders only)
    uint32_t child_count = 0;
    Kind kind = Kind::Folder;
  };

  CatalogTree() = default;

  // nodes()[0] is the root folder; never empty once built.
  const std::vector<Node>& nodes() const { return nodes_; }
  const Node& root() const { return nodes_.front(); }
  std::string_view name(const Node& n) const { return {names_.data() + n.name_offset, n.name_length}; }
  std::span<const Node> children(const Node& n) const {
    return {nodes_.data() + n.first_child, n.child_count};
  }
  bool empty() const { return nodes_.empty(); }
  // Approximate heap bytes held (nodes and names).
  size_t memory_bytes() const { return nodes_.capacity() * sizeof(Node) + names_.capacity(); }

  // Building blocks for build_tree() and tree_from_json(). Children of a
  // folder must be appended as one contiguous run (append_children) before
  // any of their own children; finish() computes folder sizes.
  uint32_t add_root(std::string_view name);
  // Appends `count` nodes and returns the index of the first; the caller
  // fills them with set_node().
  uint32_t append_children(uint32_t parent, uint32_t count);
  void set_node(uint32_t index, Kind kind, std::string_view name, int64_t size_bytes);
  void finish();
  void set_size(uint32_t index, int64_t size_bytes) { nodes_[index].size_bytes = size_bytes; }
  void reserve(size_t nodes, size_t name_bytes);

 private:
  std::vector<Node> nodes_;
  std::string names_;
};

// What build_tree() returns: the tree, the number of files and the number of
// folders (the root included, so an empty drive has 0 files and 1 folder).
struct BuildResult {
  std::shared_ptr<const CatalogTree> tree;
  int64_t file_count = 0;
  int64_t folder_count = 1;
};

// Builds the tree of `folder`. The root node is named after the folder's
// last path component (the whole path text when that is empty). Never fails
// because of one entry: an unreadable or vanished subfolder appears as an
// empty folder node; a failing entry inside a subfolder is absent; failing
// root entries are logged (the first three one by one, then a count); a root
// that cannot be listed is logged and gives an empty root. Symbolic links,
// sockets, pipes and devices are passed over. `depth` is 0 for callers.
BuildResult build_tree(const std::string& folder, bool include_hidden = false, int depth = 0);

// The number of visible entries of `folder` and the names of the first
// `sample_limit` of them in listing order. Throws std::system_error when the
// folder cannot be listed.
struct VisibleEntries {
  int64_t count = 0;
  std::vector<std::string> sample;
};
VisibleEntries visible_root_entries(const std::string& folder, bool include_hidden = false,
                                    size_t sample_limit = 8);

// The JSON form of a node: {"type","name","sizeBytes"[,"children"]} with
// keys in this order (folder: type, name, sizeBytes, children).
Json tree_to_json(const CatalogTree& tree);
// Reads the JSON form back (lenient: missing keys read as empty/0, unknown
// keys are dropped). Children keep their order and sizes are kept as stated.
std::shared_ptr<const CatalogTree> tree_from_json(const Json& root);

}  // namespace lumora
