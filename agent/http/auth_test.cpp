/*
 * Checks AuthLayer and the free functions beside it against a fake owner store held in memory,
 * with no network or real token check. A Fixture builds the settings, the origin policy and the
 * layer; a test changes the fixture's owner, pin or token claims, then sends a Request from make()
 * through run(). What the layer answers is read from the returned Response, and what it passed on
 * from `reached` and `seen`, which run() clears before handling a request. Owner state carries
 * over between runs of the same Fixture, so the order of requests inside a test often matters. The
 * last tests call the Host, cookie and content type helpers directly and need no layer.
 */
#include "agent/http/auth.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/base/log.h"
#include "agent/base/settings.h"

namespace lumora::http {
namespace {

// Standard base64 with padding, used to build Authorization headers. Three bytes become four
// characters; a tail of one byte gives two characters and "==", and a tail of two gives three and
// "=". For example "a" becomes "YQ==" and "ab" becomes "YWI=". Empty input gives an empty string.
std::string b64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The bound is written as i + 2 < size because size is unsigned: size - 2 would wrap to a huge
  // number for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter for bytes above 0x7f. Where char is signed, "\xff" would otherwise
    // widen to a negative int, and its sign bits would spill over the other bytes of the group and
    // push the table index out of range.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // After the loop i is a multiple of three and at most two bytes remain. With one byte left, v
  // holds it in the top 8 of 24 bits, so just the first two 6-bit groups carry data.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// A layer with a fake owner store; records what reached the next stage.
struct Fixture {
  // The layer keeps a reference to these settings, so they must outlive it. Members are destroyed
  // in reverse order of declaration, which is why settings and origins stand before layer.
  Settings settings;
  // The owner as the fake store would have persisted it; "" means nobody has claimed the agent.
  // Tests set it directly to start from an owned agent.
  std::string owner;
  // When not empty, it overrides `owner` in current_owner and makes ensure_owner refuse every
  // other uid.
  std::string pinned;
  // One entry for each call of claim_legacy_drives, so its size shows how often the layer moved
  // drives and not just whether it did.
  std::vector<std::string> claimed_legacy;
  std::optional<Json> token_claims;  // what the bearer decoder returns
  // Counts calls of the bearer decoder, which lets a test show that a path was decided without
  // looking at a token.
  int decode_calls = 0;
  std::unique_ptr<OriginPolicy> origins;
  std::unique_ptr<AuthLayer> layer;
  bool reached = false;
  // A copy of the context as the next stage saw it. It stays at its defaults when the layer
  // refuses, so read it only after a request that was handed on.
  RequestContext seen;

  // The default password contains a colon on purpose, so every test that signs in also relies on
  // the split at the first colon. Passing nullopt stands for no password set, which differs from
  // an empty string.
  explicit Fixture(const std::string& mode, std::optional<std::string> password = "s3cret:pw") {
    settings.ADMIN_AUTH_MODE = mode;
    settings.ADMIN_USER = "admin";
    settings.ADMIN_PASSWORD = password;
    settings.ADMIN_ALLOWED_ORIGINS = {"https://admin.example.test", "http://127.0.0.1:8787",
                                      "http://localhost:8787", "http://localhost:5173"};
    if (mode == "firebase") settings.ADMIN_ALLOWED_ORIGIN_REGEX = kDefaultFirebaseOriginRegex;
    settings.LOCAL_SESSION_TOKEN = "tok-abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    rebuild();
  }

  // Builds the policy first, because the layer stores a reference to it. The lambdas capture
  // `this`, so a Fixture must stay at its address once built; in return, changes to owner, pinned
  // or token_claims take effect on the next request without another rebuild.
  void rebuild() {
    origins = std::make_unique<OriginPolicy>(settings.ADMIN_ALLOWED_ORIGINS,
                                             settings.ADMIN_ALLOWED_ORIGIN_REGEX);
    AuthDeps deps;
    deps.current_owner = [this] { return pinned.empty() ? owner : pinned; };
    // Mirrors the contract of OwnerOutcome: a pin decides first, then an unowned agent is claimed,
    // or reassigned if the caller allows it, and any other uid is refused. With owner "alice", uid
    // "bob" and reassign false the result is refused; with reassign true the owner would become
    // "bob" and `changed` would be set. The same uid again gives neither flag.
    deps.ensure_owner = [this](const std::string& uid, bool reassign) {
      OwnerOutcome out;
      if (!pinned.empty() && pinned != uid) {
        out.refused = true;
        out.refusal_text = "This local agent is pinned to a different account.";
      } else if (!pinned.empty()) {
      } else if (owner.empty() || (reassign && owner != uid)) {
        owner = uid;
        out.changed = true;
      } else if (owner != uid) {
        out.refused = true;
        out.refusal_text = "This local agent belongs to a different account.";
      }
      return out;
    };
    deps.claim_legacy_drives = [this](const std::string& o) {
      claimed_legacy.push_back(o);
      return 2;
    };
    // Falls back to "local-admin", a value unlike the fixture's ADMIN_USER, so a test can tell
    // which fallback produced a uid.
    deps.normalize_owner_uid = [this](const std::string& v) {
      if (!v.empty()) return v;
      return pinned.empty() ? std::string("local-admin") : pinned;
    };
    // Ignores the header text and returns whatever claims the test set. Whether a request counts
    // as signed in is thus chosen through token_claims, not through the token string.
    deps.decode_bearer = [this](const std::string&) {
      ++decode_calls;
      return token_claims;
    };
    // The port must match the 8787 in the listed loopback origins, since the layer also takes it
    // to work out the agent's own origin.
    layer = std::make_unique<AuthLayer>(settings, *origins, deps, 8787);
  }

  // Sends one request through the layer with a next stage that answers 200 "routed". Clearing
  // `reached` and `seen` first keeps a refused request from showing the result of the one before
  // it.
  Response run(Request req) {
    reached = false;
    seen = RequestContext{};
    if (req.remote_addr.empty()) req.remote_addr = "127.0.0.1";
    RequestContext ctx;
    Response res = layer->handle(req, ctx, [this](const Request&, RequestContext& c) {
      reached = true;
      seen = c;
      return detail_response(200, "routed");
    });
    return res;
  }
};

// The peer defaults to loopback, so a test that wants to avoid the paths open to local callers has
// to name another address.
Request make(const std::string& method, const std::string& path,
             std::initializer_list<std::pair<std::string, std::string>> headers = {},
             const std::string& peer = "127.0.0.1") {
  Request r;
  r.method = method;
  r.path = path;
  r.remote_addr = peer;
  for (const auto& [k, v] : headers) r.headers.emplace(k, v);
  return r;
}

// Parses the body as JSON, so use it on JSON answers only; the sign-in page is checked by
// searching its text instead.
std::string detail_of(const Response& res) { return Json::parse(res.body).value("detail", ""); }

TEST(BasicCredentials, Forms) {
  Fixture f("basic");
  // The accepted rows vary the case of the scheme and the spaces around the value. The refused
  // rows include a password one character too long and one too short, so a comparison that stopped
  // at the shorter input would fail here, and bytes that do not decode to UTF-8 must give false,
  // not an exception.
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {"Basic " + b64("admin:s3cret:pw"), true},  // password with a colon
      {"BASIC " + b64("admin:s3cret:pw"), true},
      {"basic   " + b64("admin:s3cret:pw") + "  ", true},
      {"Basic " + b64("admin:wrong"), false},
      {"Basic " + b64("Admin:s3cret:pw"), false},
      {"Basic " + b64("admin:s3cret:pw!"), false},
      {"Basic " + b64("admin:s3cret:p"), false},
      {"Basic " + b64("admins3cretpw"), false},  // no colon
      {"Basic !!notbase64!!", false},
      {"Basic " + b64("\xff\xfe:x"), false},  // not UTF-8
      {"Basic " + b64("\xc3\xa9l\xc3\xa8ve:\xe2\x82\xac"), false},
      {"Bearer " + b64("admin:s3cret:pw"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.layer->is_basic_authorized(c.header), c.ok) << c.header;

  // An empty password and a missing one both refuse "admin:", although the empty string sent would
  // equal the configured one. Without this rule an agent with no password would let in anyone who
  // knows the user name.
  Fixture empty("basic", std::string());
  EXPECT_FALSE(empty.layer->is_basic_authorized("Basic " + b64("admin:")));
  Fixture unset("basic", std::nullopt);
  EXPECT_FALSE(unset.layer->is_basic_authorized("Basic " + b64("admin:")));
}

TEST(BasicCredentials, NonAsciiCredentialsCompare) {
  Fixture f("basic", "\xe2\x82\xac-pass");
  // Changed after the layer was built and without rebuild(); this works because the layer reads
  // the settings through its reference.
  f.settings.ADMIN_USER = "\xc3\xa9l\xc3\xa8ve";
  EXPECT_TRUE(f.layer->is_basic_authorized("Basic " + b64("\xc3\xa9l\xc3\xa8ve:\xe2\x82\xac-pass")));
}

TEST(ConstantTimeEquals, ComparesWholeInputs) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("", "a"));
  EXPECT_TRUE(constant_time_equals("", ""));
  // The length is passed explicitly because the literal alone would end at the NUL byte. A
  // comparison that treated its inputs as C strings would see "a" twice and wrongly report them
  // equal.
  EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), "a"));
}

TEST(DecisionTable, BasicMode) {
  Fixture f("basic");
  std::string good = "Basic " + b64("admin:s3cret:pw");
  struct Case {
    Request req;
    int status;  // 200: handed on
    std::string detail;
  };
  // Paths that are open in firebase mode, such as "/", "/auth-config", session and pair, ask for
  // credentials here. An unknown path with good credentials is still handed on, since answering
  // 404 is left to the routes.
  std::vector<Case> cases = {
      {make("OPTIONS", "/api/drives"), 200, "routed"},
      {make("GET", "/healthz"), 200, "routed"},
      {make("POST", "/api/mounted-volumes/cache-sync"), 200, "routed"},
      {make("POST", "/api/mounted-volumes/cache-sync", {}, "10.0.0.5"), 403, "Loopback access required."},
      {make("GET", "/"), 401, "Authentication required"},
      {make("GET", "/auth-config"), 401, "Authentication required"},
      {make("GET", "/api/session"), 401, "Authentication required"},
      {make("POST", "/api/agent/pair"), 401, "Authentication required"},
      {make("GET", "/api/drives", {{"Authorization", "Basic " + b64("admin:nope")}}), 401,
       "Authentication required"},
      {make("GET", "/api/drives", {{"Authorization", good}}), 200, "routed"},
      {make("GET", "/nowhere", {{"Authorization", good}}), 200, "routed"},
      {make("GET", "/healthz/", {}), 401, "Authentication required"},  // exact path only
  };
  for (auto& c : cases) {
    Response res = f.run(c.req);
    EXPECT_EQ(res.status, c.status) << c.req.method << " " << c.req.path;
    EXPECT_EQ(detail_of(res), c.detail) << c.req.path;
    // The challenge header belongs to the 401 alone. A 403 for a caller outside loopback must not
    // carry it, or the browser would prompt for a password that cannot help.
    if (c.status == 401) {
      EXPECT_EQ(res.header("WWW-Authenticate"), "Basic realm=\"Lumora Admin\"");
    } else {
      EXPECT_EQ(res.header("WWW-Authenticate"), "");
    }
  }
  // Basic mode decides without calling the bearer decoder, even for requests that carry an
  // Authorization header.
  EXPECT_EQ(f.decode_calls, 0);
}

// A browser loading a page gets a page that says how to sign in (what it
// shows once its prompt is cancelled); API callers keep the JSON refusal.
TEST(DecisionTable, BasicModeRefusalIsAPageForABrowserLoadingAPage) {
  const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
  struct Case {
    std::optional<std::string> password;
    Request req;
    bool page;
    const char* says;
  } cases[] = {
      {"s3cret:pw", make("GET", "/", {{"Accept", html}}), true, "The user name is <code>admin</code>"},
      {"s3cret:pw", make("HEAD", "/", {{"Accept", "TEXT/HTML"}}), true, "KeldraAgent/runtime/admin-password"},
      {std::nullopt, make("GET", "/", {{"Accept", html}}), true, "This agent has no admin password"},
      {"s3cret:pw", make("GET", "/api/drives", {{"Accept", "*/*"}}), false, ""},
      {"s3cret:pw", make("GET", "/"), false, ""},
      {"s3cret:pw", make("POST", "/api/drives", {{"Accept", html}, {"Origin", "http://127.0.0.1:8787"}}), false, ""},
  };
  for (auto& c : cases) {
    // A new fixture for each row, because the password is part of the row and the page says
    // something different when there is none.
    Fixture f("basic", c.password);
    Response res = f.run(c.req);
    SCOPED_TRACE(c.req.method + " " + c.req.path);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.header("WWW-Authenticate"), "Basic realm=\"Lumora Admin\"");
    if (c.page) {
      EXPECT_EQ(res.content_type, "text/html; charset=utf-8");
      EXPECT_NE(res.body.find("<h1>Sign in to Lumora Agent</h1>"), std::string::npos);
      EXPECT_NE(res.body.find(c.says), std::string::npos) << res.body;
      // The page may say where the password is kept but must not show the password itself.
      EXPECT_EQ(res.body.find("s3cret"), std::string::npos);
    } else {
      EXPECT_EQ(detail_of(res), "Authentication required");
    }
  }
}

TEST(DecisionTable, FirebaseModeOpenPaths) {
  Fixture f("firebase");
  // The fake decoder would report alice for any token, yet the 401 rows send no Authorization
  // header and must still be refused.
  f.token_claims = Json{{"uid", "alice"}};
  struct Case {
    Request req;
    int status;
    std::string detail;
  };
  std::vector<Case> cases = {
      {make("GET", "/"), 200, "routed"},
      {make("GET", "/auth-config"), 200, "routed"},
      {make("GET", "/healthz"), 200, "routed"},
      {make("GET", "/api/session"), 200, "routed"},
      {make("POST", "/api/agent/pair"), 200, "routed"},
      {make("POST", "/api/mounted-volumes/cache-sync"), 200, "routed"},
      {make("POST", "/api/mounted-volumes/cache-sync", {}, "192.168.1.9"), 403, "Loopback access required."},
      {make("GET", "/favicon.ico"), 200, "routed"},
      {make("GET", "/api/drives"), 401, kSignInRequiredText},
      {make("GET", "/api/session", {}, "10.1.1.1"), 401, kSignInRequiredText},
      {make("POST", "/api/agent/link"), 401, kSignInRequiredText},
  };
  for (auto& c : cases) {
    Response res = f.run(c.req);
    EXPECT_EQ(res.status, c.status) << c.req.path;
    EXPECT_EQ(detail_of(res), c.detail) << c.req.path;
    EXPECT_EQ(res.header("WWW-Authenticate"), "");
  }
  // Row 6 never looks at a token.
  f.decode_calls = 0;
  Response res = f.run(make("GET", "/api/session", {{"Authorization", "Bearer x"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(f.decode_calls, 0);
  EXPECT_FALSE(f.seen.firebase_claims.has_value());
}

TEST(DecisionTable, FirebaseTokenClaimsOwnerAndMovesLegacyDrives) {
  Fixture f("firebase");
  // The spaces show that the uid is trimmed before it is stored, compared or used as an owner
  // scope.
  f.token_claims = Json{{"uid", " alice "}};
  Response res = f.run(make("GET", "/api/drives", {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(f.owner, "alice");
  EXPECT_EQ(f.claimed_legacy, std::vector<std::string>{"alice"});
  EXPECT_EQ(f.layer->request_owner_uid(f.seen), "alice");
  EXPECT_EQ(f.layer->owner_scope_for_request(f.seen), std::optional<std::string>("alice"));

  // The same account again: no second claim.
  f.run(make("GET", "/api/drives", {{"Authorization", "Bearer t"}}));
  // Drives are moved only when ensure_owner reports a change, so a repeated sign-in leaves the
  // count at one.
  EXPECT_EQ(f.claimed_legacy.size(), 1u);

  // Another account: refused outside the reassign paths, handed on within.
  f.token_claims = Json{{"uid", "bob"}};
  res = f.run(make("GET", "/api/drives", {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(detail_of(res), "This local agent belongs to a different account.");
  EXPECT_FALSE(f.reached);
  for (const char* path : {"/api/session", "/api/agent/link", "/api/agent/pair"}) {
    res = f.run(make("POST", path, {{"Authorization", "Bearer t"}}, "10.0.0.1"));
    EXPECT_EQ(res.status, 200) << path;
    ASSERT_TRUE(f.seen.agent_owner_mismatch_detail.has_value()) << path;
    EXPECT_EQ(*f.seen.agent_owner_mismatch_detail, "This local agent belongs to a different account.");
  }
  // The fake would have switched to bob had the layer allowed reassignment, so this also shows
  // that the layer itself does not reassign on these paths.
  EXPECT_EQ(f.owner, "alice");
}

TEST(DecisionTable, FirebaseTokenWithoutUidAndPinnedOwner) {
  Fixture f("firebase");
  // A uid of spaces only is empty after trimming and counts as missing, which gives a 401 and not
  // an ownership refusal.
  f.token_claims = Json{{"uid", "  "}};
  Response res = f.run(make("GET", "/api/drives", {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(detail_of(res), kTokenWithoutUidText);

  f.pinned = "pinned-uid";
  f.token_claims = Json{{"uid", "bob"}};
  res = f.run(make("GET", "/api/drives", {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(res.status, 403);
  // The text comes from the fake's ensure_owner, so the layer passes on the refusal it was given
  // instead of its own wording.
  EXPECT_EQ(detail_of(res), "This local agent is pinned to a different account.");
}

TEST(DecisionTable, LocalOfflineSession) {
  Fixture f("firebase");
  std::string cookie = std::string(kLocalSessionCookieName) + "=" + f.settings.LOCAL_SESSION_TOKEN;
  // No owner yet: the session admits nothing.
  Response res = f.run(make("GET", "/api/drives", {{"Cookie", cookie}}));
  EXPECT_EQ(res.status, 401);
  EXPECT_FALSE(f.layer->local_offline_auth_available());

  // Once an owner exists the same cookie is enough, and the layer fills in claims with that
  // owner's uid so that handlers see the same shape as after a token sign-in.
  f.owner = "alice";
  res = f.run(make("GET", "/api/drives", {{"Cookie", "a=b; " + cookie + "; c=d"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(f.seen.local_offline_auth);
  EXPECT_EQ(f.seen.firebase_claims->value("uid", ""), "alice");

  // A token that does not verify falls back to the cookie.
  f.token_claims.reset();
  res = f.run(make("GET", "/api/drives", {{"Cookie", cookie}, {"Authorization", "Token abc"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(f.seen.local_offline_auth);

  // A cookie of an earlier run, an empty one, or one from another peer.
  for (auto req : {make("GET", "/api/drives", {{"Cookie", std::string(kLocalSessionCookieName) + "=old-token"}}),
                   make("GET", "/api/drives", {{"Cookie", std::string(kLocalSessionCookieName) + "=  "}}),
                   make("GET", "/api/drives", {{"Cookie", cookie}}, "10.0.0.2")}) {
    res = f.run(req);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(detail_of(res), kSignInRequiredText);
  }

  // Basic mode never uses the session.
  Fixture b("basic");
  b.owner = "alice";
  EXPECT_FALSE(b.layer->local_offline_auth_available());
  EXPECT_EQ(b.run(make("GET", "/api/drives", {{"Cookie", cookie}})).status, 401);
}

TEST(DecisionTable, OwnerUidAndScope) {
  Fixture b("basic");
  RequestContext none;
  // The fake's own fallback is "local-admin", so "admin" shows that the layer chose a name before
  // normalizing. Once an owner exists, it takes precedence over that name.
  EXPECT_EQ(b.layer->request_owner_uid(none), "admin");
  EXPECT_FALSE(b.layer->owner_scope_for_request(none).has_value());
  b.owner = "owner-1";
  EXPECT_EQ(b.layer->request_owner_uid(none), "owner-1");

  Fixture f("firebase");
  // In firebase mode a scope is present even when the context holds no claims, so a query is not
  // left unscoped by accident.
  EXPECT_EQ(f.layer->owner_scope_for_request(none), std::optional<std::string>("admin"));
}

TEST(PrivateNetwork, PreflightHeaderAddedInBothModes) {
  for (const char* mode : {"basic", "firebase"}) {
    Fixture f(mode);
    // The value " TRUE " must be matched after trimming and without regard to case. The fake next
    // stage does not set the response header, so it has to come from the layer.
    Response res = f.run(make("OPTIONS", "/api/drives",
                              {{"Access-Control-Request-Private-Network", " TRUE "},
                               {"Origin", "https://admin.example.test"},
                               {"Access-Control-Request-Method", "GET"}}));
    EXPECT_EQ(res.header("Access-Control-Allow-Private-Network"), "true") << mode;
    res = f.run(make("OPTIONS", "/api/drives", {{"Access-Control-Request-Private-Network", "false"}}));
    EXPECT_EQ(res.header("Access-Control-Allow-Private-Network"), "") << mode;
  }
}

// Paths open to loopback without credentials accept browser requests only
// from exactly listed origins or the agent's own.
TEST(OpenPaths, ForeignOriginsRefused) {
  Fixture f("firebase");
  // Two rows match the pattern but are not listed, and must be refused. "null" is what browsers
  // send for opaque origins such as sandboxed frames, and the ".evil" row would pass if origins
  // were compared by prefix.
  struct Case {
    std::string origin;  // "" = no Origin header
    bool admitted;
  } cases[] = {
      {"", true},
      {"https://admin.example.test", true},
      {"http://127.0.0.1:8787", true},
      {"http://localhost:8787", true},
      {"https://evil.example", false},        // allowed by the pattern, not listed
      {"http://localhost:9999", false},       // pattern again
      {"null", false},
      {"http://127.0.0.1:8787.evil", false},
  };
  for (const char* path : {"/api/session", "/api/agent/pair", "/api/mounted-volumes/cache-sync"}) {
    for (const auto& c : cases) {
      Request req = make("POST", path);
      if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
      Response res = f.run(req);
      EXPECT_EQ(f.reached, c.admitted) << path << " " << c.origin;
      if (!c.admitted) {
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(detail_of(res), kForeignOriginText);
      }
      // Preflights from the same origins.
      if (!c.origin.empty()) {
        // The preflight must agree with the request it announces: a refused origin gets 403 from
        // the layer itself and never reaches the CORS stage.
        Request pre = make("OPTIONS", path, {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
        Response p = f.run(pre);
        EXPECT_EQ(f.reached, c.admitted) << "preflight " << path << " " << c.origin;
        if (!c.admitted) {
          EXPECT_EQ(p.status, 403);
        }
      }
    }
  }
  // Basic mode: session and pair need credentials anyway; cache-sync keeps
  // the rule.
  Fixture b("basic");
  Request req = make("POST", "/api/mounted-volumes/cache-sync", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(b.run(req).status, 403);
}

// Pages admitted only through the firebase-mode pattern may use an owned
// agent but never claim, reassign or re-pair it.
TEST(OwnerBinding, PatternOriginsCannotClaimOrRebind) {
  const std::string evil = "https://evil.example";  // matches the pattern
  const std::string listed = "https://admin.example.test";
  Fixture f("firebase");
  // Starts with an unowned agent and a token that verifies, so nothing but the origin rule can
  // stop the claim.
  f.token_claims = Json{{"uid", "mallory"}};
  auto with_origin = [](const std::string& method, const std::string& path, const std::string& origin) {
    return make(method, path, {{"Authorization", "Bearer t"}, {"Origin", origin}});
  };

  // No owner yet: a signed-in request from a pattern origin does not claim.
  for (const char* path : {"/api/drives", "/api/session", "/api/agent/link", "/api/agent/pair"}) {
    Response res = f.run(with_origin("POST", path, evil));
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(detail_of(res), kForeignOriginText) << path;
    EXPECT_FALSE(f.reached) << path;
    EXPECT_EQ(f.owner, "") << path;
    // Readable by the page, so it can tell the user why.
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), evil) << path;
  }
  EXPECT_TRUE(f.claimed_legacy.empty());

  // Owned by alice: mallory's page still cannot link or pair, whether it
  // comes from loopback or not; preflights for them fail too.
  f.owner = "alice";
  for (const char* path : {"/api/agent/link", "/api/agent/pair"}) {
    // Both peers are tried because pair takes a different way for each: from loopback it is open
    // without credentials, from elsewhere it needs the token. The origin rule has to hold on both.
    for (const char* peer : {"127.0.0.1", "10.0.0.7"}) {
      Request req = with_origin("POST", path, evil);
      req.remote_addr = peer;
      EXPECT_EQ(f.run(req).status, 403) << path << " " << peer;
      EXPECT_FALSE(f.reached);
    }
    Response pre = f.run(make("OPTIONS", path, {{"Origin", evil}, {"Access-Control-Request-Method", "POST"}}));
    EXPECT_EQ(pre.status, 403) << path;
    EXPECT_FALSE(f.reached);
    // The same preflight from a listed origin passes, so the 403 above is due to the origin and
    // not to the path.
    f.run(make("OPTIONS", path, {{"Origin", listed}, {"Access-Control-Request-Method", "POST"}}));
    EXPECT_TRUE(f.reached) << path;
  }
  EXPECT_EQ(f.owner, "alice");

  // The owner's own requests from a pattern origin keep working, and the
  // preflight of an ordinary endpoint still passes through the pattern.
  f.token_claims = Json{{"uid", "alice"}};
  // Alice already owns the agent, so no first claim is made and a pattern origin is enough for
  // ordinary paths, state changes included.
  EXPECT_EQ(f.run(with_origin("GET", "/api/drives", evil)).status, 200);
  EXPECT_EQ(f.run(with_origin("PATCH", "/api/drives/x", evil)).status, 200);
  f.run(make("OPTIONS", "/api/drives", {{"Origin", evil}, {"Access-Control-Request-Method", "GET"}}));
  EXPECT_TRUE(f.reached);

  // Listed origins and callers without Origin may claim and link.
  Fixture g("firebase");
  g.token_claims = Json{{"uid", "bob"}};
  EXPECT_EQ(g.run(with_origin("GET", "/api/drives", listed)).status, 200);
  EXPECT_EQ(g.owner, "bob");
  EXPECT_EQ(g.run(make("POST", "/api/agent/link", {{"Authorization", "Bearer t"}})).status, 200);
  EXPECT_EQ(g.run(with_origin("POST", "/api/agent/link", "http://localhost:8787")).status, 200);
}

// Basic mode: the browser adds remembered credentials to cross-site form
// posts, so state changes need an allowed origin (or none).
TEST(BasicMode, CrossSiteStateChangesRefused) {
  Fixture f("basic");
  std::string good = "Basic " + b64("admin:s3cret:pw");
  struct Case {
    std::string method;
    std::string origin;  // "" = none
    bool admitted;
  } cases[] = {
      {"POST", "", true},
      {"POST", "https://admin.example.test", true},
      {"POST", "http://127.0.0.1:8787", true},
      {"DELETE", "http://localhost:8787", true},
      {"POST", "https://evil.example", false},
      {"PATCH", "https://evil.example", false},
      {"DELETE", "null", false},
      {"POST", "http://localhost:9999", false},
      {"GET", "https://evil.example", true},  // the CORS layer withholds the answer
  };
  for (const auto& c : cases) {
    Request req = make(c.method, "/api/drives/d1/scan", {{"Authorization", good}});
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    Response res = f.run(req);
    EXPECT_EQ(f.reached, c.admitted) << c.method << " " << c.origin;
    if (!c.admitted) {
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(detail_of(res), kForeignOriginText);
    }
  }
}

TEST(HostCheck, OnlyLoopbackNamesWithOurPort) {
  // The port may be left out but must match when given, and names compare without regard to case.
  // "127.0.0.1.evil" would pass a prefix test, and names like evil.example matter because a
  // foreign name can be made to resolve to 127.0.0.1.
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8787", true}, {"localhost:8787", true}, {"[::1]:8787", true},
      {"LOCALHOST", true},      {"127.0.0.1", true},      {"evil.example:8787", false},
      {"127.0.0.1:8788", false}, {"127.0.0.1.evil:8787", false}, {"", false},
  };
  for (const auto& c : cases) {
    Request r = make("GET", "/healthz", {{"Host", c.host}});
    EXPECT_EQ(request_host_is_allowed(r, 8787), c.ok) << c.host;
  }
  // A missing Host is allowed while the empty one in the table is not; host_header_well_formed()
  // is the function that demands the header in HTTP/1.1.
  EXPECT_TRUE(request_host_is_allowed(make("GET", "/healthz"), 8787));
}

TEST(Cookie, AttributesAndParsing) {
  // The whole string is compared, so the order of the attributes is part of what this test fixes.
  EXPECT_EQ(local_session_cookie("abc", 43200),
            "kd_local_session=abc; HttpOnly; Max-Age=43200; Path=/; SameSite=Strict");
  Request r = make("GET", "/", {{"Cookie", "x=1; kd_local_session=\"v\"; y=2"}});
  // Quotes around a cookie value are removed. The name must match in full: "kd_local" is a prefix
  // of "kd_local_session" and still finds nothing.
  EXPECT_EQ(request_cookie(r, "kd_local_session"), std::optional<std::string>("v"));
  EXPECT_FALSE(request_cookie(r, "kd_local").has_value());
}

TEST(JsonContentType, OnlyApplicationJson) {
  EXPECT_TRUE(has_json_content_type(make("POST", "/", {{"Content-Type", "application/json"}})));
  EXPECT_TRUE(has_json_content_type(make("POST", "/", {{"Content-Type", "Application/JSON; charset=utf-8"}})));
  // HTML forms can send text/plain and urlencoded bodies to another site without a preflight,
  // while application/json forces one, so accepting only the latter keeps such forms out. A
  // missing type is refused too.
  EXPECT_FALSE(has_json_content_type(make("POST", "/", {{"Content-Type", "text/plain"}})));
  EXPECT_FALSE(has_json_content_type(make("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}})));
  EXPECT_FALSE(has_json_content_type(make("POST", "/")));
}

}  // namespace
}  // namespace lumora::http
