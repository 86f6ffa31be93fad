/*
 * Reduces a broker's error answer to one line of text, preferring what the body says over the
 * caller's fallback. The body is parsed first, and its detail member then goes through the
 * formatter, which handles object, text and other values separately. Parse failures end in the
 * trimmed fallback and not in an exception.
 */
#include "agent/cloud/broker_http.h"

#include <cstdint>

#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

std::string _format_broker_error_detail(const Json& detail, const std::string& fallback) {
  std::string fallback_text = trim(fallback);
  if (detail.is_object()) {
    std::string code = ascii_lower(text_field(detail, "code"));
    std::string message = text_field(detail, "message");
    if (message.empty()) message = fallback_text;
    std::string required = text_field(detail, "requiredVersion");
    std::string current = text_field(detail, "currentVersion");
    std::string upgrade = text_field(detail, "upgradeUrl");
    if (code == "agent_update_required" && !required.empty()) {
      // A current version of "unknown", in any case, counts as absent, so the sentence then names
      // only the required version.
      if (!current.empty() && ascii_lower(current) != "unknown") {
        message = strfmt("Local agent %s is no longer supported. Update to %s or newer.",
                         current.c_str(), required.c_str());
      } else {
        message = strfmt("Local agent update required. Install version %s or newer.",
                         required.c_str());
      }
    }
    // Skips the suffix when the message already contains the same link, so it is not shown twice.
    if (!upgrade.empty() && message.find(upgrade) == std::string::npos) {
      message += " Update: " + upgrade;
    }
    message = trim(message);
    return message.empty() ? fallback_text : message;
  }
  std::string text;
  if (detail.is_string()) {
    text = trim(detail.get<std::string>());
  } else if (!detail.is_null()) {
    // Other values appear as their JSON text, so a detail of [1] reads "[1]".
    text = trim(detail.dump());
  }
  return text.empty() ? fallback_text : text;
}

std::optional<Json> parse_json_body(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string _extract_http_error_detail(const HttpResponse& answer, const std::string& fallback) {
  std::string start = trim(fallback);
  try {
    std::optional<Json> parsed = parse_json_body(answer.body);
    if (!parsed) return start;
    if (parsed->is_object()) {
      auto it = parsed->find("detail");
      // Without a detail member the fallback is formatted as if it were the detail, which returns
      // it unchanged.
      return _format_broker_error_detail(it == parsed->end() ? Json(start) : *it, start);
    }
    if (parsed->is_string()) {
      std::string text = trim(parsed->get<std::string>());
      return text.empty() ? start : text;
    }
  } catch (const std::exception&) {
  }
  return start;
}

}  // namespace lumora
