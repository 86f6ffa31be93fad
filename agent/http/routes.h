// Route tables of the local API and the dispatcher that runs them.
//
// Each routes_*.cpp file contributes one table; handlers validate their
// input, apply the owner rules and call one backend operation.
#pragma once

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "agent/http/api_backend.h"
#include "agent/http/auth.h"
#include "agent/http/http_types.h"

namespace lumora {
class AgentError;
struct Settings;
}

namespace lumora::http {

// What the route tables work with; each uses the backends of its concern
// (api_backend.h).
struct ApiContext {
  ApiContext(const Settings& settings, const AuthLayer& auth, ApiBackend& backend, std::string page_html)
      : settings(settings),
        auth(auth),
        owner(backend),
        cloud(backend),
        drives(backend),
        volumes(backend),
        catalogs(backend),
        clips(backend),
        verify(backend),
        changes(backend),
        page_html(std::move(page_html)) {}

  const Settings& settings;
  const AuthLayer& auth;
  OwnerBackend& owner;
  CloudLinkBackend& cloud;
  DriveBackend& drives;
  VolumeBackend& volumes;
  CatalogBackend& catalogs;
  ClipBackend& clips;
  VerifyBackend& verify;
  ChangeBackend& changes;
  std::string page_html;  // the admin page served at "/"
};

struct Route {
  std::string method;
  std::regex pattern;  // whole path; captures become path_params
  Next handler;
};

std::vector<Route> session_routes(const ApiContext& api);
std::vector<Route> drive_routes(const ApiContext& api);
std::vector<Route> volume_routes(const ApiContext& api);
std::vector<Route> catalog_routes(const ApiContext& api);
std::vector<Route> clip_routes(const ApiContext& api);
// An integer query parameter in [low, high]; `def` when absent, nullopt
// when malformed or out of range (answer integer_failure()).
std::optional<long long> query_integer(const Request& req, const std::string& name, long long def,
                                       long long low, long long high);
Response integer_failure(const std::string& name, long long low, long long high);
// GET /api/search with kind=clip (routes_clips.cpp).
Response clip_search(const ApiContext& api, const Request& req, RequestContext& ctx);
std::vector<Route> verify_routes(const ApiContext& api);
std::vector<Route> change_routes(const ApiContext& api);

// The answer to a refused drive operation: 404 "Drive not found", 403
// "Forbidden for this user", 409 or 400 with the refusal's text.
Response refusal(const AgentError& e);

// 200 with what `op` answers; its refusal otherwise: AgentError as
// refusal(), CatalogLookupError with its status, CatalogIndexError 503.
Response index_answer(const std::function<Json()>& op);

// Runs the first route whose method and pattern match; 404 {"detail": "Not
// Found"} for an unknown path, 405 for a known path with another method.
// HEAD runs the GET route. The request is taken over (a large body is
// moved, not copied).
Response dispatch(const std::vector<Route>& routes, Request req, RequestContext& ctx);

}  // namespace lumora::http
