/*
 * Appends lists of files as CSV text to a string the caller owns. Header and data rows both go
 * through append_row, so they keep the same columns in the same order, and that helper passes each
 * text on to append_csv_field for quoting. A caller writes the header once, then fills a
 * FileCsvRow and appends it for each file.
 */
#include "agent/catalog/file_csv.h"

namespace lumora {

namespace {

// A null `clip` makes the header row: the clip columns then take their own names from
// kClipCsvColumns instead of a file's texts.
void append_row(std::string& out, std::initializer_list<std::string_view> head,
                const std::array<std::string, kClipCsvColumnCount>* clip, std::string_view copies,
                std::string_view verification) {
  bool first = true;
  auto field = [&](std::string_view text) {
    if (!first) out += ',';
    first = false;
    append_csv_field(out, text);
  };
  for (std::string_view text : head) field(text);
  for (size_t i = 0; i < kClipCsvColumnCount; ++i) field(clip ? std::string_view((*clip)[i]) : kClipCsvColumns[i]);
  field(copies);
  field(verification);
  out += "\r\n";
}

}  // namespace

void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // The extra quotation mark goes before the one in the text, so a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_file_csv_header(std::string& out) {
  append_row(out, {"driveSlug", "projectName", "volumeName", "path", "name", "kind", "sizeBytes"}, nullptr, "copies",
             "verification");
}

void append_file_csv_row(std::string& out, const FileCsvRow& row) {
  const std::string size = std::to_string(row.size_bytes);
  append_row(out, {row.slug, row.project, row.volume, row.path, row.name, row.kind, size}, &row.clip, row.copies,
             row.verification);
}

// Leaves clip, copies and verification as they were, so a row reused for the next match keeps the
// old ones until the caller replaces them.
void set_file_csv_match(FileCsvRow& row, const SearchHit& hit, std::string_view project, std::string_view volume) {
  row.slug = hit.slug;
  row.project = project;
  row.volume = volume;
  row.path = hit.path;
  row.name = hit.name;
  row.kind = entry_kind_name(hit.kind);
  row.size_bytes = hit.size_bytes;
}

}  // namespace lumora
