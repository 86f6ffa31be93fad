// Completeness of managed folders without hashing: what the newest state of
// a history lists against what a walk of the drive found.
//
// Plain functions over a finished CatalogTree and a History; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/catalog/tree.h"
#include "agent/mhl/manifest.h"

namespace lumora::mhl {

// The folders of `tree` (paths relative to its root, "" for the root) that
// hold an "ascmhl" folder, in tree order.
std::vector<std::string> find_managed_folders(const CatalogTree& tree);

struct TreeFile {
  std::string path;  // relative to the folder asked for
  int64_t size = 0;
};
// Every file below folder `folder_path` of `tree`, paths relative to it;
// empty when the tree has no such folder.
std::vector<TreeFile> files_under(const CatalogTree& tree, std::string_view folder_path);
// Whether `path` (relative to a managed folder) belongs to its own record:
// not inside its "ascmhl" folder, not inside one of the `nested` managed
// folders, and not matched by an ignore pattern (shell patterns, matched
// against each component; a pattern ending in "/" matches folders only, one
// holding "/" matches the whole path).
bool is_own_file(std::string_view path, const std::vector<std::string>& nested,
                 const std::vector<std::string>& ignore_patterns);

// The files below the history's folder in `tree` that belong to its own
// record (see is_own_file; nested managed folders as for
// check_completeness), in tree order.
std::vector<TreeFile> own_files(const CatalogTree& tree, const History& history);

struct SizeMismatch {
  std::string path;
  int64_t expected = 0;
  int64_t found = 0;
};

struct Completeness {
  int64_t listed = 0;                      // files the newest state holds
  int64_t unchecked = 0;                   // listed but invisible to the walk (hidden or ignored names)
  std::vector<std::string> missing;        // listed, not on the drive
  std::vector<SizeMismatch> size_mismatch; // listed, of another size
  std::vector<std::string> unlisted;       // on the drive, listed by no generation
  bool all_present() const { return missing.empty() && size_mismatch.empty(); }
};

// Compares `history` with the walked `tree` (built with `include_hidden`);
// paths compare in Unicode normal form C.
// Nested managed folders are the folders below the history's that hold an
// "ascmhl" folder of their own, and those its generations reference; their
// files are theirs. Paths in the result are relative to the managed folder,
// in path order.
Completeness check_completeness(const CatalogTree& tree, const History& history, bool include_hidden);

}  // namespace lumora::mhl
