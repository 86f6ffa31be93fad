// Copies of files across the drives of one owner (or one project).
//
// A file of at least `min_size` bytes has a copy on another drive when that
// drive holds a file of the same name and size and, when both have a
// content hash, the same hash. CopyFinder takes the files of several drives
// (from the catalog index or the stored catalogs), groups them once, and
// then answers per file how many other drives hold a copy and where, and
// per drive how many of its files (and bytes) exist on that drive only.
//
// Names and hashes are kept as 64-bit digests, not as text, so a file costs
// 42 bytes whatever its name (200 MiB for 5M files); two different names of
// the same size share a digest with a chance near 1e-6 for 5M files.
//
// Plain logic, no I/O. Not thread-safe: one thread adds, then any number of
// threads read after finish().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/json.h"

namespace lumora {

class CatalogIndex;

inline constexpr int64_t kDefaultCopyMinBytes = 1 << 20;

struct DriveCopyTotals {
  int64_t files = 0;  // files of at least the minimum size
  int64_t bytes = 0;
  int64_t single_copy_files = 0;  // ... of which no other drive holds a copy
  int64_t single_copy_bytes = 0;
};

class CopyFinder {
 public:
  explicit CopyFinder(int64_t min_size = kDefaultCopyMinBytes) : min_size_(min_size) {}

  // A drive taking part; returns its number for add_file().
  uint32_t add_drive(std::string slug);
  const std::string& slug(uint32_t drive) const { return slugs_[drive]; }
  size_t drive_count() const { return slugs_.size(); }

  // A file of `drive` (smaller files are passed over). `content_hash` is
  // empty when not known; `ref` identifies the file for the caller (an
  // index row, a position in a list).
  void add_file(uint32_t drive, std::string_view name, int64_t size_bytes, std::string_view content_hash,
                int64_t ref);
  // Groups the files; once, after the last add_file().
  void finish();

  // Per drive, by number.
  const std::vector<DriveCopyTotals>& totals() const { return totals_; }

  struct Copy {
    uint32_t drive = 0;
    int64_t ref = 0;
  };
  struct FileCopies {
    int64_t ref = 0;
    int64_t size_bytes = 0;
    int copy_count = 0;        // other drives holding a copy
    std::vector<Copy> copies;  // every copy, by drive number, then as added
  };
  struct Page {
    std::vector<FileCopies> files;  // in the order added
    size_t total = 0;
  };
  // The files of `drive` with their copies; only those on no other drive
  // when `only_single`.
  Page files_of(uint32_t drive, bool only_single, size_t offset, size_t limit) const;

 private:
  struct Item {
    int64_t size;
    uint64_t name;     // digest of the name
    uint64_t content;  // digest of the content hash, 0 when not known
    int64_t ref;
    uint32_t drive;
    uint32_t seq;  // order of adding
  };
  static bool compatible(const Item& a, const Item& b) {
    return a.drive != b.drive && (a.content == 0 || b.content == 0 || a.content == b.content);
  }
  // The run of items sharing the name and size of items_[at].
  std::pair<size_t, size_t> run_of(size_t at) const;

  int64_t min_size_;
  std::vector<std::string> slugs_;
  std::vector<Item> items_;           // sorted by size and name after finish()
  std::vector<uint16_t> copy_count_;  // per item, after finish()
  std::vector<DriveCopyTotals> totals_;
  bool finished_ = false;
};

// The copies among the indexed catalogs of `slugs` (the drives of one owner
// or one project, in that order: drive numbers follow it); a slug not in
// the index takes part with no files. Throws CatalogIndexError when the
// index fails.
CopyFinder find_copies_in_index(CatalogIndex& index, const std::vector<std::string>& slugs,
                                int64_t min_size = kDefaultCopyMinBytes);

// {"drives": [{"slug","files","bytes","singleCopyFiles","singleCopyBytes"}]}
Json copies_summary_json(const CopyFinder& finder);

// One page of a drive's files as the API answers it, paths read from the
// index: {"files": [{"path","sizeBytes","copyCount","copies": [{"slug",
// "path"}]}], "total"}.
Json copies_page_json(const CopyFinder& finder, CatalogIndex& index, uint32_t drive, bool only_single,
                      size_t offset, size_t limit);

}  // namespace lumora
