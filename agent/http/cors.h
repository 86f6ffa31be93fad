// Allowed origins and the CORS layer.
//
// OriginPolicy holds the configured list of exact origins and the optional
// pattern. Two checks exist on purpose:
//  - origin_is_allowed(): the layers' own refusals; the pattern is matched
//    from the origin's first character and need not reach its end, and a
//    pattern that does not compile is reported each time it is asked;
//  - cors_allows(): the CORS layer; the pattern must match the whole origin.
// The default firebase-mode pattern anchors both ends, so both agree on it.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/http/http_types.h"

namespace lumora::http {

class OriginPolicy {
 public:
  OriginPolicy(std::vector<std::string> allowed, std::string pattern);

  bool origin_is_allowed(const std::string& origin) const;
  bool cors_allows(const std::string& origin) const;
  // Exact member of the configured list (the pattern does not count).
  bool is_listed(const std::string& origin) const;

 private:
  std::vector<std::string> allowed_;
  std::string pattern_text_;
  std::optional<std::regex> pattern_;  // absent: none configured or invalid
  bool pattern_invalid_ = false;
};

// Appends "Origin" to Vary unless one of its members already is "Origin".
void add_vary_origin(Response& res);

// A JSON response that carries Access-Control-Allow-Origin (and Vary) when
// the request's Origin passes origin_is_allowed(); used for refusals that
// never reach the CORS layer.
Response cors_json_response(const OriginPolicy& policy, const Request& req, int status,
                            const Json& body, const Headers& extra = {});
Response cors_detail_response(const OriginPolicy& policy, const Request& req, int status,
                              const std::string& detail, const Headers& extra = {});

// True for an OPTIONS request that carries Origin and
// Access-Control-Request-Method.
bool is_preflight(const Request& req);

// The CORS layer: answers preflights itself (200 for allowed origins, 400
// otherwise), and adds Access-Control-Allow-Origin and Vary to the answers
// of allowed origins. Credentials are never allowed.
Response cors_layer(const OriginPolicy& policy, const Request& req, RequestContext& ctx,
                    const Next& next);

}  // namespace lumora::http
