/*
 * Turns one HTTP answer of the agent into a health verdict and a menu title.
 * evaluate_health_response() filters out failed requests, decodes the body and normalizes the
 * text; its scan count is what running_status_title() takes. Bad input yields default values, not
 * exceptions.
 */
#include "menubar/core/health_payload.h"

#include <nlohmann/json.hpp>

#include "menubar/core/volume_list.h"

namespace lumora::menubar {

HealthPayload decode_health_payload(const std::string& body) {
  HealthPayload payload;
  // Text that does not parse gives a discarded value, which is not an object and so ends at the
  // next check.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return payload;
  // A member of the wrong type fails the decoding as a whole, like a strict
  // decoder does; the payload then counts as one without members.
  for (const char* key : {"status", "version"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null() && !it->is_string()) return HealthPayload{};
  }
  if (auto it = doc.find("status"); it != doc.end() && it->is_string()) payload.status = it->get<std::string>();
  if (auto it = doc.find("version"); it != doc.end() && it->is_string()) payload.version = it->get<std::string>();
  // A wrong type here drops this member alone, unlike the two text members.
  if (auto it = doc.find("scansRunning"); it != doc.end() && it->is_number_integer() && *it >= 0)
    payload.scansRunning = it->get<long long>();
  return payload;
}

HealthAnswer evaluate_health_response(const HttpResponse& response) {
  HealthAnswer answer;
  if (response.transport_error || !response.has_response || !response.is_http || response.status < 200 ||
      response.status > 299 || !response.body) {
    return answer;
  }
  HealthPayload payload = decode_health_payload(*response.body);
  // Set whatever the status says: "starting" with version "2.0" is unhealthy but still reports
  // 2.0.
  answer.version = trim_space_and_newlines(payload.version.value_or(""));
  std::string status = unicode_lower(trim_space_and_newlines(payload.status.value_or("")));
  answer.healthy = status == "ok";
  if (answer.healthy) answer.scans_running = payload.scansRunning.value_or(0);
  return answer;
}

std::string running_status_title(long long scans_running) {
  if (scans_running <= 0) return "Status: Running";
  return "Status: Scanning " + std::to_string(scans_running) + (scans_running == 1 ? " drive\u2026" : " drives\u2026");
}

}  // namespace lumora::menubar
