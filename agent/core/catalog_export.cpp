/*
 * Turns stored catalogs and index matches into CSV streams, and a stored catalog into the data of
 * a drive report. Each entry point first narrows the drives to those the owner scope may see, then
 * fetches the catalog or the index, so these errors are thrown before any text is produced. The
 * CSV producers run later and more than once, and therefore own what they need through shared
 * pointers. Rows pass through a buffer that goes to the sink in pieces and must be finished at the
 * end.
 */
#include "agent/core/catalog_export.h"

#include <istream>
#include <map>
#include <memory>
#include <set>

#include "agent/base/text.h"
#include "agent/catalog/catalog_files.h"
#include "agent/catalog/file_csv.h"
#include "agent/base/gzip_stream.h"
#include "agent/catalog/local_store.h"
#include "agent/core/catalog_indexer.h"

namespace lumora {

namespace {

// Rows gather to about this size before they go to the sink.
constexpr size_t kFlushBytes = 64 << 10;

struct DriveNames {
  std::string project;
  std::string volume;
};

DriveNames names_of(const Json& record) { return {text_field(record, "projectName"), text_field(record, "volumeName")}; }

// The header, then rows handed to the sink some at a time.
class CsvRows {
 public:
  // The header is put in the buffer at once, so a list without rows still yields the header when
  // finished.
  explicit CsvRows(ByteSink& sink) : sink_(sink) { append_file_csv_header(out_); }
  void add(const FileCsvRow& row) {
    append_file_csv_row(out_, row);
    // Checked after the row is added, so a piece can exceed 65536 bytes by part of a row, and rows
    // are not split between pieces.
    if (out_.size() >= kFlushBytes) {
      sink_.write(out_.data(), out_.size());
      out_.clear();
    }
  }
  // Needed once after the last row: nothing else sends a remainder below the flush size. It does
  // not clear the buffer, so a second call would send that remainder again.
  void finish() { sink_.write(out_.data(), out_.size()); }

 private:
  ByteSink& sink_;
  std::string out_;
};

// The stored compressed catalog of a drive; CatalogLookupError 404 when
// there is none.
std::string stored_catalog(CatalogAgent& agent, const std::string& slug) {
  std::optional<std::string> gz = read_local_catalog_compressed(agent.settings().catalog_dir(), slug);
  if (!gz) throw CatalogLookupError(404, "No catalog is stored for this drive yet; scan it first.");
  return std::move(*gz);
}

}  // namespace

ExportText drive_files_csv(CatalogAgent& agent, const std::string& slug, const OwnerScope& owner_scope) {
  const Json record = agent.visible_drives(owner_scope, slug).front();
  const std::string stored_slug = text_field(record, "slug");
  // The bytes and names are fixed here and shared by the producer's copies, so the counting pass
  // and the sending pass work from the same data and give the same length.
  auto compressed = std::make_shared<const std::string>(stored_catalog(agent, stored_slug));
  auto names = std::make_shared<const DriveNames>(names_of(record));
  TextStream text = produced_stream([compressed, names, stored_slug](ByteSink& sink) {
    CsvRows rows(sink);
    FileCsvRow row;
    row.slug = stored_slug;
    row.project = names->project;
    row.volume = names->volume;
    row.kind = "file";
    // Made anew inside the producer, so each pass unpacks the catalog from its beginning.
    GzipTextBuffer text(*compressed);
    std::istream in(&text);
    for_each_catalog_file(in, [&](const CatalogFile& file) {
      row.path = file.path;
      row.name = file.name;
      row.size_bytes = file.size_bytes;
      rows.add(row);
    });
    rows.finish();
  });
  return {std::move(text), names->project, names->volume};
}

ExportText search_matches_csv(CatalogAgent& agent, const CatalogSearchRequest& request,
                              const OwnerScope& owner_scope) {
  auto drives = std::make_shared<std::map<std::string, DriveNames>>();
  SearchOptions options;
  options.text = request.text;
  options.kind = request.kind;
  // Creates the set even if no drive is visible, so the search gets an empty set of slugs rather
  // than none.
  options.slugs.emplace();
  if (request.drive) {
    const Json record = agent.visible_drives(owner_scope, *request.drive).front();
    drives->emplace(*request.drive, names_of(record));
  } else {
    for (const Json& record : agent.visible_drives(owner_scope)) {
      drives->emplace(text_field(record, "slug"), names_of(record));
    }
  }
  for (const auto& [slug, names] : *drives) options.slugs->insert(slug);
  // The producer captures this pointer, which keeps the index alive for as long as the stream may
  // run.
  std::shared_ptr<CatalogIndex> index = agent.catalog_indexer().index();
  if (!index) throw CatalogLookupError(503, "The catalog index is not available; see the agent's log.");
  TextStream text = produced_stream([index, drives, options](ByteSink& sink) {
    CsvRows rows(sink);
    FileCsvRow row;
    index->for_each_match(options, [&](const SearchHit& hit) {
      // at() throws for a slug it does not know. The filter was built from the keys of this same
      // map, so hits within the filter have their names here.
      const DriveNames& names = drives->at(hit.slug);
      set_file_csv_match(row, hit, names.project, names.volume);
      rows.add(row);
    });
    rows.finish();
  });
  return {std::move(text), "", ""};
}

DriveReportData drive_report_data(CatalogAgent& agent, const std::string& slug, const OwnerScope& owner_scope,
                                  int depth, size_t max_rows) {
  DriveReportData data;
  data.record = agent.visible_drives(owner_scope, slug).front();
  const std::string compressed = stored_catalog(agent, text_field(data.record, "slug"));
  GzipTextBuffer text(compressed);
  std::istream in(&text);
  // The summary is read in full before returning, unlike the CSV lists, so the compressed bytes
  // can go when the function ends.
  data.summary = read_catalog_summary(in, depth, max_rows);
  return data;
}

}  // namespace lumora
