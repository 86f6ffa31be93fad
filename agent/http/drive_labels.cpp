/*
 * Makes the QR code and printable label for a drive from its publicUrl. with_qr_data_url() adds
 * the code to a drive's JSON through a small in-process cache, while drive_label_response() draws
 * a label on each request and turns what can go wrong into HTTP statuses.
 */
#include "agent/http/drive_labels.h"

#include <map>
#include <mutex>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/cloud/broker_http.h"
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
    // The lock covers the lookup but not the drawing below, so a slow PNG does not hold up other
    // requests. Two threads may then draw the same address; emplace() keeps the first result and
    // both return equal text.
    std::lock_guard<std::mutex> hold(mu);
    if (auto it = made.find(address); it != made.end()) return it->second;
  }
  std::string url = "data:image/png;base64," + base64_encode(qr_png(address));
  std::lock_guard<std::mutex> hold(mu);
  // Bounds the memory: once 512 addresses are held, the next new one empties the map and starts
  // again at one entry.
  if (made.size() >= kKept) made.clear();
  made.emplace(address, url);
  return url;
}

}  // namespace

std::string short_address(const std::string& url) {
  size_t scheme = url.find("://");
  // The npos test is needed because npos + 3 wraps round to 2 and would cut the first two
  // characters off an address without a scheme.
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

Json with_qr_data_url(Json drive) {
  if (!drive.is_object()) return drive;
  std::string address = trim(text_field(drive, "publicUrl"));
  if (address.empty()) return drive;
  try {
    // The right-hand side is evaluated first, so a throw leaves no empty "qrDataUrl" key behind.
    // Catching it here keeps one bad address from failing the caller's whole answer.
    drive["qrDataUrl"] = qr_data_url(address);
  } catch (const std::exception& e) {
    log_warning(strfmt("No QR code for %s: %s", address.c_str(), e.what()));
  }
  return drive;
}

Response drive_label_response(const Json& drive, const std::string& format, const std::optional<std::string>& paper) {
  // A missing paper means the 62 mm roll; case and surrounding spaces are ignored, so " A4 " is
  // accepted.
  std::string paper_name = ascii_lower(trim(paper.value_or("62mm")));
  if (paper_name != "62mm" && paper_name != "a4") return detail_response(400, "paper must be \"62mm\" or \"a4\".");
  std::string address = trim(text_field(drive, "publicUrl"));
  if (address.empty()) return detail_response(409, "This drive has no public address yet.");
  const LabelText text{address, text_field(drive, "projectName"), text_field(drive, "volumeName"),
                       short_address(address)};
  const LabelPaper sheet = paper_name == "a4" ? LabelPaper::A4 : LabelPaper::Roll62;
  const bool pdf = format == "pdf";
  Response res;
  try {
    res.body = pdf ? label_pdf(text, sheet) : label_png(text, sheet);
  } catch (const std::exception& e) {
    // Replaces the half-built response, so a label that cannot be drawn is reported as 422 with
    // the reason.
    return detail_response(422, e.what());
  }
  res.content_type = pdf ? "application/pdf" : "image/png";
  res.set_header("Content-Disposition", "inline; filename=\"" + text_field(drive, "slug") + "-label." + format + "\"");
  return res;
}

}  // namespace lumora::http
