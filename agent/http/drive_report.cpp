/*
 * Builds a drive's printed report from its record and catalog summary. The paper is checked first,
 * then the texts, facts and folder rows are gathered into one content value, and only then is the
 * PDF drawn, with drawing errors answered as 422. The record supplies names, address and scan
 * time; the summary supplies the totals and folders.
 */
#include "agent/http/drive_report.h"

#include "agent/base/text.h"
#include "agent/http/drive_labels.h"
#include "agent/qr/report_pdf.h"

namespace lumora::http {

namespace {

// "2027-01-04T22:50:01.123+00:00" -> "2027-01-04 22:50 UTC"; other text as it is.
std::string readable_time(const std::string& iso) {
  // The length test comes first because index 10 and the five characters from 11 are read next.
  // Seconds and fractions are dropped; a time with another offset stays unchanged, as labelling it
  // UTC would be false.
  if (iso.size() >= 16 && iso[10] == 'T' && iso.find("+00:00") != std::string::npos) {
    return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
  }
  return iso.empty() ? "Never" : iso;
}

std::string count_text(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Response drive_report_response(const DriveReportData& data, int depth, const std::optional<std::string>& paper,
                               const std::string& generated_at) {
  const std::string paper_name = ascii_lower(trim(paper.value_or("a4")));
  if (paper_name != "a4" && paper_name != "letter") return detail_response(400, "paper must be \"a4\" or \"letter\".");
  const Json& r = data.record;
  const CatalogSummary& s = data.summary;
  ReportContent c;
  c.title = text_field(r, "projectName");
  c.subtitle = text_field(r, "volumeName");
  c.address = trim(text_field(r, "publicUrl"));
  // The last scan falls back to the summary's update time when the record has none, and reads
  // "Never" when both are empty.
  c.facts = {
      {"Catalog ID", text_field(r, "slug")},
      {"Volume path", text_field(r, "volumePath")},
      {"Last scan", readable_time(text_field(r, "lastScanAt").empty() ? s.updated_at : text_field(r, "lastScanAt"))},
      {"Catalogued", count_text(s.file_count, "file", "files") + " in " + count_text(s.folder_count, "folder", "folders") +
                         ", " + format_bytes(s.total_bytes)},
  };
  // The line needs all three figures; if one is absent, the whole line is left out.
  if (s.volume_total_bytes && s.volume_used_bytes && s.volume_free_bytes) {
    c.facts.push_back({"Volume", format_bytes(*s.volume_used_bytes) + " used of " + format_bytes(*s.volume_total_bytes) +
                                     ", " + format_bytes(*s.volume_free_bytes) + " free"});
  }
  if (!s.codec.empty()) c.facts.push_back({"Codec", s.codec});
  c.table_title = "Folders, " + std::to_string(depth) + (depth == 1 ? " level" : " levels") + " down";
  c.name_heading = "Folder";
  c.size_heading = "Size";
  c.count_heading = "Files";
  for (const FolderSummaryRow& f : s.folders) {
    // Only the last path segment is printed, with the depth counted from 0: "A/B/C" at depth 3
    // becomes "C" with 2.
    const size_t slash = f.path.rfind('/');
    c.rows.push_back({slash == std::string::npos ? f.path : f.path.substr(slash + 1), f.depth - 1,
                      format_bytes(f.size_bytes), std::to_string(f.file_count)});
  }
  if (s.folders.empty()) c.after_table = "No folders.";
  // Replaces "No folders." when rows were left out; 3 of them give "... and 3 more folders not
  // listed."
  if (s.folders_left_out > 0) c.after_table = "... and " + count_text(s.folders_left_out, "more folder", "more folders") + " not listed.";
  c.generated = "Generated " + readable_time(generated_at);
  Response res;
  try {
    // Unlike a label, a report does not need a public address: the slug takes its place.
    if (c.address.empty()) c.address = text_field(r, "slug");
    res.body = report_pdf(c, paper_name == "letter" ? ReportPaper::Letter : ReportPaper::A4);
  } catch (const std::exception& e) {
    return detail_response(422, e.what());
  }
  res.content_type = "application/pdf";
  res.set_header("Content-Disposition", content_disposition("inline", {c.title, c.subtitle, "report", paper_name}, ".pdf"));
  return res;
}

}  // namespace lumora::http
