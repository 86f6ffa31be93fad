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

// Reads the JSON text of a catalog document (an object whose "tree" member
// is the root node; a node has "type", "name", "sizeBytes" and, for
// folders, "children", a folder's name before its children as the agent
// writes them) and calls `visit` for every file, in tree order. A node
// whose type is not "file" is a folder. Throws std::runtime_error when the
// text does not read, and passes on what `visit` throws.
void for_each_catalog_file(std::istream& text, const std::function<void(const CatalogFile&)>& visit);

}  // namespace lumora
