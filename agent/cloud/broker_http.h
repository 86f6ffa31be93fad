// Turning a broker error answer into one line of text for the operator.
//
// A broker error answer carries a JSON object whose `detail` member is a
// text, or an object with the optional text members `code`, `message`,
// `requiredVersion`, `currentVersion` and `upgradeUrl`. Neither function
// ever throws.
#pragma once

#include <optional>
#include <string>

#include "agent/cloud/http_client.h"
#include "agent/base/base64.h"
#include "agent/base/json.h"

namespace lumora {

// `detail` as one line: an object detail gives its message (or the
// upgrade-required sentence for code "agent_update_required" with a
// required version), with " Update: <upgradeUrl>" appended when the message
// lacks it; any other non-empty value gives its text; otherwise the fallback,
// trimmed.
std::string _format_broker_error_detail(const Json& detail, const std::string& fallback);

// The detail of an error answer's body: a JSON object's `detail` member
// formatted as above, or a JSON text trimmed; the trimmed fallback for
// anything else (not UTF-8, not JSON, blank).
std::string _extract_http_error_detail(const HttpResponse& answer, const std::string& fallback);

// Parses a body as UTF-8 JSON; nullopt when it is not.
std::optional<Json> parse_json_body(const std::string& body);

}  // namespace lumora
