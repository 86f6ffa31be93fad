/*
 * Turns drive records into QR data URLs and label downloads. The paper is settled first, since the
 * same lower-cased name picks the layout and ends the file name; the trimmed publicUrl must then
 * be non-empty before anything is drawn. Drawing errors arrive as exceptions and become a 422, or
 * a warning where only the data URL is lost. File names are built twice, in ASCII and in full, for
 * one header. The only state kept between calls is the cache of data URLs, guarded by its own
 * mutex.
 */
#include "agent/http/drive_labels.h"

#include <cctype>
#include <map>
#include <string_view>
#include <mutex>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/cloud/broker_http.h"
#include "agent/cloud/http_client.h"
#include "agent/qr/qr_label.h"

namespace lumora::http {

namespace {

// Drive lists are asked for often and addresses rarely change: the data
// URLs of recent addresses are kept.
std::string qr_data_url(const std::string& address) {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  constexpr size_t kKept = 512;
  {
    // The lock is released before drawing, so one new address does not hold up the others. Two
    // threads may then draw the same address at once; emplace keeps the first entry and each
    // thread returns its own string.
    std::lock_guard<std::mutex> hold(mu);
    if (auto it = made.find(address); it != made.end()) return it->second;
  }
  std::string url = "data:image/png;base64," + base64_encode(qr_png(address));
  std::lock_guard<std::mutex> hold(mu);
  // A full map is emptied, not trimmed: the 513th distinct address finds 512 entries, clears them
  // and is stored alone. This bounds the memory at the cost of drawing some codes again.
  if (made.size() >= kKept) made.clear();
  made.emplace(address, url);
  return url;
}

// "62mm" or "a4" (any case, trimmed); nullopt for another paper.
std::optional<LabelPaper> parse_paper(const std::optional<std::string>& paper, std::string& name) {
  // The name is set even when the paper is refused. An absent paper counts as "62mm", while an
  // empty one is refused.
  name = ascii_lower(trim(paper.value_or("62mm")));
  if (name == "62mm") return LabelPaper::Roll62;
  if (name == "a4") return LabelPaper::A4;
  return std::nullopt;
}

Response bad_paper() { return detail_response(400, "paper must be \"62mm\" or \"a4\"."); }

LabelText label_text_of(const Json& drive, const std::string& address) {
  return LabelText{address, text_field(drive, "projectName"), text_field(drive, "volumeName"),
                   short_address(address)};
}

// Takes an unsigned char so that UTF-8 bytes from 0x80 up are not seen as negative, and so below
// 0x20; they are kept.
bool refused_in_file_name(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == ' ' || c == '%' || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) !=
                                                             std::string_view::npos;
}

bool kept_in_ascii_name(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

std::string download_file_name(const std::vector<std::string>& parts, const std::string& extension, bool ascii) {
  std::string name;
  for (const std::string& part : parts) {
    std::string cleaned;
    bool dash = false;
    for (unsigned char c : part) {
      const bool keep = ascii ? kept_in_ascii_name(c) : !refused_in_file_name(c);
      if (keep) {
        // A refused run only sets the flag, and the dash is written once a kept character follows.
        // In ASCII, "Café A" gives "Caf-A", because the two bytes of "é" and the space form one
        // run; the full form gives "Café-A".
        if (dash && !cleaned.empty()) cleaned += '-';
        dash = false;
        cleaned += static_cast<char>(c);
      } else {
        dash = true;
      }
    }
    while (!cleaned.empty() && (cleaned.back() == '-' || cleaned.back() == '.')) cleaned.pop_back();
    while (!cleaned.empty() && (cleaned.front() == '-' || cleaned.front() == '.')) cleaned.erase(0, 1);
    cleaned = utf8_prefix(cleaned, 80);
    if (cleaned.empty()) continue;
    name += (name.empty() ? "" : "-") + cleaned;
  }
  // Reached when no part kept a character; the name would otherwise be the bare extension.
  if (name.empty()) name = "drive";
  return name + extension;
}

std::string content_disposition(const std::string& disposition, const std::vector<std::string>& parts,
                                const std::string& extension) {
  const std::string ascii = download_file_name(parts, extension, true);
  const std::string full = download_file_name(parts, extension, false);
  // The parts can go between the quotes unescaped, as the ASCII form keeps neither quotes nor
  // backslashes.
  std::string value = disposition + "; filename=\"" + ascii + "\"";
  if (full != ascii) value += "; filename*=UTF-8''" + percent_encode_path(full);  // no "/" in it
  return value;
}

std::string short_address(const std::string& url) {
  size_t scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

Json with_qr_data_url(Json drive) {
  if (!drive.is_object()) return drive;
  std::string address = trim(text_field(drive, "publicUrl"));
  if (address.empty()) return drive;
  try {
    // A failure here leaves the record without the extra field, so one bad address does not spoil
    // a whole drive list.
    drive["qrDataUrl"] = qr_data_url(address);
  } catch (const std::exception& e) {
    log_warning(strfmt("No QR code for %s: %s", address.c_str(), e.what()));
  }
  return drive;
}

Response drive_label_response(const Json& drive, const std::string& format, const std::optional<std::string>& paper) {
  std::string paper_name;
  const std::optional<LabelPaper> sheet = parse_paper(paper, paper_name);
  if (!sheet) return bad_paper();
  std::string address = trim(text_field(drive, "publicUrl"));
  if (address.empty()) return detail_response(409, "This drive has no public address yet.");
  const LabelText text = label_text_of(drive, address);
  // Anything but "pdf" is drawn as PNG, yet the format text itself becomes the file extension, so
  // callers must pass "png" or "pdf".
  const bool pdf = format == "pdf";
  Response res;
  try {
    res.body = pdf ? label_pdf(text, *sheet) : label_png(text, *sheet);
  } catch (const std::exception& e) {
    return detail_response(422, e.what());
  }
  res.content_type = pdf ? "application/pdf" : "image/png";
  res.set_header("Content-Disposition",
                 content_disposition("inline",
                                     {text_field(drive, "projectName"), text_field(drive, "volumeName"),
                                      "label", paper_name},
                                     "." + format));
  return res;
}

Response drives_label_sheet_response(const std::vector<Json>& drives, const std::optional<std::string>& paper) {
  std::string paper_name;
  const std::optional<LabelPaper> sheet = parse_paper(paper, paper_name);
  if (!sheet) return bad_paper();
  std::vector<LabelText> labels;
  std::string project;
  bool one_project = true;
  for (const Json& drive : drives) {
    std::string address = trim(text_field(drive, "publicUrl"));
    // The first drive without an address ends the request before any drawing, so a sheet never
    // silently lacks a label.
    if (address.empty()) {
      return detail_response(409, "Drive " + text_field(drive, "slug") + " has no public address yet.");
    }
    labels.push_back(label_text_of(drive, address));
    // The first label sets the project that the later ones are compared with. Two "Northwind"
    // drives on A4 give "Northwind-labels-a4.pdf"; a mixed set gives "drive-labels-a4.pdf".
    if (labels.size() == 1) project = labels.back().title;
    one_project = one_project && labels.back().title == project;
  }
  Response res;
  try {
    res.body = labels_pdf(labels, *sheet);
  } catch (const std::exception& e) {
    return detail_response(422, e.what());
  }
  res.content_type = "application/pdf";
  res.set_header("Content-Disposition",
                 content_disposition("inline", {one_project ? project : "drive", "labels", paper_name}, ".pdf"));
  return res;
}

}  // namespace lumora::http
