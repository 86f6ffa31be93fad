/*
 * Decides whether a request goes on to `next` or is answered here with a refusal. `handle` passes
 * OPTIONS on without credentials, except for foreign preflights to guarded paths, and gives other
 * methods to `decide`. There, path, peer and origin checks come before credentials: user and
 * password in basic mode, a bearer token and then the local session cookie in firebase mode. What
 * is learnt about the caller goes into the RequestContext, from which the owner of the request is
 * later derived. The order of the checks matters, because the first one that applies ends the
 * decision.
 */
#include "agent/http/auth.h"

#include <array>
#include <cstdint>

#include "agent/cloud/broker_http.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora::http {

namespace {

// These paths are compared as whole strings, so a trailing slash or a longer path does not get
// their special treatment.
constexpr const char* kHealthPath = "/healthz";
constexpr const char* kCacheSyncPath = "/api/mounted-volumes/cache-sync";
constexpr const char* kSessionPath = "/api/session";
constexpr const char* kPairPath = "/api/agent/pair";
constexpr const char* kLinkPath = "/api/agent/link";

// Paths that still reach their handler when the token belongs to an account other than the owner.
// The handler then finds the mismatch text in the context, where other paths get a 403.
bool owner_reassign_allowed(const std::string& path) {
  return path == kSessionPath || path == kLinkPath || path == kPairPath;
}

// Paths whose handler binds the agent to an account or a broker.
bool owner_binding_path(const std::string& path) { return path == kLinkPath || path == kPairPath; }

// Anything but the three reading methods counts as a change, so an unfamiliar method falls under
// the stricter origin check.
bool state_changing(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// Only `text` is lowered, so `prefix` has to be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Checks the structure of the bytes: a lead byte announces how many continuation bytes follow, and
// each of those must start with the bits 10. For 0xE2, shifting right by 4 gives 14, so two must
// follow.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) n = 0;
    else if ((c >> 5) == 6) n = 1;
    else if ((c >> 4) == 14) n = 2;
    else if ((c >> 3) == 30) n = 3;
    else return false;
    // Catches a sequence cut off at the end before the loop below reads past it: with 2 bytes left
    // and n = 2, 0 + 2 >= 2 refuses.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Every byte of the longer input is visited; the length difference is
  // folded into the result rather than returned early.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // Starting at 1 for unequal lengths is needed because the shorter input is padded with zero
  // bytes: "a" and "a" followed by a zero byte would otherwise show no difference.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Tells a browser opening a page from a script calling the API, so that only the former gets the
// help page in place of JSON.
bool wants_html_page(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return ascii_lower(req.header("Accept")).find("text/html") != std::string::npos;
}

std::string sign_in_help_page(bool password_set) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Sign in to Lumora Agent</title>\n"
      "<style>body{font:16px/1.5 system-ui,sans-serif;max-width:40em;margin:3em auto;padding:0 1em;"
      "color:#e6edf3;background:#0f1418}code{background:#1b232b;padding:0 .3em}a{color:#7be8fb}</style>\n"
      "</head>\n<body>\n<h1>Sign in to Lumora Agent</h1>\n";
  // Without a password is_basic_authorized refuses everyone, so advice on what to type would be
  // useless; the page explains how to set one instead.
  if (!password_set) {
    page +=
        "<p>This agent has no admin password, so no one can sign in. Set <code>CATALOG_ADMIN_PASSWORD</code> "
        "in the agent's environment (or start it with the run command or the menu-bar app, which make one) "
        "and restart it.</p>\n";
  } else {
    page +=
        "<p><a href=\"/\">Reload this page</a> and enter the user name and password when your browser asks.</p>\n"
        "<ul>\n<li>The user name is <code>admin</code>, unless <code>CATALOG_ADMIN_USER</code> names another.</li>\n"
        "<li>The password is the one in <code>CATALOG_ADMIN_PASSWORD</code>. When the menu-bar app started the "
        "agent, it is kept in <code>~/Library/Application Support/KeldraAgent/runtime/admin-password</code>; "
        "when the run command (<code>scripts/run</code>) did, in "
        "<code>~/.local/share/lumora-agent/admin-password</code>.</li>\n</ul>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

// Looks at the peer address of the connection and not at a header, which a client could fill in as
// it likes. Only these three spellings match.
bool request_from_loopback(const Request& req) {
  std::string peer = ascii_lower(trim(req.remote_addr));
  return peer == "127.0.0.1" || peer == "::1" || peer == "localhost";
}

// Accepts the loopback names, bare or with the listening port: for 8787, "localhost" and
// "localhost:8787" pass while "localhost:9000" does not. A missing header passes here, because
// host_header_well_formed decides when it may be missing.
bool request_host_is_allowed(const Request& req, int port) {
  if (!req.has_header("Host")) return true;
  std::string host = ascii_lower(trim(req.header("Host")));
  std::string port_text = std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    std::string n = name;
    if (host == n || host == n + ":" + port_text) return true;
  }
  return false;
}

bool host_header_well_formed(const Request& req) {
  size_t count = req.headers.count("Host");
  // Counted first, because a single lookup would hide a repeated header; even two equal values are
  // refused.
  if (count > 1) return false;
  if (count == 0) return req.version == "HTTP/1.0";
  return !trim(req.header("Host")).empty();
}

bool has_json_content_type(const Request& req) {
  std::string type = req.header("Content-Type");
  // Parameters are cut off before comparing, so "application/json; charset=utf-8" counts as JSON.
  auto semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  return ascii_lower(trim(type)) == "application/json";
}

// HttpOnly keeps the token from page scripts and SameSite=Strict keeps it off cross-site requests.
// The token is written unquoted and unescaped, so it must not contain a semicolon. `max_age` is in
// seconds.
std::string local_session_cookie(const std::string& token, long long max_age) {
  return std::string(kLocalSessionCookieName) + "=" + token + "; HttpOnly; Max-Age=" +
         std::to_string(max_age) + "; Path=/; SameSite=Strict";
}

// Searches the Cookie headers in order and returns the first match, which may be an empty value;
// nullopt means that the name does not occur. Names are compared with their case.
std::optional<std::string> request_cookie(const Request& req, const std::string& name) {
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& header = it->second;
    size_t pos = 0;
    // The last pair has no semicolon, so `end` becomes the header size and `pos` one more, which
    // ends the loop. For a=1; b="x" the pairs end at 3 and 10, and the second gives x without its
    // quotes.
    while (pos <= header.size()) {
      size_t end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string pair = trim(std::string_view(header).substr(pos, end - pos));
      auto eq = pair.find('=');
      if (eq != std::string::npos && trim(pair.substr(0, eq)) == name) {
        std::string value = trim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return value;
      }
      pos = end + 1;
    }
  }
  return std::nullopt;
}

AuthLayer::AuthLayer(const Settings& settings, const OriginPolicy& origins, AuthDeps deps,
                     int port)
    : settings_(settings), origins_(origins), deps_(std::move(deps)) {
  // The origins of pages this service serves itself. They count as its own even when the
  // configured origins do not list them.
  own_origins_ = {"http://127.0.0.1:" + std::to_string(port),
                  "http://localhost:" + std::to_string(port)};
}

// Expects "Basic", a space and base64 of user:password. Text that does not decode, is not UTF-8 or
// lacks a colon is refused like a wrong password.
bool AuthLayer::is_basic_authorized(const std::string& authorization) const {
  if (!starts_with_ci(authorization, "basic ")) return false;
  auto space = authorization.find(' ');
  std::optional<std::string> decoded = base64_decode(trim(authorization.substr(space + 1)));
  if (!decoded || !valid_utf8(*decoded)) return false;
  // The first colon separates the two, so a password may contain colons: "admin:p:w" means the
  // user "admin" and the password "p:w".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  // An unset or empty password admits no one; without this test an empty one would match "admin:".
  if (!settings_.ADMIN_PASSWORD || settings_.ADMIN_PASSWORD->empty()) return false;
  // Both comparisons always run, so the time taken does not tell which
  // half was wrong.
  bool user_ok = constant_time_equals(decoded->substr(0, colon), settings_.ADMIN_USER);
  bool password_ok = constant_time_equals(decoded->substr(colon + 1), *settings_.ADMIN_PASSWORD);
  return user_ok & password_ok;
}

// Needs a stored owner, because the local session acts in that owner's name and has no identity of
// its own.
bool AuthLayer::local_offline_auth_available() const {
  return settings_.firebase_mode() && !trim(deps_.current_owner()).empty();
}

bool AuthLayer::request_has_local_offline_auth(const Request& req) const {
  if (!local_offline_auth_available() || !request_from_loopback(req)) return false;
  std::optional<std::string> cookie = request_cookie(req, kLocalSessionCookieName);
  if (!cookie) return false;
  std::string value = trim(*cookie);
  // Two empty strings compare equal, so an empty cookie or an unconfigured token has to be ruled
  // out before the comparison.
  if (value.empty() || settings_.LOCAL_SESSION_TOKEN.empty()) return false;
  return constant_time_equals(value, settings_.LOCAL_SESSION_TOKEN);
}

// The signed-in account comes first, then the stored owner, then the configured admin user. Only
// the last two go through normalization; the uid from the claims is returned as it stands.
std::string AuthLayer::request_owner_uid(const RequestContext& ctx) const {
  if (ctx.firebase_claims && ctx.firebase_claims->is_object()) {
    std::string uid = text_field(*ctx.firebase_claims, "uid");
    if (!uid.empty()) return uid;
  }
  std::string owner = trim(deps_.current_owner());
  return deps_.normalize_owner_uid(owner.empty() ? settings_.ADMIN_USER : owner);
}

// Basic mode has no accounts, so it yields no scope, where firebase mode always yields an owner.
std::optional<std::string> AuthLayer::owner_scope_for_request(const RequestContext& ctx) const {
  if (!settings_.firebase_mode()) return std::nullopt;
  return request_owner_uid(ctx);
}

// Judges the path alone; `decide` checks separately that the peer is on loopback. In basic mode
// only cache-sync is open, since session and pair then need the password.
bool AuthLayer::is_open_loopback_path(const std::string& path) const {
  if (path == kCacheSyncPath) return true;
  return settings_.firebase_mode() && (path == kSessionPath || path == kPairPath);
}

bool AuthLayer::is_own_origin(const std::string& origin) const {
  for (const auto& own : own_origins_) {
    if (origin == own) return true;
  }
  return false;
}

// The stricter of the two origin checks: a listed origin or the service's own. A request without
// an Origin header passes, as programs other than browsers usually send none.
bool AuthLayer::origin_may_use_open_path(const Request& req) const {
  if (!req.has_header("Origin")) return true;
  std::string origin = trim(req.header("Origin"));
  return origins_.is_listed(origin) || is_own_origin(origin);
}

// Asks cors_allows instead of is_listed, so an origin admitted only through the pattern may change
// state, though it may not bind the agent to an owner.
bool AuthLayer::origin_may_change_state(const Request& req) const {
  if (!req.has_header("Origin")) return true;
  std::string origin = trim(req.header("Origin"));
  return origins_.cors_allows(origin) || is_own_origin(origin);
}

Response AuthLayer::refuse(const Request& req, int status, const std::string& detail,
                           const Headers& extra) const {
  // A refusal made here never reaches the CORS layer behind `next`, so the origin policy is handed
  // over for the answer to be readable by an allowed page.
  return cors_detail_response(origins_, req, status, detail, extra);
}

Response AuthLayer::handle(const Request& req, RequestContext& ctx, const Next& next) const {
  if (req.method == "OPTIONS") {
    Response res;
    bool guarded = is_open_loopback_path(req.path) || owner_binding_path(req.path);
    // Browsers send preflights without credentials, so they cannot be asked to sign in. A foreign
    // page is stopped already at this point for the guarded paths, before its real request is
    // sent.
    if (is_preflight(req) && guarded && !origin_may_use_open_path(req)) {
      res = refuse(req, 403, kForeignOriginText);
    } else {
      res = next(req, ctx);
    }
    // Done after either outcome, so a refused preflight carries this header as well; the 403
    // status still stops the browser.
    if (ascii_lower(trim(req.header("Access-Control-Request-Private-Network"))) == "true") {
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
    return res;
  }
  return decide(req, ctx, next);
}

Response AuthLayer::decide(const Request& req, RequestContext& ctx, const Next& next) const {
  const std::string& path = req.path;
  // Answered before any origin or credential check, so that a health probe needs no password in
  // either mode.
  if (path == kHealthPath) return next(req, ctx);

  if (path == kCacheSyncPath) {
    // This path asks for no credentials in either mode, so the peer address and the origin are all
    // that guard it.
    if (!request_from_loopback(req)) return refuse(req, 403, kLoopbackRequiredText);
    if (!origin_may_use_open_path(req)) return refuse(req, 403, kForeignOriginText);
    return next(req, ctx);
  }

  // Claiming, reassigning or re-pairing the agent is never open to pages
  // admitted only through the origin pattern.
  if (owner_binding_path(path) && !origin_may_use_open_path(req)) {
    return refuse(req, 403, kForeignOriginText);
  }

  if (!settings_.firebase_mode()) {
    // The browser sends remembered basic credentials along with any
    // cross-site form post, so the credentials alone do not show that the
    // operator meant the change.
    if (state_changing(req.method) && !origin_may_change_state(req)) {
      return refuse(req, 403, kForeignOriginText);
    }
    if (is_basic_authorized(req.header("Authorization"))) return next(req, ctx);
    Headers extra;
    // This header makes a browser prompt for the user name and password.
    extra.emplace("WWW-Authenticate", kBasicRealmHeader);
    Response refused = refuse(req, 401, kAuthRequiredText, extra);
    // Only the body and its type are replaced. The status stays 401 and the header stays set, so
    // the browser still prompts, and the page appears once the prompt is dismissed.
    if (wants_html_page(req)) {
      const bool password_set = settings_.ADMIN_PASSWORD && !settings_.ADMIN_PASSWORD->empty();
      refused.body = sign_in_help_page(password_set);
      refused.content_type = "text/html; charset=utf-8";
    }
    return refused;
  }

  // Open without sign-in, because the page and its configuration must load before anyone can sign
  // in.
  if (path == "/" || path == "/auth-config") return next(req, ctx);

  // On loopback these two go on without the Authorization header being decoded, so the context
  // holds no claims. From another machine they need a token like the rest of the API.
  if ((path == kSessionPath || path == kPairPath) && request_from_loopback(req)) {
    if (!origin_may_use_open_path(req)) return refuse(req, 403, kForeignOriginText);
    return next(req, ctx);
  }

  // In firebase mode only paths under /api/ require sign-in; rfind with position 0 is a plain
  // prefix test.
  if (path.rfind("/api/", 0) != 0) return next(req, ctx);

  std::string authorization = req.header("Authorization");
  if (!authorization.empty()) {
    // A token that cannot be decoded is not refused at once: control falls through to the local
    // session cookie below, so an owner on this machine can still get in.
    if (std::optional<Json> claims = deps_.decode_bearer(authorization)) {
      ctx.firebase_claims = *claims;
      std::string uid = claims->is_object() ? text_field(*claims, "uid") : std::string();
      // A decoded token that names no account ends here with 401 and does not fall back to the
      // cookie.
      if (uid.empty()) return refuse(req, 401, kTokenWithoutUidText);
      // The first account to sign in becomes the owner; a page that only the
      // origin pattern admits may not be the one that makes that claim.
      if (trim(deps_.current_owner()).empty() && !origin_may_use_open_path(req)) {
        return refuse(req, 403, kForeignOriginText);
      }
      OwnerOutcome outcome = deps_.ensure_owner(uid, false);
      if (outcome.refused) {
        std::string text = trim(outcome.refusal_text);
        if (text.empty()) text = kDifferentAccountText;
        if (owner_reassign_allowed(path)) {
          // The request goes on with the other account's claims in the context, so the handler
          // must read this text to notice that the caller is not the owner.
          ctx.agent_owner_mismatch_detail = text;
          return next(req, ctx);
        }
        return refuse(req, 403, text);
      }
      // Drives are moved only when the owner has just changed, so later requests by the same
      // account skip this work.
      if (outcome.changed) {
        int moved = deps_.claim_legacy_drives(uid);
        if (moved > 0) {
          log_info(strfmt("Migrated %d legacy drive(s) to newly claimed owner %s.", moved,
                          uid.c_str()));
        }
      }
      return next(req, ctx);
    }
  }

  // Tried after the bearer token, so a valid token decides who the caller is even when the cookie
  // is present too.
  if (request_has_local_offline_auth(req)) {
    ctx.local_offline_auth = true;
    Json claims = Json::object();
    // Builds claims for the stored owner, so that request_owner_uid finds a uid just as it does
    // after a token. The flag set above tells the two kinds of sign-in apart.
    claims["uid"] = deps_.normalize_owner_uid(trim(deps_.current_owner()));
    ctx.firebase_claims = claims;
    return next(req, ctx);
  }
  return refuse(req, 401, kSignInRequiredText);
}

}  // namespace lumora::http
