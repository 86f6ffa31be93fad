// The verify endpoints of a drive's media hash lists:
//   POST /api/drives/{slug}/verify         {"path"?, "seal"?, "writeToDrive"?,
//                                          "hashFormats"?}: 202, the job runs on
//   POST /api/drives/{slug}/verify/cancel  asks a running verify to stop
//   GET  /api/drives/{slug}/verification   what the last scan and verifies found
// Verifying writes nothing to the cloud, so none of them needs pairing.
#include <system_error>

#include "agent/base/log.h"
#include "agent/http/routes.h"
#include "agent/http/validation.h"
#include "agent/mhl/hash.h"

namespace lumora::http {

namespace {

template <class F>
Response refusing(F&& op) {
  try {
    return op();
  } catch (const AgentError& e) {
    return refusal(e);
  } catch (const std::system_error& e) {
    log_error_details("Could not read the drive's verification.", e);
    return detail_response(500, e.what());
  }
}

}  // namespace

std::vector<Route> verify_routes(const ApiContext& api) {
  std::vector<Route> routes;
  const ApiContext* a = &api;
  VerifyBackend* b = &api.verify;

  routes.push_back({"POST", std::regex("/api/drives/([^/]+)/verify"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    VerifyBackend::VerifyOptions options;
    if (!req.body.empty()) {  // no body: every managed folder
      BodyCheck check(req, /*empty_is_object=*/true);
      options.path = check.text("path", false, 0, 4096).value_or("");
      options.seal = check.flag("seal", false);
      options.write_to_drive = check.flag("writeToDrive", false);
      const Json& formats = check.body().contains("hashFormats") ? check.body()["hashFormats"] : Json();
      if (!formats.is_null()) {
        bool good = formats.is_array() && !formats.empty();
        for (const auto& f : good ? formats : Json::array())
          good = good && f.is_string() && mhl::parse_hash_format(f.get<std::string>());
        if (!good)
          check.add_error(Json::array({"body", "hashFormats"}),
                          "a list of md5, sha1, c4, xxh32, xxh64, xxh3, xxh128", "value_error");
        else
          for (const auto& f : formats) options.hash_formats.push_back(f.get<std::string>());
      }
      if (!check.ok()) return check.failure();
      // A verify that writes is a seal of the one folder it names: its next
      // generation records each file verified or failed.
      if (options.write_to_drive && !options.seal) {
        if (options.path.empty())
          return detail_response(400, "A verify that writes to the drive names its folder (path).");
        options.seal = true;
      }
    }
    return refusing([&] {
      b->start_verify(slug, options, a->auth.owner_scope_for_request(ctx));
      return json_response(202, Json{{"slug", slug}, {"status", "verifying"}});
    });
  }});

  routes.push_back({"POST", std::regex("/api/drives/([^/]+)/verify/cancel"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    return refusing([&] {
      if (!b->cancel_verify(slug, a->auth.owner_scope_for_request(ctx)))
        return detail_response(404, "No verify of this drive is running.");
      return json_response(200, Json{{"slug", slug}, {"cancelled", true}});
    });
  }});

  routes.push_back({"GET", std::regex("/api/drives/([^/]+)/verification"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    return refusing([&] { return json_response(200, b->drive_verification(slug, a->auth.owner_scope_for_request(ctx))); });
  }});
  return routes;
}

}  // namespace lumora::http
