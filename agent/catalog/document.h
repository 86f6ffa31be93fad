// The catalog document of one drive, its compressed form and its content
// fingerprint.
//
// A scan produces a CatalogDocument (typed, holding the compact tree); a
// document read back from the local store or a backup is a plain JSON
// object, possibly with further keys. Both forms have the same compact JSON
// text, the same compressed form and the same fingerprint.
//
// Two writers stay for that reason: the typed one serves everything a scan
// writes; the JSON-value overloads below serve only documents that arrive as
// JSON (legacy uncompressed catalog files, the fallback read of a stored file,
// backups). Those may carry keys, value types and number forms the typed
// document cannot hold, and their stored bytes and fingerprints must stay as
// they were written, so they are not converted to the typed form first.
//
// Compact JSON: no white space, keys in document order, non-ASCII written as
// itself, no trailing newline. Compressed form: that text as one gzip member,
// deflate level 6, no file name. The writers stream straight into the
// compressor and into SHA-256; the whole JSON text is never held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/base/gzip_stream.h"
#include "agent/catalog/json_stream.h"
#include "agent/catalog/tree.h"
#include "agent/catalog/volumes.h"
#include "agent/base/json.h"

namespace lumora {

struct CatalogDocument {
  std::string slug;
  std::string projectName;
  std::string volumeName;
  std::string volumePath;
  bool includeHidden = false;
  std::string updatedAt;
  std::string codec = "Unknown";
  DiskUsage drive;  // written as totalBytes, usedBytes, freeBytes, usedPercentage
  int64_t projectTotalBytes = 0;
  int64_t fileCount = 0;
  int64_t folderCount = 1;
  std::shared_ptr<const CatalogTree> tree;  // null writes an empty root "{}"
};

// The scan's document from its parts; projectTotalBytes is the root's size.
CatalogDocument make_catalog_document(std::string slug, std::string project_name,
                                      std::string volume_name, std::string volume_path,
                                      bool include_hidden, std::string updated_at,
                                      std::string codec, const DiskUsage& usage,
                                      const BuildResult& built);

// used / total x 100 rounded to two decimals (halves to even); 0 when total
// is 0.
double used_percentage(const DiskUsage& usage);

// The document as a JSON object (a full DOM: use for small trees, tests and
// backups, not for the scan's hot path).
Json catalog_document_to_json(const CatalogDocument& doc);

// Compact JSON text (mainly for tests and small documents).
std::string catalog_document_compact_json(const CatalogDocument& doc);
std::string catalog_document_compact_json(const Json& doc);
// Appends the compact JSON text to `out`, growing it once: the text is
// measured first, so a large catalog is never copied while `out` grows.
// `room_after` more bytes are reserved for what the caller writes next.
void append_catalog_document_compact_json(const CatalogDocument& doc, std::string& out,
                                          size_t room_after = 0);
void append_catalog_document_compact_json(const Json& doc, std::string& out,
                                          size_t room_after = 0);

// Writes the compact JSON text into `sink` as it is made.
void write_catalog_document_compact_json(const CatalogDocument& doc, ByteSink& sink);
void write_catalog_document_compact_json(const Json& doc, ByteSink& sink);

// The compressed form (gzip, level 6). For a Json value, invalid UTF-8 in
// strings is written as U+FFFD.
std::string compress_catalog_document(const CatalogDocument& doc);
std::string compress_catalog_document(const Json& doc);

// SHA-256 (lower-case hex) of the canonical JSON of slug, projectName,
// volumeName, volumePath, includeHidden, codec, projectTotalBytes,
// fileCount, folderCount and tree (keys sorted by code point at every level).
// updatedAt, drive and other keys do not count.
std::string catalog_content_fingerprint(const CatalogDocument& doc);
std::string catalog_content_fingerprint(const Json& doc);
// The fingerprint, and from the same pass the length in bytes of the
// document's compact text: the canonical text holds the same tree in
// another key order, so the two differ only outside the tree.
struct FingerprintAndSize {
  std::string fingerprint;
  uint64_t compact_text_bytes = 0;
};
FingerprintAndSize catalog_content_fingerprint_and_size(const CatalogDocument& doc);
// SHA-256 (lower-case hex) of a stored catalog's bytes as they are: tells
// whether a stored file changed without reading its text.
std::string stored_catalog_fingerprint(std::string_view compressed);
// The same for a stored catalog in an open file, read whole from its start
// (the file offset is left alone). Throws std::system_error when it does
// not read.
std::string stored_catalog_fingerprint(int fd);
// The canonical text itself (tests and diagnostics).
std::string catalog_fingerprint_text(const CatalogDocument& doc);
std::string catalog_fingerprint_text(const Json& doc);

}  // namespace lumora
