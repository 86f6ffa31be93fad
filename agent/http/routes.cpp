/*
 * Picks the handler for a request by trying the routes in table order.
 */
#include "agent/http/routes.h"

namespace lumora::http {

Response dispatch(const std::vector<Route>& routes, Request req, RequestContext& ctx) {
  bool path_known = false;
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const Route& route : routes) {
    std::smatch match;
    if (!std::regex_match(req.path, match, route.pattern)) continue;
    path_known = true;
    // Keeps looking, since a later route may serve the same path with this method.
    if (route.method != method) continue;
    req.path_params.clear();
    // Group 0 is the whole path, so captures start at 1.
    for (size_t i = 1; i < match.size(); ++i) req.path_params.push_back(match[i].str());
    return route.handler(req, ctx);
  }
  if (path_known) return detail_response(405, "Method Not Allowed");
  return detail_response(404, "Not Found");
}

}  // namespace lumora::http
