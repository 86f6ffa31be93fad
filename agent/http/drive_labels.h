// A drive's QR code and printable labels, made by the agent itself: the
// PNG data URL the admin page shows, and the label endpoints.
#pragma once

#include <optional>
#include <string>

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

}  // namespace lumora::http
