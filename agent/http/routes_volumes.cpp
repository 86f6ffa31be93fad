// POST /api/mounted-volumes/cache-sync and GET /api/mounted-volumes.
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/catalog/volumes.h"
#include "agent/http/routes.h"
#include "agent/http/validation.h"

namespace lumora::http {

std::vector<Route> volume_routes(const ApiContext& api) {
  // The handlers capture this pointer, so the backend must outlive the returned routes.
  VolumeBackend* b = &api.volumes;
  std::vector<Route> routes;

  routes.push_back({"POST", std::regex("/api/mounted-volumes/cache-sync"), [b](const Request& req, RequestContext&) {
    // Checked again here: this path carries no credentials at all.
    if (!request_from_loopback(req)) return detail_response(403, kLoopbackRequiredText);
    BodyCheck check(req, /*empty_is_object=*/true);
    Json volumes = Json::array();
    // A missing or null list is sent on as an empty array, and so is an empty body, which reads as
    // {}.
    if (check.ok() && check.body().contains("volumes") && !check.body()["volumes"].is_null()) {
      const Json& v = check.body()["volumes"];
      if (!v.is_array()) {
        check.add_error(Json::array({"body", "volumes"}), "Input should be a valid list", "list_type");
      } else {
        // Each bad element gets its own error with its index: [{}, 3, "x"] reports positions 1 and
        // 2.
        for (size_t i = 0; i < v.size(); ++i) {
          if (!v[i].is_object()) {
            check.add_error(Json::array({"body", "volumes", i}), "Input should be a valid dictionary",
                            "dict_type");
          }
        }
        // Assigned even when elements were bad; the ok() test below returns before the list is
        // used.
        volumes = v;
      }
    }
    auto source = check.text("source", false, 0, 80);
    auto event = check.text("event", false, 0, 120);
    if (!check.ok()) return check.failure();
    // Trimmed before the default is chosen, so a source of only blanks becomes "menu-app" just
    // like an absent one.
    std::string source_text = source ? trim(*source) : "";
    std::string event_text = event ? trim(*event) : "";
    return json_response(200, b->update_mounted_volume_cache(volumes, source_text.empty() ? "menu-app" : source_text,
                                                             event_text.empty() ? "event" : event_text));
  }});

  routes.push_back({"GET", std::regex("/api/mounted-volumes"), [b](const Request& req, RequestContext&) {
    bool refresh = false;
    if (auto raw = req.query_value("refresh")) {
      auto parsed = parse_bool_text(*raw);
      // A value that is present but unreadable is refused rather than taken as false, so a
      // misspelt refresh doesn't quietly return the cached list.
      if (!parsed) return query_bool_failure("refresh");
      refresh = *parsed;
    }
    // Runs before the snapshot is taken, so the answer includes what the refresh found.
    if (refresh) b->refresh_mounted_volume_cache_from_system("api-refresh", true);
    Json snapshot = b->mounted_volumes_snapshot();
    // Where the agent looks for volumes, so an empty list can say so.
    snapshot["volumeRoots"] = volume_roots();
    return json_response(200, snapshot);
  }});
  return routes;
}

}  // namespace lumora::http
