// A drive's QR code and printable labels, made by the agent itself: the
// PNG data URL the admin page shows, and the label endpoints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/http/http_types.h"

namespace lumora::http {

// `drive` with "qrDataUrl": a PNG data URL of the QR code of its publicUrl.
// Left without it when there is no address or no code could be made.
Json with_qr_data_url(Json drive);

// The address without its scheme, as printed on labels
// ("https://host/d/slug" -> "host/d/slug").
std::string short_address(const std::string& url);

// The printable label of `drive` (its QR code, project name, volume name
// and short address): `format` "png" or "pdf", `paper` "a4" for an A4 sheet
// of labels, else (or "62mm") one label of a 62 mm roll.
Response drive_label_response(const Json& drive, const std::string& format, const std::optional<std::string>& paper);

// Labels of several drives (records in the order wanted) in one PDF: nine
// to an A4 sheet, or one per page of the 62 mm roll. Refuses with 400 for
// another paper and 409 naming the first drive without a public address.
Response drives_label_sheet_response(const std::vector<Json>& drives, const std::optional<std::string>& paper);

// The most labels one sheet request lays out (ten A4 sheets).
inline constexpr size_t kMaxSheetLabels = 90;

// A download's file name from its parts ("Northwind", "Card A", "label",
// "62mm" + ".pdf" -> "Northwind-Card-A-label-62mm.pdf"): `ascii` keeps
// letters, digits, ".", "_" and "-" only (every other run becomes one "-"),
// else every character but controls, white space, "%" and the characters
// file systems refuse (/ \ : * ? " < > |) is kept. Empty parts are left out.
std::string download_file_name(const std::vector<std::string>& parts, const std::string& extension, bool ascii);

// A Content-Disposition value naming `file_name`: filename= with the ASCII
// form, and filename*=UTF-8'' with the full name percent-encoded when it
// differs (RFC 6266, RFC 5987).
std::string content_disposition(const std::string& disposition, const std::vector<std::string>& parts,
                                const std::string& extension);

}  // namespace lumora::http
