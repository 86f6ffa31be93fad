// A drive's printed report (PDF, A4 or US Letter): names, QR code and
// address, last scan, totals, the volume's use and the folders down to a
// depth with sizes and file counts.
#pragma once

#include <optional>
#include <string>

#include "agent/core/catalog_export.h"
#include "agent/http/http_types.h"

namespace lumora::http {

// `paper` "a4" (the default) or "letter"; `generated_at` the time printed
// in every page's footer. 400 for another paper.
Response drive_report_response(const DriveReportData& data, int depth, const std::optional<std::string>& paper,
                               const std::string& generated_at);

}  // namespace lumora::http
