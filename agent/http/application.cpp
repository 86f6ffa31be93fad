/*
 * Takes a request through its layers and builds what they need. Application::handle checks the
 * Host header, then nests three steps: authentication calls the CORS layer, which calls the
 * routes, and the body is read in the innermost one. A RequestContext made per request is passed
 * along through them, while settings, backend and route table are shared by all requests. The rest
 * supplies the parts around that path: a bearer token decoder over a shared certificate cache, the
 * start-up warnings, and a backend for a process that has no catalog service, whose failures
 * handle() turns into 500 answers.
 */
#include "agent/http/application.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "agent/cloud/firebase_credentials.h"
#include "agent/cloud/firebase_sync.h"
#include "agent/cloud/http_client.h"
#include "agent/base/log.h"
#include "agent/base/own_limits.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/http/firebase_token.h"

namespace lumora::http {

namespace {

// Answers from the settings alone and never calls the backend, so it works with the unavailable
// one too. The route keeps a pointer to the settings, which must outlive it.
Route health_route(const Settings& settings) {
  const Settings* s = &settings;
  return {"GET", std::regex("/healthz"), [s](const Request&, RequestContext&) {
            Json body = Json::object();
            body["status"] = "ok";
            body["version"] = s->CATALOG_AGENT_VERSION;
            body["authMode"] = s->ADMIN_AUTH_MODE;
            return json_response(200, body);
          }};
}

// Narrows the backend to its ownership part for the authentication layer. The closures keep a
// plain pointer, so the backend must outlive the Application that stores them.
AuthDeps auth_deps(OwnerBackend& backend, BearerDecoder decode) {
  OwnerBackend* b = &backend;
  AuthDeps deps;
  deps.current_owner = [b] { return b->current_owner_uid(); };
  deps.ensure_owner = [b](const std::string& uid, bool reassign) { return b->ensure_owner(uid, reassign); };
  deps.claim_legacy_drives = [b](const std::string& owner) { return b->claim_legacy_drives(owner); };
  deps.normalize_owner_uid = [b](const std::string& v) { return b->normalize_owner_uid(v); };
  deps.decode_bearer = std::move(decode);
  return deps;
}

}  // namespace

// auth_ is built from origins_, and api_ from auth_. Members are initialized in the order the
// class declares them, so that order must be kept in the header. Settings and backend are held by
// reference and must outlive this object.
Application::Application(const Settings& settings, ApiBackend& backend, BearerDecoder decode_bearer,
                         std::string page_html, int port)
    : settings_(settings),
      port_(port),
      origins_(settings.ADMIN_ALLOWED_ORIGINS, settings.ADMIN_ALLOWED_ORIGIN_REGEX),
      auth_(settings, origins_, auth_deps(backend, std::move(decode_bearer)), port),
      api_{settings, auth_, backend, std::move(page_html)} {
  routes_.push_back(health_route(settings));
  for (auto* table : {&session_routes, &drive_routes, &volume_routes, &catalog_routes, &verify_routes,
                      &change_routes, &clip_routes}) {
    // Each table function returns its routes as a temporary that lives until the loop ends, so
    // they can be moved out. A new route table has to be added to the list above to be served.
    for (Route& r : (*table)(api_)) routes_.push_back(std::move(r));
  }
}

namespace {

// A request the agent could not serve for a reason of its own: 503 with
// the cause; nothing was changed.
Response own_limit_refusal(const Request& req, const ServiceUnavailableError& e) {
  // Unlike the 500 answers, this one shows the exception's text to the client as well as to the
  // log, so ServiceUnavailableError must carry wording fit for callers.
  log_error(strfmt("Refused %s %s: %s", req.method.c_str(), req.path.c_str(), e.what()));
  return detail_response(503, e.what());
}

}  // namespace

Response Application::handle(const Request& req, const BodySource& read_body) const {
  // Both Host checks come before authentication, so a refused request touches neither the owner
  // state nor its body. They answer through cors_detail_response because the CORS layer further in
  // is never reached.
  if (!host_header_well_formed(req)) return cors_detail_response(origins_, req, 400, kBadHostText);
  if (!request_host_is_allowed(req, port_)) {
    return cors_detail_response(origins_, req, 403, kForeignHostText);
  }
  RequestContext ctx;
  // The innermost step. Since the body is read here, a request that authentication or the CORS
  // layer answers by itself never has its body loaded into memory. Errors are caught here, not
  // further out, so that they go back through the CORS layer as ordinary responses.
  Next routes = [this, &read_body](const Request& r, RequestContext& c) {
    try {
      if (read_body) {
        // The request arrives const, so a copy receives the body and is then moved into dispatch,
        // which avoids copying a large body a second time.
        Request with_body = r;
        // A value here is a finished refusal, such as 413 for an oversized body; it is returned
        // and no route runs.
        if (std::optional<Response> refusal = read_body(with_body.body)) return *refusal;
        return dispatch(routes_, std::move(with_body), c);
      }
      return dispatch(routes_, r, c);
    } catch (const ServiceUnavailableError& e) {
      return own_limit_refusal(r, e);
    } catch (const std::exception& e) {
      log_error_details(strfmt("Unhandled error on %s %s.", r.method.c_str(), r.path.c_str()), e);
      return detail_response(500, "Internal Server Error");
    }
  };
  // Refers to the routes closure by reference. Both closures are locals of handle(), so they must
  // be used only while auth_.handle() is running.
  Next cors = [this, &routes](const Request& r, RequestContext& c) {
    return cors_layer(origins_, r, c, routes);
  };
  try {
    return auth_.handle(req, ctx, cors);
  } catch (const ServiceUnavailableError& e) {
    // Reached for errors thrown outside the routes step, in authentication or the CORS layer
    // itself. These answers do not pass through the CORS layer.
    return own_limit_refusal(req, e);  // the owner file could not be read, say
  } catch (const std::exception& e) {
    // Owner file not writable while claiming, and the like.
    log_error_details(strfmt("Unhandled error on %s %s.", req.method.c_str(), req.path.c_str()), e);
    return detail_response(500, "Internal Server Error");
  }
}

// The returned decoder points at the settings, which must outlive it. The environment is read when
// a token is decoded, not here, so building the decoder needs no credentials.
BearerDecoder make_service_bearer_decoder(const Settings& settings) {
  auto wall = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  HttpSender sender = make_http_sender();
  // Shared because the decoder is a copyable function: every copy of it then uses one certificate
  // cache instead of fetching its own.
  auto certs = std::make_shared<CertificateCache>(sender, wall);
  BearerDeps deps;
  deps.project_id = []() -> std::optional<std::string> {
    // Without a configured service account the Firebase set-up is not even attempted. The project
    // is also reported as absent when that set-up fails or yields an empty id.
    if (env_at_use("FIREBASE_SERVICE_ACCOUNT_JSON").empty()) return std::nullopt;
    if (!ensure_firebase_admin_initialized()) return std::nullopt;
    std::string project = firebase_admin_project_id();
    if (project.empty()) return std::nullopt;
    return project;
  };
  deps.certificates = [certs] { return certs->certificates(); };
  deps.clock = wall;
  deps.emulator_host = [] { return env_at_use("FIREBASE_AUTH_EMULATOR_HOST"); };
  deps.sender = sender;
  const Settings* s = &settings;
  return [s, deps](const std::string& authorization) {
    return decode_firebase_bearer_token(authorization, *s, deps);
  };
}

// Returns the texts and logs nothing itself. Outside Firebase mode just the password is looked at;
// the web configuration and the emulator matter in Firebase mode alone.
std::vector<std::string> startup_warnings(const Settings& settings, const std::string& emulator_host) {
  std::vector<std::string> out;
  if (!settings.firebase_mode()) {
    if (!settings.ADMIN_PASSWORD || settings.ADMIN_PASSWORD->empty()) {
      out.push_back(
          "CATALOG_ADMIN_PASSWORD is using the default value. Set a secure password before "
          "production use.");
    }
    return out;
  }
  // The sign-in configuration's keys, in its order, that have no value.
  const Json web = firebase_web_config(settings);
  std::string missing;
  for (const auto& [key, value] : web.items()) {
    // get_ref throws when the value is not a string, so firebase_web_config must give every key a
    // string, with an empty one for a missing value.
    if (!value.get_ref<const std::string&>().empty()) continue;
    // The separator goes in front of every name but the first: missing keys a and b give "a, b".
    if (!missing.empty()) missing += ", ";
    missing += key;
  }
  if (!missing.empty()) {
    out.push_back("ADMIN_AUTH_MODE=firebase but required FIREBASE_WEB_* values are missing: " + missing);
  }
  // Trimmed first, so a variable holding nothing but spaces counts as unset and gives no warning.
  std::string emulator = trim(emulator_host);
  if (!emulator.empty()) {
    if (loopback_emulator_host(emulator).empty()) {
      out.push_back("FIREBASE_AUTH_EMULATOR_HOST=" + emulator +
                    " is not a loopback address; it is ignored and ID tokens are verified as usual.");
    } else {
      out.push_back("FIREBASE_AUTH_EMULATOR_HOST=" + emulator +
                    " is set: ID-token signatures are not checked, so anyone on this machine can sign "
                    "in as any account. Use it for development only.");
    }
  }
  return out;
}

namespace {

// Ownership questions are answered from the settings so that authentication works, and a few
// status calls give harmless values. The other overrides fail. Operations not overridden here keep
// the interface defaults: create_drive ends in add_drive and so fails as well, while exports,
// changes and verifying throw their own refusals.
class UnavailableBackend : public ApiBackend {
 public:
  explicit UnavailableBackend(const Settings& s) : s_(s) {}
  // When this reaches Application::handle, the text goes to the log and the client sees a plain
  // 500. Being noreturn, it lets overrides with a result end without a return statement.
  [[noreturn]] static void fail() { throw std::runtime_error("The catalog service is not available."); }

  std::string current_owner_uid() override { return trim(s_.DEFAULT_OWNER_UID); }
  // Checks the pin but stores nothing, and ignores the reassign flag. With the pin "a", the uid "
  // a " is accepted after trimming and "b" is refused; with no pin, no uid is refused.
  OwnerOutcome ensure_owner(const std::string& uid, bool) override {
    std::string pinned = trim(s_.DEFAULT_OWNER_UID);
    OwnerOutcome out;
    if (!pinned.empty() && pinned != trim(uid)) {
      out.refused = true;
      out.refusal_text = "This local agent is pinned to a different account.";
    }
    return out;
  }
  // The given value wins, then the pinned owner, then "local-admin", so the result is never empty.
  // For example "  " with the pin " x " gives "x".
  std::string normalize_owner_uid(const std::string& v) override {
    std::string t = trim(v);
    if (!t.empty()) return t;
    return trim(s_.DEFAULT_OWNER_UID).empty() ? "local-admin" : trim(s_.DEFAULT_OWNER_UID);
  }
  int claim_legacy_drives(const std::string&) override { return 0; }
  std::string host_name() override { return ""; }
  std::string normalize_base_url(const std::string&) override { fail(); }
  std::string normalize_agent_instance_id(const std::string&) override { fail(); }
  std::pair<std::string, std::string> parse_pairing_key(const std::string&) override { fail(); }
  Json claim_pairing(const std::string&, const std::string&, const std::string&, const std::string&) override { fail(); }
  void clear_broker_auth() override { fail(); }
  void write_broker_auth(const Json&) override { fail(); }
  void reload_remote_sync() override { fail(); }
  // Does nothing rather than fail, as do the other calls here that merely notify or report, so a
  // caller using them in passing is not turned into a 500.
  void probe_broker_pairing_now() override {}
  Json remote_sync_status() override { return Json{{"enabled", false}}; }
  Json retry_pending_cloud_publishes() override { fail(); }
  Json pending_publish_summary() override { fail(); }
  void note_interactive_event(const std::string&, double) override {}
  Json list_drives(const Scope&) override { fail(); }
  Json add_drive(const std::string&, const std::string&, bool, const std::string&) override { fail(); }
  Json export_drive_backup(const std::string&, const Scope&) override { fail(); }
  Json import_drive_backup(const Json&, bool, const std::string&) override { fail(); }
  Json scan_drive(const std::string&, bool, const Scope&) override { fail(); }
  Json rename_drive(const std::string&, const std::string&, const Scope&) override { fail(); }
  Json delete_drive(const std::string&, const Scope&) override { fail(); }
  Json list_scans(const Scope&) override { fail(); }
  std::string cancel_scan(const std::string&, const Scope&) override { fail(); }
  size_t running_scan_count() override { return 0; }
  Json get_scan_settings() override { fail(); }
  Json update_scan_interval_minutes(long long, const Scope&) override { fail(); }
  Json update_mounted_volume_cache(const Json&, const std::string&, const std::string&) override { fail(); }
  Json refresh_mounted_volume_cache_from_system(const std::string&, bool) override { fail(); }
  Json mounted_volumes_snapshot() override { fail(); }
  Json search_catalogs(const CatalogSearchRequest&, const Scope&) override { fail(); }
  Json drive_tree(const CatalogTreeRequest&, const Scope&) override { fail(); }
  Json drive_clips(const std::string&, const std::string&, size_t, size_t, const Scope&) override { fail(); }
  Json drive_clip_summary(const std::string&, const std::string&, const Scope&) override { fail(); }
  Json search_clips(const ClipSearchRequest&, const Scope&) override { fail(); }

 private:
  // Held by reference: the settings must outlive the backend, and the owner is read from them at
  // each call.
  const Settings& s_;
};

}  // namespace

std::unique_ptr<ApiBackend> make_unavailable_backend(const Settings& settings) {
  return std::make_unique<UnavailableBackend>(settings);
}

}  // namespace lumora::http
