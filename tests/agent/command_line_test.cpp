// What the programs answer when asked about themselves, and when given an
// argument they do not take: they print and end, before reading their
// state or listening anywhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/base/process.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

std::string program(const std::string& relative) {
  const char* bin = std::getenv("LUMORA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/" + relative;
}

TEST(CommandLineTest, HelpAndVersionPrintAndEnd) {
  const fs::path state = fs::temp_directory_path() / ("command-line-state-" + std::to_string(::getpid()));
  fs::remove_all(state);
  ::setenv("CATALOG_AGENT_DATA_DIR", state.c_str(), 1);
  ::setenv("CATALOG_AGENT_VERSION", " 3.1.4 ", 1);

  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;  // expected at the start of standard output
    std::string err;  // expected at the start of standard error
  } cases[] = {
      {"agent/agent", {"--help"}, 0, "usage: agent [--help | --version]\n", ""},
      {"agent/agent", {"-h"}, 0, "usage: agent [--help | --version]\n", ""},
      {"agent/agent", {"--version"}, 0, "agent 3.1.4\n", ""},
      {"agent/agent", {"--port", "9000"}, 2, "", "agent: unknown argument --port\nusage: agent"},
      {"broker/lumora-broker", {"--help"}, 0, "usage:\n  lumora-broker serve --db FILE", ""},
      {"broker/lumora-broker", {"--version"}, 0, "lumora-broker 3.1.4\n", ""},
      {"broker/lumora-broker", {}, 2, "", "lumora-broker: missing command\nusage:\n"},
      {"broker/lumora-broker", {"frobnicate", "--db", "x"}, 2, "", "lumora-broker: unknown command frobnicate\n"},
      {"agent/lumora-find", {"--help"}, 0, "usage: lumora-find [--json | --csv]", ""},
      {"agent/lumora-find", {"--version"}, 0, "lumora-find 3.1.4\n", ""},
      {"agent/lumora-find", {}, 2, "", "lumora-find: no text to search for\nusage: lumora-find"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{program(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    auto r = run_command(argv, std::chrono::seconds(60));
    ASSERT_TRUE(r) << "not built: " << argv[0];
    EXPECT_FALSE(r->timed_out) << "still running after 60 s: it did not end after answering";
    EXPECT_EQ(r->exit_status, c.status) << r->err;
    EXPECT_EQ(r->out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(r->err.substr(0, c.err.size()), c.err);
    if (c.out.empty()) EXPECT_EQ(r->out, "");
    if (c.err.empty()) EXPECT_EQ(r->err, "");
    // Usage is text for the user, never a pointer into the sources.
    EXPECT_EQ((r->out + r->err).find(".cpp"), std::string::npos);
    EXPECT_FALSE(fs::exists(state)) << "the program read or made its state directory";
  }
  ::unsetenv("CATALOG_AGENT_DATA_DIR");
  ::unsetenv("CATALOG_AGENT_VERSION");
}

}  // namespace
}  // namespace lumora
