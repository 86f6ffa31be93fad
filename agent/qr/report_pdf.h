// A printed report of a few pages, drawn with cairo as PDF with real text
// (pdftotext reads it): a heading with a QR code of an address, a list of
// facts, and one table that runs over as many pages as it needs, each page
// numbered ("Page 2 of 5") with the time it was made. Nothing here knows
// what a drive is.
#pragma once

#include <string>
#include <vector>

namespace lumora {

struct ReportFact {
  std::string label;
  std::string value;
};

struct ReportRow {
  std::string name;  // cut with an ellipsis when too long for its column
  int indent = 0;    // levels, 4 mm each
  std::string size;
  std::string count;
};

struct ReportContent {
  std::string title;
  std::string subtitle;
  std::string address;  // encoded in the QR code and printed beside it
  std::vector<ReportFact> facts;
  std::string table_title;
  std::string name_heading, size_heading, count_heading;
  std::vector<ReportRow> rows;
  std::string after_table;  // a line under the table (what was left out); may be empty
  std::string generated;    // in every page's footer
};

enum class ReportPaper { A4, Letter };

// The report as a PDF. Memory and time grow with the rows given, nothing
// else. Throws std::runtime_error as qr_png does.
std::string report_pdf(const ReportContent& content, ReportPaper paper);

}  // namespace lumora
