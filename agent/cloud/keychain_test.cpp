#include "agent/cloud/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/cloud/broker_test_support.h"
#include "agent/cloud/credential_store.h"
#include "agent/base/fs.h"

namespace lumora {
namespace {

using testing::ScratchDir;

// A stand-in tool made from a shell script body.
std::string write_tool(const ScratchDir& dir, const std::string& body) {
  std::string path = dir.file("security");
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0700);
  return path;
}

// Any way the tool's interactive command line could be split or bent: the
// secret (or the service) is refused and the tool never runs.
TEST(KeychainInput, ControlCharactersAreRefusedBeforeTheToolRuns) {
  ScratchDir dir;
  const std::string ran = dir.file("ran");
  const std::string tool = write_tool(dir, "cat > '" + ran + "'\n");
  const struct {
    std::string service;
    std::string secret;
  } cases[] = {
      {"svc", "tok\ndelete-generic-password -a victim -s svc"},
      {"svc", "tok\rmore"},
      {"svc", "tok\tmore"},
      {"svc", std::string("tok\0more", 8)},
      {"svc", "tok\x1b[2Jmore"},
      {"svc", "tok\x7fmore"},
      {"svc\nfind-generic-password -a x -s y", "tok"},
  };
  for (const auto& c : cases) {
    Keychain keychain(c.service, tool);
    EXPECT_FALSE(keychain.set_secret("account", c.secret));
    EXPECT_FALSE(path_exists(ran)) << "the tool ran for service " << c.service;
  }
  // An ordinary secret does reach the tool.
  Keychain(std::string("svc"), tool).set_secret("account", "tok-123.ABC_~");
  EXPECT_TRUE(path_exists(ran));
}

TEST(KeychainInput, RefusedSecretStaysUsableInTheFile) {
  ScratchDir dir;
  ScratchDir keychain_dir;
  Settings settings = testing::broker_test_settings(dir.path());
  CredentialStore store(settings, testing::fake_security_tool(keychain_dir.file("items.json")));
  store.write_persisted_broker_auth(Json{{"ownerUid", "alice"},
                                         {"brokerBaseUrl", "https://broker.example"},
                                         {"deviceToken", "dev\nice"}});
  EXPECT_EQ(testing::file_mode(store.path()), 0600u);
  EXPECT_EQ(store.read_persisted_broker_auth()["deviceToken"], "dev\nice");
}

// True once `pid` has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A tool that never answers is stopped at the time limit, with what it
// started; the operation fails instead of waiting for it.
TEST(KeychainToolTimeLimit, HangingToolIsStoppedAndTheOperationFails) {
  ScratchDir dir;
  const std::string pid_file = dir.file("child.pid");
  const std::string tool = write_tool(dir, "sleep 120 &\necho $! > '" + pid_file +
                                               "'\nwait\necho late-secret\n");
  Keychain keychain("svc", tool, std::chrono::milliseconds(2000));
  EXPECT_EQ(keychain.get_secret("account"), "");
  EXPECT_FALSE(keychain.set_secret("account", "tok"));
  std::optional<std::string> pid_text = read_file(pid_file);
  ASSERT_TRUE(pid_text);
  const pid_t child = static_cast<pid_t>(std::stol(*pid_text));
  // The kill was sent before the call returned; give the kernel a bounded
  // while to deliver it.
  for (int i = 0; i < 500 && !process_ended(child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_ended(child)) << "the tool's own child was left running";
}

TEST(KeychainToolTimeLimit, ToolAnsweringInTimeIsRead) {
  ScratchDir dir;
  Keychain keychain("svc", write_tool(dir, "echo ' the-secret '\n"), std::chrono::milliseconds(30000));
  EXPECT_EQ(keychain.get_secret("account"), "the-secret");
}

}  // namespace
}  // namespace lumora
