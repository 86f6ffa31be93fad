// The real agent program over real HTTP, in its own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/agent/agent_process.h"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own. TearDown runs after the test body, when the
// local AgentProcess has been destroyed, so the directory is not removed under a running agent.
class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-state-XXXXXX";
    state_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(state_); }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // emplace leaves an existing key alone, so a test can pass its own data directory. The "state"
    // subfolder is not created here; the agent has to make it.
    extra.emplace("CATALOG_AGENT_DATA_DIR", state_ + "/state");
    return extra;
  }
  std::string state_;
};

// Local addresses of listening TCP sockets, as "ADDR:PORT" in /proc's hex.
std::vector<std::string> listening_sockets() {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") out.push_back(local);
    }
  }
  return out;
}

TEST_F(AgentProcessTest, HealthzAnswersExactlyWithoutCredentials) {
  // A version of blanks only counts as not set, hence "dev" in the answer below.
  AgentProcess agent(env({{"CATALOG_AGENT_VERSION", "  "}, {"CATALOG_ADMIN_PASSWORD", "pw"}}));
  ASSERT_TRUE(agent.start()) << agent.log();
  HttpAnswer a = http_get("/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status":"ok","version":"dev","authMode":"basic"})");
  EXPECT_TRUE(fs::is_directory(state_ + "/state/catalogs"));
  // Bound to the loopback address only: 127.0.0.1:8787 is 0100007F:2253.
  EXPECT_EQ(listening_sockets(), std::vector<std::string>{"0100007F:2253"});
}

TEST_F(AgentProcessTest, HealthzReportsVersionAndFirebaseMode) {
  // Surrounding blanks are trimmed from both values, and the mode is also reported in lower case.
  AgentProcess agent(env({{"CATALOG_AGENT_VERSION", " 2.4.1 "}, {"ADMIN_AUTH_MODE", " Firebase "}}));
  ASSERT_TRUE(agent.start()) << agent.log();
  EXPECT_EQ(http_get("/healthz").body, R"({"status":"ok","version":"2.4.1","authMode":"firebase"})");
}

TEST_F(AgentProcessTest, MalformedSettingStopsStartUpBeforeListening) {
  for (const char* value : {"abc", ""}) {
    AgentProcess agent(env({{"SCAN_INTERVAL_SECONDS", value}}));
    EXPECT_FALSE(agent.start());
    // start() also returns false on a time-out, so the setting's name in the log is what ties the
    // failure to this value.
    EXPECT_NE(agent.log().find("SCAN_INTERVAL_SECONDS"), std::string::npos) << agent.log();
    EXPECT_EQ(http_get("/healthz").status, 0);
  }
}

TEST_F(AgentProcessTest, SigtermStopsGracefullyAndWarnsAboutMissingPassword) {
  AgentProcess agent(env());
  ASSERT_TRUE(agent.start()) << agent.log();
  // Zero means the agent caught the signal and exited by itself; being killed by it would give
  // 143.
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_NE(agent.log().find(" | WARNING | CATALOG_ADMIN_PASSWORD is using the default value."),
            std::string::npos)
      << agent.log();
}

TEST_F(AgentProcessTest, SigintStopsGracefullyToo) {
  AgentProcess agent(env({{"CATALOG_ADMIN_PASSWORD", "pw"}}));
  ASSERT_TRUE(agent.start()) << agent.log();
  EXPECT_EQ(agent.stop(SIGINT), 0);
  // With a password set, the log must not mention the setting at all, the counterpart of the
  // warning in the test above.
  EXPECT_EQ(agent.log().find("CATALOG_ADMIN_PASSWORD"), std::string::npos) << agent.log();
}

}  // namespace
}  // namespace lumora::testing
