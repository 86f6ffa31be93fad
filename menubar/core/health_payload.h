// HealthPayload: the decoded body of the agent's GET /healthz answer, and
// what one answer means to the app.
#pragma once

#include <optional>
#include <string>

#include "menubar/core/platform.h"

namespace lumora::menubar {

// Both text members optional; absent or null members (or a body that is not
// a JSON object) give no value, other members are ignored. `scansRunning`
// counts the agent's running scans; a value that is not a whole number of
// zero or more is left out (older agents send none).
struct HealthPayload {
  std::optional<std::string> status;
  std::optional<std::string> version;
  std::optional<long long> scansRunning;
};

HealthPayload decode_health_payload(const std::string& body);

// One health answer: healthy when the response is HTTP 2xx with a body whose
// trimmed, lower-cased `status` is "ok". `version` is the trimmed reported
// version, empty when there was none (the caller substitutes the last known
// one on the main queue).
struct HealthAnswer {
  bool healthy = false;
  std::string version;
  long long scans_running = 0;  // 0 when not healthy
};

// The status line of a healthy agent: "Status: Running", or while it scans
// "Status: Scanning 1 drive…" / "Status: Scanning 2 drives…".
std::string running_status_title(long long scans_running);

HealthAnswer evaluate_health_response(const HttpResponse& response);

inline constexpr double kHealthTimeoutSeconds = 2.5;

}  // namespace lumora::menubar
