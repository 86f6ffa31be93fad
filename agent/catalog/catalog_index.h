// The catalog index: every stored catalog's files and folders in one SQLite
// database, for name search and folder browsing without reading the
// catalogs or the drives.
//
// The index is a cache of the local store: it can always be rebuilt from
// the stored catalogs, so a file that is missing, unreadable or of another
// layout is replaced by an empty one when opened for writing.
//
// Layout: `catalogs` holds one row per indexed catalog: its slug, the
// fingerprint of the stored bytes, its id range and root, and the number n
// of its tables. "entries_<n>" holds one row per folder and file of the
// catalog (id, parent id, kind, size, name, and for folders the files and
// folders below them), with consecutive ids given in tree order (pre-order,
// children in catalog order). Its names sit in an FTS5 table with the
// trigram tokenizer ("names_<n>"), so any substring of three or more
// characters is found case-insensitively. A catalog's rows are replaced or
// dropped with its tables instead of row by row.
//
// One connection writes (the indexer's thread); queries take a connection
// of their own from a small pool, so they run beside a long write and see
// the last committed state (WAL).
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.h"

struct sqlite3;

namespace lumora {

// Thrown when the database cannot be used (open, query or write failed).
// `corrupt` tells that the file itself is damaged (rebuild it).
class CatalogIndexError : public std::runtime_error {
 public:
  CatalogIndexError(const std::string& what, bool corrupt)
      : std::runtime_error(what), corrupt_(corrupt) {}
  bool corrupt() const { return corrupt_; }

 private:
  bool corrupt_;
};

// Thrown when indexing is cancelled (the index is left as it was).
class CatalogIndexCancelled : public std::runtime_error {
 public:
  CatalogIndexCancelled() : std::runtime_error("indexing cancelled") {}
};

// "catalog_index.sqlite3" in the state directory.
std::string catalog_index_path(const std::string& state_dir);

enum class EntryKind { Folder, File };
std::string_view entry_kind_name(EntryKind kind);  // "folder" / "file"
std::optional<EntryKind> parse_entry_kind(std::string_view text);

struct IndexedCatalog {
  std::string slug;
  std::string fingerprint;  // SHA-256 (hex) of the stored compressed bytes
  std::string project_name;
  std::string volume_name;
  std::string volume_path;
  int64_t entry_count = 0;
  std::string indexed_at;
};

struct SearchOptions {
  std::string text;
  size_t limit = 50;
  // Only these catalogs; nullopt: every catalog.
  std::optional<std::set<std::string>> slugs;
  std::optional<EntryKind> kind;
};

struct SearchHit {
  std::string slug;
  std::string path;  // "/A/B/clip.mov"
  std::string name;
  EntryKind kind = EntryKind::File;
  int64_t size_bytes = 0;
};

struct SearchResult {
  std::vector<SearchHit> hits;  // by relevance, then slug and path
  size_t total = 0;             // matches found, at most kSearchMatchCap
  bool capped = false;          // more matches exist than were counted
};

// A hit as the search answers carry it: {slug, projectName, volumeName,
// volumePath, isMounted, path, name, kind, sizeBytes}.
Json search_hit_json(const SearchHit& hit, const std::string& project_name,
                     const std::string& volume_name, const std::string& volume_path, bool mounted);

// `text` without the characters that names separate their parts with
// ("_", "-", ".", " "): searches ignore them, so "A001C003" finds
// "A001_C003" and "A001-C003", and "A001 C003" finds both.
std::string without_name_separators(std::string_view text);

// Matches counted (and ranked) per search at most.
inline constexpr size_t kSearchMatchCap = 1000;
// Queries shorter than this (in characters) match name prefixes only.
inline constexpr size_t kSearchSubstringMinChars = 3;

enum class FolderSort { Catalog, Name, Size };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::File;
  int64_t size_bytes = 0;
  int64_t file_count = 0;    // folders: files below
  int64_t folder_count = 0;  // folders: folders below
};

struct FolderListing {
  std::string path;  // normalised: "/" or "/A/B"
  std::string name;
  int64_t size_bytes = 0;
  int64_t file_count = 0;
  int64_t folder_count = 0;
  int64_t child_count = 0;
  std::vector<FolderEntry> children;  // the requested page
};

enum class FolderLookup { Found, NoCatalog, NoSuchPath, NotAFolder };

// The components of a path inside a drive ("/A/B", "A/B/", "/" ...); empty
// components are dropped. nullopt for "." or ".." components.
std::optional<std::vector<std::string>> split_drive_path(std::string_view path);

class CatalogIndex {
 public:
  enum class Mode { ReadWrite, ReadOnly };
  // ReadWrite creates the file (mode 0600) and rebuilds it empty when it is
  // corrupt or of another layout; ReadOnly throws CatalogIndexError instead.
  CatalogIndex(std::string path, Mode mode);
  ~CatalogIndex();
  CatalogIndex(const CatalogIndex&) = delete;
  CatalogIndex& operator=(const CatalogIndex&) = delete;

  const std::string& path() const { return path_; }
  // True when opening found no usable index and started an empty one.
  bool rebuilt() const { return rebuilt_; }

  std::vector<IndexedCatalog> catalogs();
  std::optional<IndexedCatalog> catalog(const std::string& slug);

  // Replaces the rows of `slug` with the catalog in `compressed` (the stored
  // gzip of one JSON document) in one transaction, read as a stream. Throws
  // std::runtime_error for a document that does not read (the index is then
  // unchanged), CatalogIndexCancelled when `cancel` becomes true, and
  // CatalogIndexError when the database fails. Returns the rows written.
  int64_t replace_catalog(const std::string& slug, std::string_view compressed,
                          const std::string& fingerprint,
                          const std::atomic<bool>* cancel = nullptr);
  // The same, with the gzip read from an open file (from its current offset)
  // as indexing goes; a read error is thrown as std::system_error.
  int64_t replace_catalog(const std::string& slug, int compressed_fd, const std::string& fingerprint,
                          const std::atomic<bool>* cancel = nullptr);
  // Drops the rows of `slug` (nothing when not indexed).
  void remove_catalog(const std::string& slug);
  // Gives back the page caches of the writer and of the idle readers (their
  // next use reads the pages again). Call it on the writer's thread.
  void release_memory();

  // Calls `each` with the row id, size and name of every file of `slug` of
  // at least `min_size` bytes, in tree order. False when `slug` is not
  // indexed.
  bool files_at_least(const std::string& slug, int64_t min_size,
                      const std::function<void(int64_t id, int64_t size, std::string_view name)>& each);
  // The path ("/A/clip.mov") of the row `id` of `slug`; nullopt when there
  // is no such row.
  std::optional<std::string> entry_path(const std::string& slug, int64_t id);

  SearchResult search(const SearchOptions& options);
  // Every match of the search, neither capped nor limited: catalog by
  // catalog in slug order, each in tree order, all from one committed
  // state. What `visit` throws is passed on.
  void for_each_match(const SearchOptions& options, const std::function<void(const SearchHit&)>& visit);
  FolderLookup folder(const std::string& slug, std::string_view path, FolderSort sort,
                      size_t offset, size_t limit, FolderListing& out);

 private:
  class Reader;
  void open_writer();
  void create_schema();
  void drop_tables(int64_t tables);
  int64_t replace_catalog_text(const std::string& slug, std::istream& text, const std::string& fingerprint,
                               const std::atomic<bool>* cancel);
  std::unique_ptr<Reader> take_reader();
  void give_back(std::unique_ptr<Reader> reader);

  std::string path_;
  Mode mode_;
  bool rebuilt_ = false;
  sqlite3* db_ = nullptr;  // the writer (ReadWrite only)
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Reader>> pool_;  // guarded by pool_mu_
};

}  // namespace lumora
