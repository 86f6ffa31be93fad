// The local catalog store: one compressed catalog per drive in the catalogs
// folder of the state directory (Settings::catalog_dir()).
//
//   <slug>.json.gz  the compressed form (current)
//   <slug>.json     uncompressed JSON (legacy: read, converted, removed)
//   <slug>.<kind>.json.gz
//                   a document of the drive kept beside its catalog (kind
//                   one of kDriveDocumentKinds, e.g. "clips"): no catalog of
//                   its own, it is deleted with the drive's catalog and kept
//                   while the drive is registered
//
// Writes go through write_file_atomic(): a reader sees the old or the new
// file, never a torn one, and two concurrent writers of one slug each write
// their own temporary file; the last rename wins. The store takes no lock.
// A slug that could name a path outside the folder (empty, ".", "..", or
// containing "/" or NUL) is refused: reads give nothing, writes throw
// std::invalid_argument, deletes do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/catalog/document.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"

namespace lumora {

bool is_safe_catalog_slug(std::string_view slug);

// The kinds of document a drive keeps beside its catalog.
inline constexpr std::string_view kDriveDocumentKinds[] = {"clips", "verification"};
// "<catalog_dir>/<slug>.<kind>.json.gz".
std::string drive_document_path(const std::string& catalog_dir, const std::string& slug,
                                std::string_view kind);

// What a file name in the catalogs folder is.
struct CatalogFileName {
  enum class Kind { Compressed, Legacy, Document } kind;
  std::string slug;
  std::string document;  // the document kind, for Document
};
// nullopt for a name that is none of the store's files.
std::optional<CatalogFileName> classify_catalog_file_name(std::string_view name);

std::string local_catalog_gzip_path(const std::string& catalog_dir, const std::string& slug);
std::string local_catalog_json_path(const std::string& catalog_dir, const std::string& slug);
// Either file exists.
bool local_catalog_exists(const std::string& catalog_dir, const std::string& slug);

// The stored document when it is a JSON object. The compressed file wins
// when it exists and reads (even when it holds no object); a corrupt one is
// logged and the legacy file tried. Never throws.
std::optional<Json> read_local_catalog_payload(const std::string& catalog_dir,
                                               const std::string& slug);
// The stored compressed bytes as they are (for republishing without
// re-serialising); nullopt when there is no readable <slug>.json.gz.
std::optional<std::string> read_local_catalog_compressed(const std::string& catalog_dir,
                                                         const std::string& slug);
// The stored compressed catalog opened for reading, for readers that take
// it a piece at a time; empty when there is no <slug>.json.gz or it does
// not open (logged, as above).
OwnedFd open_local_catalog_compressed(const std::string& catalog_dir, const std::string& slug);

// The "fileCount" of the stored compressed catalog, read from the start of
// the document only (it precedes the tree), so a catalog of any size costs a
// few kilobytes of inflating. nullopt when there is no readable
// <slug>.json.gz or its start holds no such count. Never throws.
std::optional<int64_t> read_local_catalog_file_count(const std::string& catalog_dir,
                                                     const std::string& slug);

// Writes <slug>.json.gz (atomically) and removes a legacy <slug>.json
// (failure to remove is only logged). Throws std::system_error when the file
// cannot be written; the previous file is then unchanged.
void write_local_catalog_payload(const std::string& catalog_dir, const std::string& slug,
                                 const CatalogDocument& doc);
void write_local_catalog_payload(const std::string& catalog_dir, const std::string& slug,
                                 const Json& doc);
// Same with the compressed form already made (compress_catalog_document()).
void write_local_catalog_compressed(const std::string& catalog_dir, const std::string& slug,
                                    std::string_view compressed);

// The compressed catalog written beside <slug>.json.gz, not yet in place:
// a scan puts it there with commit_local_catalog_payload() only while the
// drive is still registered. Throws like write_local_catalog_payload().
StagedFile stage_local_catalog_payload(const std::string& catalog_dir, const std::string& slug,
                                       const CatalogDocument& doc);
// Same with the compressed form already made (compress_catalog_document()).
StagedFile stage_local_catalog_compressed(const std::string& catalog_dir, const std::string& slug,
                                          std::string_view compressed);
// Renames a staged catalog into place and removes a legacy <slug>.json.
void commit_local_catalog_payload(const std::string& catalog_dir, const std::string& slug,
                                  StagedFile& staged);

// Deletes both files and the drive's documents; never throws (failures are
// logged).
void delete_local_catalog_payload(const std::string& catalog_dir, const std::string& slug);

// {"catalogCount","fileCount","compressedFileCount","legacyFileCount",
//  "totalBytes","totalFormatted","documentFileCount"}: catalogs are counted
// by slug and file; the drive documents beside them count in totalBytes and
// documentFileCount only. Never throws.
Json local_catalog_storage_stats(const std::string& catalog_dir);

// Removes the catalog files (and drive documents) whose slug `is_registered` denies and the
// temporary files left by writers that no longer run, logging each; returns
// the removed paths. Never throws.
std::vector<std::string> remove_unregistered_local_catalog_files(
    const std::string& catalog_dir, const std::function<bool(const std::string& slug)>& is_registered);

// The slugs that have a <slug>.json.gz, sorted. Never throws.
std::vector<std::string> stored_catalog_slugs(const std::string& catalog_dir);

// Converts every legacy <slug>.json without a <slug>.json.gz into the
// compressed form and removes it. Returns the number converted; failures are
// logged per file and leave that file in place. Never throws.
// `before_place`, when given, is called with the slug and the compressed
// bytes just before each converted file goes into place.
int migrate_legacy_local_catalog_files(
    const std::string& catalog_dir,
    const std::function<void(const std::string& slug, std::string_view compressed)>& before_place = {});

}  // namespace lumora
