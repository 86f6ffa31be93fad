#include "agent/http/routes.h"

namespace lumora::http {

Response dispatch(const std::vector<Route>& routes, const Request& req, RequestContext& ctx) {
  bool path_known = false;
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const Route& route : routes) {
    std::smatch match;
    if (!std::regex_match(req.path, match, route.pattern)) continue;
    path_known = true;
    if (route.method != method) continue;
    Request routed = req;
    routed.path_params.clear();
    for (size_t i = 1; i < match.size(); ++i) routed.path_params.push_back(match[i].str());
    return route.handler(routed, ctx);
  }
  if (path_known) return detail_response(405, "Method Not Allowed");
  return detail_response(404, "Not Found");
}

}  // namespace lumora::http
