// Lists of files for spreadsheets (file_csv.h), streamed to the caller:
// a drive's files from its stored catalog, and every match of a search
// from the catalog index. Called on request threads; the text is made as
// it is sent (a counting pass first, for its length), so neither list is
// ever held whole.
#pragma once

#include <string>

#include "agent/catalog/catalog_summary.h"
#include "agent/catalog/text_stream.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_search.h"

namespace lumora {

// A list's text and the names its download is called by.
struct ExportText {
  TextStream text;
  std::string project;  // the drive's project name; empty for a search
  std::string volume;   // the drive's volume name; empty for a search
};

// Every file of the drive's stored catalog, in tree order, with the
// drive's current project and volume names. Throws AgentError for an
// unknown or foreign drive, CatalogLookupError 404 when no catalog is
// stored. The stored compressed bytes are held while the stream lives
// (about a tenth of the text), so a catalog replaced meanwhile does not
// change it.
ExportText drive_files_csv(CatalogAgent& agent, const std::string& slug, const OwnerScope& owner_scope);

// Every match of the search (request.limit does not apply), drive by drive
// in slug order, each in tree order. Throws as search_drive_catalogs does.
// Both passes read the index as it stands then: should a catalog be
// re-indexed between them, the second gives another length and the
// answer breaks off rather than end in a wrong list.
ExportText search_matches_csv(CatalogAgent& agent, const CatalogSearchRequest& request,
                              const OwnerScope& owner_scope);

// What a printed report of a drive shows: its record and the summary of
// its stored catalog with its folders down to `depth` (at most `max_rows`
// of them). Throws as drive_files_csv does.
struct DriveReportData {
  Json record;
  CatalogSummary summary;
};
DriveReportData drive_report_data(CatalogAgent& agent, const std::string& slug, const OwnerScope& owner_scope,
                                  int depth, size_t max_rows);

}  // namespace lumora
