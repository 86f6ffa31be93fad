#include "agent/cloud/pair_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/cloud/agent_identity.h"
#include "agent/cloud/broker_http.h"
#include "agent/cloud/broker_test_support.h"
#include "agent/cloud/credential_store.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"

namespace lumora {
namespace {

using testing::ScratchDir;
using testing::ScriptedSender;

const char* const kClaimAnswer =
    R"({"paired":true,"status":"claimed","ownerUid":"alice","agentId":"studio-mac","deviceToken":"dev-1"})";

class PairToolTest : public ::testing::Test {
 protected:
  PairToolTest() {
    settings.ADMIN_AUTH_MODE = "basic";
    settings.ADMIN_USER = "admin";
    settings.ADMIN_PASSWORD = "pw";
    request.key = "pr_1.secret-token";
    request.broker_url = "https://broker.example/";
  }
  int run() { return run_pair_tool(settings, request, script.sender(), out, err); }
  std::string auth_file() const { return settings.STATE_DIR + "/broker_auth.json"; }

  ScratchDir dir;
  Settings settings = testing::broker_test_settings(dir.path());
  PairToolRequest request;
  ScriptedSender script;
  std::ostringstream out, err;
};

// The agent is running: it is asked to pair, and the tool stores nothing of
// its own that the agent would later overwrite (or that would overwrite it).
TEST_F(PairToolTest, RunningAgentPairsThroughItsEndpoint) {
  script.then_answer(200, R"({"paired":true,"ownerUid":"alice"})");
  EXPECT_EQ(run(), 0) << err.str();
  ASSERT_EQ(script.sent.size(), 1u);
  const HttpRequest& call = script.sent[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.url, "http://127.0.0.1:8787/api/agent/pair");
  EXPECT_EQ(testing::request_header(call, "Authorization"), "Basic " + base64_encode("admin:pw"));
  Json body = Json::parse(*call.body);
  EXPECT_EQ(body["pairingKey"], "pr_1.secret-token");
  EXPECT_EQ(body["brokerBaseUrl"], "https://broker.example");
  EXPECT_FALSE(path_exists(auth_file()));
  EXPECT_EQ(current_agent_owner_uid(settings), "");
  EXPECT_NE(out.str().find("through the running agent"), std::string::npos);
  EXPECT_EQ(out.str().find("secret-token"), std::string::npos);
}

// Whatever else goes wrong on the way to a running agent, nothing is
// stored and the broker is not asked directly.
TEST_F(PairToolTest, AgentThatRefusesOrStallsLeavesEverythingAsItWas) {
  script.then_answer(401, R"({"detail":"Authentication required."})");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(err.str().find("Authentication required."), std::string::npos);
  script.then_fail(TransportFailure::Timeout, "timed out");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(script.sent.size(), 2u);
  EXPECT_FALSE(path_exists(auth_file()));
}

// Nothing listens on the agent's port: the tool claims the key and stores
// the pairing as the endpoint would.
TEST_F(PairToolTest, WithoutARunningAgentTheToolStoresThePairing) {
  settings.ADMIN_AUTH_MODE = "firebase";
  script.then_fail(TransportFailure::Connect, "connection refused");
  script.then_answer(200, kClaimAnswer);
  EXPECT_EQ(run(), 0) << err.str();
  ASSERT_EQ(script.sent.size(), 2u);
  EXPECT_EQ(testing::request_header(script.sent[0], "Authorization"), "");  // open to loopback
  EXPECT_EQ(script.sent[1].url, "https://broker.example/api/pairings/claim");
  EXPECT_EQ(current_agent_owner_uid(settings), "alice");
  Json stored = CredentialStore(settings, dir.file("no-keychain-tool")).read_persisted_broker_auth();
  EXPECT_EQ(stored["ownerUid"], "alice");
  EXPECT_EQ(stored["deviceToken"], "dev-1");
  EXPECT_EQ(stored["brokerBaseUrl"], "https://broker.example");
  EXPECT_EQ(stored["agentInstanceId"], settings.LOCAL_AGENT_INSTANCE_ID);
}

// Without a running agent the tool takes the endpoint's steps after the
// claim: an answer without a device token still applies the broker's owner
// and discards the previous owner's credentials; an agent pinned to another
// account refuses and keeps what it had.
TEST_F(PairToolTest, WithoutARunningAgentTheToolTakesTheEndpointsSteps) {
  struct Case {
    const char* name;
    const char* pinned;
    const char* answer;
    int exit;
    const char* owner_after;
    const char* token_after;
    const char* says;
  };
  const Case cases[] = {
      {"no device token", "", R"({"paired":true,"ownerUid":"alice"})", 0, "alice", "", "no device token"},
      {"pinned elsewhere", "carol", kClaimAnswer, 1, "carol", "bob-token", "pinned to a different account"},
      {"status in capitals", "", R"({"status":"CLAIMED","ownerUid":"alice","deviceToken":"dev-2"})", 0, "alice",
       "dev-2", ""},
      {"not completed", "", R"({"status":"pending","ownerUid":"alice","deviceToken":"dev-3"})", 1, "bob",
       "bob-token", "Pairing did not complete."},
  };
  for (const Case& c : cases) {
    ScratchDir state;
    Settings s = testing::broker_test_settings(state.path());
    s.ADMIN_AUTH_MODE = "firebase";
    s.DEFAULT_OWNER_UID = c.pinned;
    if (std::string(c.pinned).empty()) ensure_agent_owner_for_uid(s, "bob");
    CredentialStore credentials(s, state.file("no-keychain-tool"));
    credentials.write_persisted_broker_auth(
        broker_auth_from_claim(s, Json::object(), "bob", "https://broker.example", "bob-token"));
    ScriptedSender sender;
    sender.then_fail(TransportFailure::Connect, "connection refused");
    sender.then_answer(200, c.answer);
    std::ostringstream said, complained;
    EXPECT_EQ(run_pair_tool(s, request, sender.sender(), said, complained), c.exit) << c.name;
    EXPECT_EQ(current_agent_owner_uid(s), c.owner_after) << c.name;
    EXPECT_EQ(text_field(credentials.read_persisted_broker_auth(), "deviceToken"), c.token_after) << c.name;
    EXPECT_NE(complained.str().find(c.says), std::string::npos) << c.name << ": " << complained.str();
  }
}

TEST_F(PairToolTest, BadInputAsksNobody) {
  request.key = "no-dot";
  EXPECT_EQ(run(), 2);
  request.key = "pr_1.t";
  request.broker_url = "ftp://x";
  EXPECT_EQ(run(), 2);
  EXPECT_TRUE(script.sent.empty());
}

}  // namespace
}  // namespace lumora
