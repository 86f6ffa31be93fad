/*
 * Exercises the origin checks, the Vary helper, the CORS layer and the refusal helper by calling
 * them directly with hand-built requests, without a server. Policies are built from one shared
 * list of origins, with no pattern, the default Firebase pattern or a small pattern of the test's
 * own. The log test swaps the log sink for its duration and has to put it back.
 */
#include "agent/http/cors.h"

#include <gtest/gtest.h>

#include "agent/base/log.h"
#include "agent/base/settings.h"

namespace lumora::http {
namespace {

const std::vector<std::string> kListed = {"https://admin.example.test", "http://127.0.0.1:8787"};

// Path and remote address are fixed because the CORS code looks at the method and headers alone.
Request make(const std::string& method, std::initializer_list<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = method;
  r.path = "/api/drives";
  r.remote_addr = "127.0.0.1";
  for (const auto& [k, v] : headers) r.headers.emplace(k, v);
  return r;
}

// Plays the route behind the layer; its 200 shows that a request was passed on.
Response routed(const Request&, RequestContext&) {
  Response res = detail_response(200, "routed");
  return res;
}

// Runs each origin through a policy with the list alone and one that adds the default pattern. The
// rows where the two columns differ are those that the pattern accepts and the list does not.
TEST(OriginPolicy, ListedPatternAndRefused) {
  OriginPolicy basic(kListed, "");
  OriginPolicy firebase(kListed, kDefaultFirebaseOriginRegex);
  struct Case {
    std::string origin;
    bool basic_ok, firebase_ok;
  } cases[] = {
      {"https://admin.example.test", true, true},
      {" https://admin.example.test ", true, true},  // trimmed for the layer's check
      {"https://other.example", false, true},
      {"http://localhost:5173", false, true},
      {"http://127.0.0.1", false, true},
      {"http://evil.example", false, false},
      {"http://localhost.evil:80", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(basic.origin_is_allowed(c.origin), c.basic_ok) << c.origin;
    EXPECT_EQ(firebase.origin_is_allowed(c.origin), c.firebase_ok) << c.origin;
  }
}

TEST(OriginPolicy, PrefixMatchForLayerWholeMatchForCors) {
  OriginPolicy p({}, "https://good\\.example");
  EXPECT_TRUE(p.origin_is_allowed("https://good.example.evil"));
  EXPECT_FALSE(p.cors_allows("https://good.example.evil"));
  EXPECT_TRUE(p.cors_allows("https://good.example"));
  EXPECT_FALSE(p.origin_is_allowed("xhttps://good.example"));
}

// Four questions yield two warnings: the listed origin is accepted before the pattern matters, the
// x and y origins log one line each, and cors_allows() logs nothing.
TEST(OriginPolicy, InvalidPatternWarnsEachTime) {
  std::vector<std::string> lines;
  set_log_sink([&](LogLevel, const std::string& m) { lines.push_back(m); });
  OriginPolicy p(kListed, "([unclosed");
  EXPECT_TRUE(p.origin_is_allowed("https://admin.example.test"));
  EXPECT_FALSE(p.origin_is_allowed("https://x.example"));
  EXPECT_FALSE(p.origin_is_allowed("https://y.example"));
  EXPECT_FALSE(p.cors_allows("https://x.example"));
  // The sink holds a reference to the local vector, so it is removed before the vector goes away.
  // It also comes before the ASSERT, which would leave the test early on failure.
  set_log_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Invalid ADMIN_ALLOWED_ORIGIN_REGEX value: ([unclosed");
}

TEST(Vary, AppendsOriginOnce) {
  Response r;
  add_vary_origin(r);
  EXPECT_EQ(r.header("Vary"), "Origin");
  // The second call finds "Origin" already there and must leave the value alone.
  add_vary_origin(r);
  EXPECT_EQ(r.header("Vary"), "Origin");
  Response s;
  s.set_header("Vary", "Accept-Encoding");
  add_vary_origin(s);
  EXPECT_EQ(s.header("Vary"), "Accept-Encoding, Origin");
}

TEST(CorsLayer, Preflights) {
  OriginPolicy p(kListed, kDefaultFirebaseOriginRegex);
  RequestContext ctx;
  // Shared by the three calls below, so their order matters: it must stay false through both
  // preflights and turn true at the plain OPTIONS request.
  bool reached = false;
  auto next = [&](const Request& r, RequestContext& c) {
    reached = true;
    return routed(r, c);
  };
  Response ok = cors_layer(p, make("OPTIONS", {{"Origin", "https://any.example"},
                                               {"Access-Control-Request-Method", "PATCH"},
                                               {"Access-Control-Request-Headers", "authorization,content-type"}}),
                           ctx, next);
  EXPECT_FALSE(reached);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "https://any.example");
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_NE(ok.header("Access-Control-Allow-Methods").find("PATCH"), std::string::npos);
  EXPECT_EQ(ok.header("Vary"), "Origin");
  // An absent header reads as an empty string, so this checks that credentials are not offered.
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "");

  Response bad = cors_layer(p, make("OPTIONS", {{"Origin", "http://evil.example"},
                                                {"Access-Control-Request-Method", "GET"}}),
                            ctx, next);
  EXPECT_FALSE(reached);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("Access-Control-Allow-Origin"), "");

  // OPTIONS without the preflight headers reaches the routes.
  cors_layer(p, make("OPTIONS", {{"Origin", "https://any.example"}}), ctx, next);
  EXPECT_TRUE(reached);
}

TEST(CorsLayer, SimpleRequests) {
  OriginPolicy p(kListed, "");
  RequestContext ctx;
  Response listed = cors_layer(p, make("GET", {{"Origin", "https://admin.example.test"}}), ctx, routed);
  EXPECT_EQ(listed.header("Access-Control-Allow-Origin"), "https://admin.example.test");
  EXPECT_EQ(listed.header("Vary"), "Origin");
  Response other = cors_layer(p, make("GET", {{"Origin", "https://other.example"}}), ctx, routed);
  // The layer does not block an unlisted origin: the route's 200 comes through, merely without the
  // header that would let the page read it.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("Access-Control-Allow-Origin"), "");
  Response none = cors_layer(p, make("GET", {}), ctx, routed);
  EXPECT_EQ(none.header("Access-Control-Allow-Origin"), "");
}

TEST(CorsJsonResponse, RefusalsReadableByAllowedOriginsOnly) {
  OriginPolicy p(kListed, "");
  Response a = cors_detail_response(p, make("GET", {{"Origin", "https://admin.example.test"}}), 401, "x");
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "https://admin.example.test");
  // Compares parsed JSON, so the spacing of the serialised body does not matter.
  EXPECT_EQ(Json::parse(a.body), Json({{"detail", "x"}}));
  Response b = cors_detail_response(p, make("GET", {{"Origin", "https://other.example"}}), 401, "x");
  EXPECT_EQ(b.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(b.header("Vary"), "");
}

}  // namespace
}  // namespace lumora::http
