// Lists of files as CSV for spreadsheets (RFC 4180): UTF-8, a header row,
// CRLF after every row, fields quoted when they hold a comma, a quotation
// mark or a line break (quotation marks doubled inside).
//
// One row per file: the drive, the file, then the clip metadata columns and
// the copy columns, empty where nothing is known. Whoever knows more of a
// file fills the row's texts; the columns stay the same.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "agent/catalog/catalog_index.h"

namespace lumora {

// The clip metadata columns, in order, as the header names them.
inline constexpr std::string_view kClipCsvColumns[] = {
    "mediaKind",      "container",     "videoCodec",      "width",         "height",
    "frameRate",      "frameRateExact", "durationSeconds", "durationFrames", "startTimecode",
    "reel",           "camera",        "clipNumber",      "audioCodec",    "audioChannels",
    "audioSampleRate", "audioBitDepth", "probeError"};
inline constexpr size_t kClipCsvColumnCount = std::size(kClipCsvColumns);

struct FileCsvRow {
  std::string_view slug;
  std::string_view project;
  std::string_view volume;
  std::string_view path;  // "/A001/clip.mov", from the drive's top
  std::string_view name;
  std::string_view kind;  // "file" or "folder"
  int64_t size_bytes = 0;
  // The texts of kClipCsvColumns, in that order; empty where not known.
  std::array<std::string, kClipCsvColumnCount> clip{};
  std::string copies;        // how many verified copies exist; empty where not known
  std::string verification;  // the copies' verification state; empty where not known
};

// The media type of these lists.
inline constexpr const char* kCsvContentType = "text/csv; charset=utf-8; header=present";

// Appends one field as RFC 4180 writes it (no separator).
void append_csv_field(std::string& out, std::string_view field);
// Appends the header row: driveSlug, projectName, volumeName, path, name,
// kind, sizeBytes, the clip columns, copies, verification.
void append_file_csv_header(std::string& out);
// Appends the row of one file.
void append_file_csv_row(std::string& out, const FileCsvRow& row);

// Points the drive and file fields of `row` at a search's match and its
// drive's names (which must outlive the row's use).
void set_file_csv_match(FileCsvRow& row, const SearchHit& hit, std::string_view project, std::string_view volume);

}  // namespace lumora
