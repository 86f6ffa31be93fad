/*
 * Decides which origins may read the agent's answers and writes the matching CORS headers.
 * OriginPolicy compiles its pattern once, at construction, and its checks then read that state
 * without changing it. A request enters cors_layer(), which either answers a preflight itself or
 * calls the next handler and decorates what comes back. Refusals made outside that layer are built
 * with cors_json_response(), which applies the policy's other check.
 */
#include "agent/http/cors.h"

#include <sstream>

#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora::http {

namespace {

// Sent unchanged to each allowed preflight, whatever method was asked for; the browser compares
// its method with this list. A route that uses a further method needs it added here, or
// cross-origin calls to it fail.
constexpr const char* kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

}  // namespace

// The body reads pattern_text_ because the parameter has already been moved from. An empty pattern
// leaves pattern_ absent, and one that does not compile is remembered rather than thrown, so the
// listed origins keep working.
OriginPolicy::OriginPolicy(std::vector<std::string> allowed, std::string pattern)
    : allowed_(std::move(allowed)), pattern_text_(std::move(pattern)) {
  if (pattern_text_.empty()) return;
  try {
    pattern_.emplace(pattern_text_, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    pattern_invalid_ = true;
  }
}

bool OriginPolicy::is_listed(const std::string& origin) const {
  for (const auto& entry : allowed_) {
    if (entry == origin) return true;
  }
  return false;
}

bool OriginPolicy::origin_is_allowed(const std::string& raw) const {
  std::string origin = trim(raw);
  if (origin.empty()) return false;
  // The list is consulted before the pattern, so a listed origin passes without a warning even
  // when the pattern is invalid.
  if (is_listed(origin)) return true;
  if (pattern_invalid_) {
    log_warning(strfmt("Invalid ADMIN_ALLOWED_ORIGIN_REGEX value: %s", pattern_text_.c_str()));
    return false;
  }
  if (!pattern_) return false;
  return std::regex_search(origin, *pattern_, std::regex_constants::match_continuous);
}

// Compares the origin as received, without trimming, and treats an invalid pattern like a missing
// one, without logging.
bool OriginPolicy::cors_allows(const std::string& origin) const {
  if (origin.empty()) return false;
  if (is_listed(origin)) return true;
  if (!pattern_) return false;
  return std::regex_match(origin, *pattern_);
}

void add_vary_origin(Response& res) {
  std::string vary = res.header("Vary");
  if (vary.empty()) {
    res.set_header("Vary", "Origin");
    return;
  }
  // Whole members are compared, so "X-Origin" does not count as "Origin". "Accept-Encoding,
  // Origin" splits into "Accept-Encoding" and " Origin", hence the trim.
  std::stringstream members(vary);
  std::string member;
  while (std::getline(members, member, ',')) {
    if (trim(member) == "Origin") return;
  }
  res.set_header("Vary", vary + ", Origin");
}

Response cors_json_response(const OriginPolicy& policy, const Request& req, int status,
                            const Json& body, const Headers& extra) {
  Response res = json_response(status, body);
  for (const auto& [name, value] : extra) res.headers.emplace(name, value);
  std::string origin = req.header("Origin");
  if (policy.origin_is_allowed(origin)) {
    res.set_header("Access-Control-Allow-Origin", origin);
    add_vary_origin(res);
  }
  return res;
}

Response cors_detail_response(const OriginPolicy& policy, const Request& req, int status,
                              const std::string& detail, const Headers& extra) {
  Json body = Json::object();
  body["detail"] = detail;
  return cors_json_response(policy, req, status, body, extra);
}

bool is_preflight(const Request& req) {
  return req.method == "OPTIONS" && req.has_header("Origin") &&
         req.has_header("Access-Control-Request-Method");
}

Response cors_layer(const OriginPolicy& policy, const Request& req, RequestContext& ctx,
                    const Next& next) {
  std::string origin = req.header("Origin");
  if (is_preflight(req)) {
    Response res;
    res.content_type = "text/plain";
    // Set before the decision because the refusal depends on Origin as much as the approval does.
    res.set_header("Vary", "Origin");
    if (!policy.cors_allows(origin)) {
      res.status = 400;
      res.body = "Disallowed CORS origin";
      return res;
    }
    res.status = 200;
    res.body = "OK";
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Methods", kAllowMethods);
    std::string requested = req.header("Access-Control-Request-Headers");
    // Grants exactly the header names the browser asked for; a preflight that names none gets no
    // such header.
    if (!requested.empty()) res.set_header("Access-Control-Allow-Headers", requested);
    res.set_header("Access-Control-Max-Age", "600");
    return res;
  }
  Response res = next(req, ctx);
  // The handler has already run by now: an origin that is not allowed still gets the full answer,
  // and it is the browser that withholds it from the page.
  if (!origin.empty() && policy.cors_allows(origin)) {
    res.set_header("Access-Control-Allow-Origin", origin);
    add_vary_origin(res);
  }
  return res;
}

}  // namespace lumora::http
