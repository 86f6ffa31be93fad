// The files of a stored catalog, read as a stream: a list of a drive's
// files without the tree ever built in memory (only the open folders are
// held).
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string_view>

namespace lumora {

struct CatalogFile {
  std::string_view path;  // "/A001/clip.mov", from the drive's top
  std::string_view name;
  int64_t size_bytes = 0;
};

// What a reader of the tree hears, in tree order. Folders below the top
// only (depth 1 for a folder at the top): folder_begin once its name is
// known (when its children begin, or when it closes without any),
// folder_end with its own sizeBytes when it closes.
class CatalogTreeEvents {
 public:
  virtual ~CatalogTreeEvents() = default;
  virtual void file(const CatalogFile& file) = 0;
  virtual void folder_begin(std::string_view path, int depth) { (void)path, (void)depth; }
  virtual void folder_end(int64_t size_bytes) { (void)size_bytes; }
  // A text or number member of the document outside the tree; a member of
  // its object "drive" as "drive.freeBytes".
  virtual void document_text(std::string_view key, const std::string& value) { (void)key, (void)value; }
  virtual void document_number(std::string_view key, int64_t value) { (void)key, (void)value; }
};

// Reads the JSON text of a catalog document (as for_each_catalog_file
// below) and tells `events` what it holds. Throws as for_each_catalog_file.
void read_catalog_tree(std::istream& text, CatalogTreeEvents& events);

// Reads the JSON text of a catalog document (an object whose "tree" member
// is the root node; a node has "type", "name", "sizeBytes" and, for
// folders, "children", a folder's name before its children as the agent
// writes them) and calls `visit` for every file, in tree order. A node
// whose type is not "file" is a folder. Throws std::runtime_error when the
// text does not read, and passes on what `visit` throws.
void for_each_catalog_file(std::istream& text, const std::function<void(const CatalogFile&)>& visit);

}  // namespace lumora
