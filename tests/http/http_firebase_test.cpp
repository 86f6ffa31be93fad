// The local API in firebase mode, against the real agent process, with a
// stand-in for the Firebase Auth emulator's account lookup: sign-in tokens,
// the first claim of the agent, the local offline session cookie, and the
// origin rules of the paths open to loopback callers.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "tests/agent/agent_process.h"
#include "tests/http/http_support.h"

namespace lumora::testing {
namespace {

// Compared word for word. A missing token, a bad token and a stale cookie must all give this same
// text, so the caller cannot tell them apart.
const std::string kSignInRequired =
    "Valid sign-in token required. If internet is unavailable, complete one-time online "
    "sign-in/pairing first, then use http://127.0.0.1:8787/ for offline local access.";
const std::string kForeignOrigin = "Requests from this web origin are not accepted on this path.";

// A loopback HTTP server on a free port that records what reached it.
class StandIn {
 public:
  // One server plays two parts: it answers the account lookup, and it counts and fails whatever
  // else arrives, which lets it pose as a broker too.
  StandIn() {
    // The emulator's lookup: "token-<uid>" signs in <uid>.
    server_.Post("/identitytoolkit.googleapis.com/v1/accounts:lookup",
                 [](const httplib::Request& req, httplib::Response& res) {
                   std::string token = Json::parse(req.body, nullptr, false).value("idToken", "");
                   // "token-alice" passes and yields the uid "alice", since "token-" has 6
                   // characters. "forged" gets the 400. The key must equal the
                   // FIREBASE_WEB_API_KEY given to the agent, so a request without it fails as
                   // well.
                   if (token.rfind("token-", 0) != 0 || req.get_param_value("key") != "web-key") {
                     res.status = 400;
                     res.set_content(R"({"error":{"code":400,"message":"INVALID_ID_TOKEN"}})", "application/json");
                     return;
                   }
                   Json user = {{"localId", token.substr(6)}, {"email", token.substr(6) + "@example.test"}};
                   res.set_content(Json{{"users", Json::array({user})}}.dump(), "application/json");
                 });
    // Runs before routing: lookup paths go on to the handler above, and any other path counts as a
    // broker hit and gets a 500.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.rfind("/identitytoolkit", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
      broker_hits.fetch_add(1);
      res.status = 500;
      return httplib::Server::HandlerResponse::Handled;
    });
    // Binding happens before the thread starts, so port_ is already set when host() is called for
    // the agent's environment.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandIn() {
    server_.stop();
    // stop() makes listen_after_bind() return. Without the join, destroying a thread that is still
    // joinable would end the whole test program.
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Raised on the server's threads and read by the test, hence atomic.
  std::atomic<int> broker_hits{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The token has the form that StandIn accepts, so any uid signs in without further setup.
HeaderList bearer(const std::string& uid) { return {{"Authorization", "Bearer token-" + uid}}; }

class FirebaseModeTest : public ::testing::Test {
 protected:
  // Also called in the middle of a test to restart the agent. state_ stays the same, so the owner
  // survives while anything held only in memory is lost.
  void start_agent() {
    // The mode is given as " Firebase ", with spaces and a capital, and /auth-config must still
    // report "firebase". The broker is not configured here; pairing requests name it.
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path},
        {"ADMIN_AUTH_MODE", " Firebase "},
        {"FIREBASE_WEB_API_KEY", "web-key"},
        {"FIREBASE_WEB_PROJECT_ID", "lumora-test"},
        {"FIREBASE_AUTH_EMULATOR_HOST", standin_.host()},
        {"ADMIN_ALLOWED_ORIGINS", "https://admin.example.test,http://127.0.0.1:8787,http://localhost:8787"},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    ASSERT_TRUE(agent_->start()) << agent_->log();
  }
  void SetUp() override { start_agent(); }

  // Members are destroyed in reverse order, so the agent ends before the lookup server and the
  // state folder it uses.
  StandIn standin_;
  TempDir state_;
  std::unique_ptr<AgentProcess> agent_;
};

// The steps build on each other: the cookie is only handed out once alice has claimed the agent,
// and the stale cookie is the one from before the restart.
TEST_F(FirebaseModeTest, TokensClaimAndCookie) {
  // Open paths; no cookie while the agent has no owner.
  Answer page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("set-cookie"), "");
  Answer config = call("GET", "/auth-config");
  EXPECT_EQ(config.json()["mode"], "firebase");
  EXPECT_EQ(config.json()["localOfflineAuthAvailable"], false);
  EXPECT_EQ(config.json()["firebaseWebConfig"]["projectId"], "lumora-test");
  // A web config value that was not set must appear as an empty string and not be missing.
  EXPECT_EQ(config.json()["firebaseWebConfig"]["appId"], "");

  Answer none = call("GET", "/api/drives");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.detail(), kSignInRequired);
  // A Basic challenge in this header would make browsers open their own password prompt instead of
  // leaving sign-in to the page.
  EXPECT_EQ(none.header("www-authenticate"), "");
  Answer bad = call("GET", "/api/drives", {{"Authorization", "Bearer forged"}});
  EXPECT_EQ(bad.detail(), kSignInRequired);
  // The caller gets only the general text; the cause of the failed lookup goes to the log.
  EXPECT_NE(agent_->log().find("Firebase token lookup failed (400): INVALID_ID_TOKEN."), std::string::npos);
  EXPECT_EQ(agent_->log().find("forged"), std::string::npos);  // tokens never logged
  call("GET", "/api/drives", {{"Authorization", "Digest x"}});
  EXPECT_NE(agent_->log().find("Authorization header was present but not a bearer token."), std::string::npos);

  // The first signed-in account becomes the owner.
  Answer alice = call("GET", "/api/drives", bearer("alice"));
  EXPECT_EQ(alice.status, 200) << alice.body;
  // The claim must be on disk by the time the request is answered, since the restart below relies
  // on it.
  EXPECT_NE(read_file(state_.file("agent_owner.json")).value_or("").find("alice"), std::string::npos);
  Answer bob = call("GET", "/api/drives", bearer("bob"));
  // Bob's token is valid, so this is 403 for the wrong account and not 401 for a missing sign-in.
  EXPECT_EQ(bob.status, 403);
  EXPECT_EQ(bob.detail(), "This local agent belongs to a different account.");
  // Loopback session requests are not examined: no caller.
  Answer session = call("GET", "/api/session", bearer("bob"));
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.json()["callerUid"], "");
  EXPECT_EQ(session.json()["ownerMismatch"], false);
  EXPECT_EQ(session.json()["ownerUid"], "alice");

  // Now the page hands out the local session cookie.
  page = call("GET", "/");
  std::string cookie = page.header("set-cookie");
  ASSERT_EQ(cookie.rfind("kd_local_session=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  // 43200 seconds are 12 hours.
  EXPECT_NE(cookie.find("; Max-Age=43200"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  // The local page is served over plain HTTP, where a Secure cookie might not be sent back.
  // Lower-casing catches the attribute in any spelling.
  EXPECT_EQ(ascii_lower(cookie).find("secure"), std::string::npos);
  // Without a Domain attribute the cookie goes back only to the host that set it.
  EXPECT_EQ(ascii_lower(cookie).find("domain"), std::string::npos);
  // Everything before the first semicolon is the name=value part, which is what a browser sends
  // back.
  std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(pair.size(), std::string("kd_local_session=").size() + 43);
  EXPECT_EQ(call("GET", "/auth-config").json()["localOfflineAuthAvailable"], true);
  Answer with_cookie = call("GET", "/api/drives", {{"Cookie", pair}});
  EXPECT_EQ(with_cookie.status, 200);
  EXPECT_EQ(call("GET", "/api/drives", {{"Cookie", "kd_local_session=not-the-token"}}).status, 401);

  // A cookie from an earlier run of the process is refused.
  agent_.reset();
  // alice still owns the agent through state_, so the page hands out a cookie straight away; only
  // its token must differ from the one before.
  start_agent();
  Answer stale = call("GET", "/api/drives", {{"Cookie", pair}});
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.detail(), kSignInRequired);
  std::string fresh = call("GET", "/").header("set-cookie");
  EXPECT_NE(fresh.substr(0, fresh.find(';')), pair);
  EXPECT_EQ(call("GET", "/api/drives", {{"Cookie", fresh.substr(0, fresh.find(';'))}}).status, 200);
}

TEST_F(FirebaseModeTest, CorsPatternAllowsHttpsOrigins) {
  Answer any = call("GET", "/api/drives", {{"Origin", "https://any.example"}, bearer("alice")[0]});
  EXPECT_EQ(any.header("access-control-allow-origin"), "https://any.example");
  // The allowed origin is echoed, so the answer differs by caller. Vary tells caches not to reuse
  // it for another origin.
  EXPECT_EQ(any.header("vary"), "Origin");
  Answer plain = call("GET", "/api/drives", {{"Origin", "http://evil.example"}, bearer("alice")[0]});
  // The check is on the missing header, not on the status: without that header a browser keeps the
  // answer from the calling page.
  EXPECT_EQ(plain.header("access-control-allow-origin"), "");
  // Browsers send preflights without credentials, so this must succeed with no token.
  Answer dev = call("OPTIONS", "/api/drives", {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(dev.status, 200);
}

// Loopback is not a login: web pages relayed through the browser may not use
// the paths that are open to loopback callers.
TEST_F(FirebaseModeTest, OpenPathsRefuseForeignOrigins) {
  const std::string evil = "https://evil.example";  // allowed by the pattern, not listed
  struct Case {
    std::string origin;
    // An empty origin stands for a caller that sends no Origin header, such as a command-line
    // tool. The foreign origin comes last, which the cache check after the loop depends on.
    bool admitted;
  } cases[] = {{"", true}, {"https://admin.example.test", true}, {"http://127.0.0.1:8787", true}, {evil, false}};

  for (const auto& c : cases) {
    HeaderList h;
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    Answer s = call("GET", "/api/session", h);
    EXPECT_EQ(s.status, c.admitted ? 200 : 403) << c.origin;
    if (!c.admitted) {
      EXPECT_EQ(s.detail(), kForeignOrigin);
    } else if (!c.origin.empty()) {
      EXPECT_EQ(s.header("access-control-allow-origin"), c.origin);
    }

    // The origin is part of the volume name, so the cache shows later which report it took last.
    Answer v = call("POST", "/api/mounted-volumes/cache-sync", h,
                    Json{{"volumes", Json::array({{{"name", "X" + c.origin}, {"path", "/Volumes/X"}}})}}.dump());
    EXPECT_EQ(v.status, c.admitted ? 200 : 403) << c.origin;
    if (!c.origin.empty()) {
      for (const char* path : {"/api/session", "/api/agent/pair", "/api/mounted-volumes/cache-sync"}) {
        Answer pre = call("OPTIONS", path, {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"},
                                            {"Access-Control-Request-Headers", "content-type"}});
        // One comparison covers both directions: an admitted origin needs a 2xx status, and a
        // foreign one must not get it.
        EXPECT_EQ(pre.status >= 200 && pre.status < 300, c.admitted) << path << " " << c.origin;
      }
    }
  }
  // The cache kept the last admitted report.
  Answer snap = call("GET", "/api/mounted-volumes", bearer("alice"));
  // The foreign report came after this one, so finding this name shows that the refused report did
  // not replace it.
  EXPECT_EQ(snap.json()["volumes"][0]["name"], "Xhttp://127.0.0.1:8787");

  // Pairing from the foreign origin: refused before anything is claimed.
  auto owner_before = read_file(state_.file("agent_owner.json"));
  // read_file gives an optional, so the comparison below also covers a file that did not exist
  // before and must not exist afterwards.
  auto auth_before = read_file(state_.file("broker_auth.json"));
  Json pair = {{"pairingKey", "attacker-pairing.attacker-token"}, {"brokerBaseUrl", "http://" + standin_.host()}};
  Answer refused = call("POST", "/api/agent/pair", {{"Origin", evil}}, pair.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.detail(), kForeignOrigin);
  // The refusal must come before any outgoing request, not after a failed claim.
  EXPECT_EQ(standin_.broker_hits.load(), 0);
  EXPECT_EQ(read_file(state_.file("agent_owner.json")), owner_before);
  EXPECT_EQ(read_file(state_.file("broker_auth.json")), auth_before);
  // The listed hosted-admin origin still reaches the pairing step (the
  // stand-in broker then fails the claim).
  Answer listed = call("POST", "/api/agent/pair", {{"Origin", "https://admin.example.test"}}, pair.dump());
  EXPECT_EQ(listed.status, 502);
  // At least one hit and not exactly one, which leaves room for repeated attempts.
  EXPECT_GE(standin_.broker_hits.load(), 1);
  // The header is needed on the error too, or the admin page could not read why pairing failed.
  EXPECT_EQ(listed.header("access-control-allow-origin"), "https://admin.example.test");
}

}  // namespace
}  // namespace lumora::testing
