/*
 * Checks the run-at-startup rules without touching the system: a table of inputs for the state,
 * the check mark and titles, the exact property-list text, and the escaping of text that already
 * looks escaped.
 */
#include "menubar/core/run_at_startup.h"

#include <gtest/gtest.h>

namespace lumora::menubar {
namespace {

TEST(RunAtStartupTest, StateTable) {
  using S = RunAtStartupState;
  using L = LoginItemStatus;
  // The rows pair both values of the legacy flag with no status and with four service statuses.
  // All five rows with the flag set expect enabled, including the one where the service alone
  // would give needsApproval.
  struct Case {
    bool legacy;
    std::optional<L> status;
    S state;
  } cases[] = {
      {false, std::nullopt, S::disabled},         {true, std::nullopt, S::enabled},
      {false, L::enabled, S::enabled},            {true, L::enabled, S::enabled},
      {false, L::requiresApproval, S::needsApproval}, {true, L::requiresApproval, S::enabled},
      {false, L::notRegistered, S::disabled},     {true, L::notRegistered, S::enabled},
      {false, L::notFound, S::disabled},          {true, L::notFound, S::enabled},
  };
  for (const Case& c : cases) {
    // A failure prints the flag and the numeric status, or -1 when there is none, which tells
    // which row broke.
    EXPECT_EQ(resolve_run_at_startup_state(c.legacy, c.status), c.state)
        << c.legacy << " " << (c.status ? static_cast<int>(*c.status) : -1);
  }
  EXPECT_EQ(run_at_startup_check_state(S::needsApproval), CheckState::mixed);
  EXPECT_EQ(run_at_startup_title(S::needsApproval), "Run at Startup (Needs Approval)");
  EXPECT_EQ(run_at_startup_title(S::enabled), "Run at Startup");
}

TEST(RunAtStartupTest, PlistTextByteForByte) {
  // The program path holds all five characters that need an entity, and the logs folder holds an
  // ampersand, so leaving out the escaping of either would show. The logs folder has no trailing
  // slash, so the builder has to supply it.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>com.keldra.agent.app</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/Applications/R&amp;D &lt;Tools&gt;/It&apos;s &quot;A&quot;.app/Contents/MacOS/LumoraAgent</string>\n"
      "    <string>--launched-at-login</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>LimitLoadToSessionType</key>\n"
      "  <array>\n"
      "    <string>Aqua</string>\n"
      "  </array>\n"
      "  <key>ProcessType</key>\n"
      "  <string>Interactive</string>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>/Users/b&amp;b/Library/Application Support/KeldraAgent/runtime/logs/menu-app.out.log</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>/Users/b&amp;b/Library/Application Support/KeldraAgent/runtime/logs/menu-app.err.log</string>\n"
      "</dict>\n"
      "</plist>";
  EXPECT_EQ(legacy_launch_agent_plist("com.keldra.agent.app",
                                      "/Applications/R&D <Tools>/It's \"A\".app/Contents/MacOS/LumoraAgent",
                                      "/Users/b&b/Library/Application Support/KeldraAgent/runtime/logs"),
            expected);
}

// Only the ampersand is replaced; the "lt;" after it stays as ordinary text, so unescaping gives
// back the input.
TEST(RunAtStartupTest, EscapesAmpersandFirst) { EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;"); }

}  // namespace
}  // namespace lumora::menubar
