// The authentication layer: who may call which path.
//
// AuthLayer::handle() is the outermost layer of the application. It decides
// from the auth mode, the path and the caller's credentials whether the
// request goes on to the CORS layer and the routes, and records the caller's
// identity in the RequestContext that handlers read.
//
// Besides the decision table it enforces these rules that keep web pages in
// the user's browser from using the agent:
//  - the Host header must name the loopback address and the agent's port
//    (checked by request_host_is_allowed() before this layer runs);
//  - on the paths admitted without credentials only because the caller is
//    on loopback (cache-sync always; session and pair in firebase mode), on
//    the paths that bind the agent to an account or broker (pair, link), and
//    on any signed-in request that would make the first claim of an agent
//    without an owner, a request carrying Origin is admitted only from an
//    origin listed exactly in ADMIN_ALLOWED_ORIGINS or the agent's own
//    origin (never through the pattern), and preflights for those paths
//    from any other origin are refused;
//  - in basic mode a state-changing request (any method but GET, HEAD and
//    OPTIONS) carrying Origin is admitted only from an allowed origin or the
//    agent's own: the browser attaches remembered basic credentials to
//    cross-site form posts.
//
// Settings and the session token are fixed at construction; the owner is
// read through the injected functions on every request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/json.h"
#include "agent/http/cors.h"
#include "agent/http/http_types.h"

namespace lumora {
struct Settings;
}

namespace lumora::http {

inline constexpr const char* kLocalSessionCookieName = "kd_local_session";
inline constexpr const char* kBasicRealmHeader = "Basic realm=\"Lumora Admin\"";
inline constexpr const char* kAuthRequiredText = "Authentication required";
inline constexpr const char* kLoopbackRequiredText = "Loopback access required.";
inline constexpr const char* kTokenWithoutUidText = "Sign-in token did not include account id";
inline constexpr const char* kDifferentAccountText =
    "This local agent belongs to a different account.";
inline constexpr const char* kSignInRequiredText =
    "Valid sign-in token required. If internet is unavailable, complete one-time online "
    "sign-in/pairing first, then use http://127.0.0.1:8787/ for offline local access.";
inline constexpr const char* kForeignOriginText =
    "Requests from this web origin are not accepted on this path.";
inline constexpr const char* kBadHostText = "Request must carry exactly one non-empty Host header.";
inline constexpr const char* kForeignHostText =
    "Host header must name this agent's loopback address.";

// A browser that loads a page (GET or HEAD accepting text/html) and is
// refused sign-in in basic mode shows this page when its prompt is
// cancelled, instead of the JSON refusal: how to sign in, and where the
// password is kept. It names no configured value. `password_set` says
// whether the agent has a password at all.
bool wants_html_page(const Request& req);
std::string sign_in_help_page(bool password_set);

// Outcome of making a uid the agent's owner.
struct OwnerOutcome {
  bool refused = false;
  std::string refusal_text;  // may be empty when refused
  bool changed = false;      // the owner was newly set or changed just now
};

// What the layer needs from the rest of the agent.
struct AuthDeps {
  // The pinned owner, else the persisted one; "" when none.
  std::function<std::string()> current_owner;
  // Makes `uid` the owner unless another account holds the agent.
  std::function<OwnerOutcome(const std::string& uid, bool allow_reassign)> ensure_owner;
  // Hands drives without an owner to `owner`; returns how many moved.
  std::function<int(const std::string& owner)> claim_legacy_drives;
  // Trimmed value, else the pinned owner, else "local-admin".
  std::function<std::string(const std::string&)> normalize_owner_uid;
  // Verifies a bearer token; the claims or nothing.
  std::function<std::optional<Json>(const std::string& authorization)> decode_bearer;
};

// Byte comparison whose duration does not depend on where inputs differ.
bool constant_time_equals(std::string_view a, std::string_view b);

// Peer address "127.0.0.1", "::1" or "localhost" (trimmed, any case).
bool request_from_loopback(const Request& req);

// Host header absent, or 127.0.0.1 / localhost / [::1] with `port` or no
// port.
bool request_host_is_allowed(const Request& req, int port);
// At most one Host header, not empty, and present in HTTP/1.1 requests.
bool host_header_well_formed(const Request& req);

// True for a request whose JSON body is declared as application/json.
bool has_json_content_type(const Request& req);

// "kd_local_session=...; Max-Age=...; Path=/; HttpOnly; SameSite=Strict"
std::string local_session_cookie(const std::string& token, long long max_age);

// Value of a cookie from the Cookie header; nullopt when absent.
std::optional<std::string> request_cookie(const Request& req, const std::string& name);

class AuthLayer {
 public:
  AuthLayer(const Settings& settings, const OriginPolicy& origins, AuthDeps deps, int port);

  Response handle(const Request& req, RequestContext& ctx, const Next& next) const;

  bool is_basic_authorized(const std::string& authorization) const;
  bool local_offline_auth_available() const;
  bool request_has_local_offline_auth(const Request& req) const;
  // Never empty.
  std::string request_owner_uid(const RequestContext& ctx) const;
  // Absent in basic mode.
  std::optional<std::string> owner_scope_for_request(const RequestContext& ctx) const;
  // True when the request carries no Origin, or one that may use the
  // credential-free paths.
  bool origin_may_use_open_path(const Request& req) const;
  // Whether `path` is admitted without credentials for loopback callers.
  bool is_open_loopback_path(const std::string& path) const;
  // True when the request carries no Origin, or one that passes the CORS
  // layer or is the agent's own: what a state-changing basic-mode request
  // needs.
  bool origin_may_change_state(const Request& req) const;

 private:
  Response decide(const Request& req, RequestContext& ctx, const Next& next) const;
  bool is_own_origin(const std::string& origin) const;
  Response refuse(const Request& req, int status, const std::string& detail,
                  const Headers& extra = {}) const;

  const Settings& settings_;
  const OriginPolicy& origins_;
  AuthDeps deps_;
  std::vector<std::string> own_origins_;
};

}  // namespace lumora::http
