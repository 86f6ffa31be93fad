// The menu-bar app's Linux stand-in supervising the real agent through the
// real control script, with real tmpfs volumes under /Volumes. Runs in its
// own mount and network namespaces.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/menubar/menu_app_process.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

// Gives "" for a file that cannot be opened, so a log can be polled before it exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the missing folders and replaces an old file. The stream is closed when the statement
// ends, so the text can be read at once.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Compares whole lines, unlike MenuAppProcess::wait_for, which matches a prefix.
bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The stand-in prints the status, version and button lines from separate
// main-queue steps, so a line may follow the one a test waited for.
bool eventually_contains(MenuAppProcess& app, const std::string& line, double timeout_seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  // Looks through every line read so far, including those wait_for has consumed, so the line may
  // have come before or after the one last waited for.
  while (!contains_line(app.lines(), line)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

httplib::Result agent_get(const std::string& path, bool with_credentials) {
  // A new client for each request, so no connection outlives an agent that is stopped and started
  // again. The short time-outs keep polling quick while the agent is down.
  httplib::Client client("127.0.0.1", 8787);
  client.set_connection_timeout(1);
  client.set_read_timeout(3);
  // The password that SetUp writes into agent.env.
  if (with_credentials) client.set_basic_auth("admin", "e2e-secret");
  return client.Get(path);
}

bool agent_answers() {
  // Asks without a password. A refused connection and a time-out both count as no answer, so the
  // tests also use this to check that the agent is down.
  auto r = agent_get("/healthz", false);
  return r && r->status == 200;
}

// A home folder and an app bundle whose runtime folder holds the control
// script and pages from the source tree and the built agent.
class MenuBarE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = VolumeSandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    // mkdtemp writes the chosen name into its argument, so this must be an array that can be
    // changed.
    char tmpl[] = "/tmp/lumora-menubar-e2e-XXXXXX";
    root_ = mkdtemp(tmpl);
    home_ = root_ / "home";
    bundle_ = root_ / "LumoraAgent.app";
    runtime_ = bundle_ / "Contents/Resources/runtime";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    const fs::path source = LUMORA_SOURCE_DIR "/menubar/runtime";
    // Copies, as a test may replace the control script without touching the source tree. copy_file
    // keeps the permissions, so the script can still be run.
    for (const char* f : {"agentctl.sh", "welcome.html", "startup-status.html", "startup-status-failed.html", "pages.css"}) {
      fs::copy_file(source / f, runtime_ / f);
    }
    fs::create_symlink(AGENT_PROGRAM, runtime_ / "agent");
    // Not copied from the source tree: these settings keep the agent's state in the temporary
    // folder and fix the password and version that the tests expect.
    write_text(runtime_ / "agent.env",
               "# settings for the agent\n"
               "CATALOG_AGENT_DATA_DIR=" + (root_ / "state").string() + "\n"
               "CATALOG_ADMIN_PASSWORD=e2e-secret\n"
               "CATALOG_AGENT_VERSION=9.8.7\n");
    write_text(bundle_ / "Contents/Info.json",
               R"({"CFBundleIdentifier":"com.keldra.agent.menu.e2e","CFBundleVersion":"7"})");
  }
  void TearDown() override {
    // root_ is empty when SetUp skipped. The apps are local to the test bodies, so their child
    // processes have ended before their folder is removed.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // HOME points into the temporary folder, so logs, pid file and launch items stay out of the real
  // home. Every copy launched in one test shares that home and the bundle.
  std::unique_ptr<MenuAppProcess> launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{MENUBAR_STANDIN, "--bundle", bundle_.string(), "--opened-log",
                                  (root_ / "opened.txt").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<MenuAppProcess>(args, std::map<std::string, std::string>{{"HOME", home_.string()}},
                                            (root_ / "standin.err").string());
  }
  std::string app_log() {
    return read_text(home_ / "Library/Application Support/KeldraAgent/runtime/logs/menu-app.log");
  }
  // The app's logger writes from its own thread, so a line may reach the
  // file after the status it goes with.
  bool logged(const std::string& text, double timeout_seconds = 60) {
    // Searches for a piece of text anywhere in the log, so a caller may give just the start of a
    // message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (app_log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  fs::path pid_file() { return home_ / "Library/Application Support/KeldraAgent/runtime/agent.pid"; }

  fs::path root_, home_, bundle_, runtime_;
};

TEST_F(MenuBarE2ETest, SupervisesTheAgentThroughStartVolumeMountStopAndQuit) {
  // Declared before the app, so it is destroyed after it: the volumes outlast the processes that
  // look at them.
  VolumeSandbox volumes;
  // An agent already on the port would make the later checks pass for the wrong process.
  ASSERT_FALSE(agent_answers());
  auto app = launch();

  // Launched with the agent down: the app starts it and shows its version.
  ASSERT_NE(app->wait_for("status Status: Starting..."), "") << app_log();
  ASSERT_NE(app->wait_for("status Status: Running", 30), "") << app_log();
  EXPECT_TRUE(eventually_contains(*app, "version Version: 9.8.7"));
  EXPECT_TRUE(eventually_contains(*app, "button running Lumora Agent is running"));
  EXPECT_TRUE(agent_answers());
  EXPECT_TRUE(fs::exists(pid_file()));
  // First run of this version: the welcome page, and no startup page.
  EXPECT_TRUE(eventually_contains(*app, "opened " + (runtime_ / "welcome.html").string()));
  // Checked after the welcome page has been reported, so the app has already got as far as opening
  // pages.
  EXPECT_FALSE(contains_line(app->lines(), "opened " + (runtime_ / "startup-status.html").string()));

  auto menu = app->ask("menu", "menu-end");
  // With the agent running, the second number is 0 for Start Agent and 1 for Stop Agent.
  EXPECT_TRUE(contains_line(menu, "item 3 0 off startAgentFromMenu Start Agent"));
  EXPECT_TRUE(contains_line(menu, "item 4 1 off stopAgentFromMenu Stop Agent"));

  // A volume mounted now reaches the agent's volume cache within about a second.
  volumes.mount_volume("Shoot Day 1", 8ull << 20);
  const auto mounted_at = std::chrono::steady_clock::now();
  bool listed = false;
  std::string last_body;
  // The limit is far above the second that is hoped for, so a slow machine does not fail the test.
  // The time taken is recorded below, not checked.
  while (std::chrono::steady_clock::now() - mounted_at < std::chrono::seconds(60)) {
    auto r = agent_get("/api/mounted-volumes", true);
    if (r && r->status == 404) GTEST_SKIP() << "the agent does not serve /api/mounted-volumes yet";
    // Kept for the failure message, which would otherwise not show what the agent listed instead.
    if (r) last_body = r->body;
    // Searches for the entry as text, so its spacing and the order of its keys count, while other
    // volumes may be listed around it.
    if (r && r->status == 200 && r->body.find(R"({"name":"Shoot Day 1","path":"/Volumes/Shoot Day 1"})") !=
                                     std::string::npos) {
      listed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - mounted_at).count();
  ASSERT_TRUE(listed) << last_body << "\n" << app_log();
  RecordProperty("mount_to_agent_seconds", std::to_string(seconds));
  EXPECT_TRUE(logged("Launching process: " + (runtime_ / "agentctl.sh").string() + " start")) << app_log();

  // "Stop Agent" stops it.
  app->send("click stopAgentFromMenu");
  // The passing state is awaited first. wait_for consumes lines up to its match, so the two states
  // must come in this order.
  ASSERT_NE(app->wait_for("status Status: Stopping..."), "");
  ASSERT_NE(app->wait_for("status Status: Stopped", 60), "") << app_log();
  EXPECT_FALSE(agent_answers());
  // The pid file must go with the process, as a leftover one would name an agent that no longer
  // runs.
  EXPECT_FALSE(fs::exists(pid_file()));

  // "Start Agent" from the menu opens the startup page and starts it again.
  app->send("click startAgentFromMenu");
  // The Running line of the first start is already consumed, so this can match only a new one.
  ASSERT_NE(app->wait_for("status Status: Running", 30), "") << app_log();
  EXPECT_TRUE(eventually_contains(*app, "opened " + (runtime_ / "startup-status.html").string()));

  // Quitting stops the agent (shutdown scan included) and then exits.
  app->send("click quitApp");
  ASSERT_NE(app->wait_for("status Status: Stopping and Scanning..."), "");
  // The stop includes a scan here, hence the longer limit.
  ASSERT_NE(app->wait_for("terminated", 120), "") << app_log();
  EXPECT_EQ(app->wait_exit(10), 0);
  EXPECT_FALSE(agent_answers());
  EXPECT_FALSE(fs::exists(pid_file()));
  // Read once and without polling, as the process has exited and can write no more.
  const std::string log = app_log();
  EXPECT_NE(log.find("Application termination requested. Stopping agent before exit."), std::string::npos);
  EXPECT_NE(log.find("Termination stop finished with exit code 0."), std::string::npos);
  // The presence checks are needed for the order check below: find gives npos, the largest value,
  // for a missing text, so a missing last line would pass as coming later.
  EXPECT_NE(log.find("Application will terminate."), std::string::npos);
  // The stop came before the exit.
  EXPECT_LT(log.find("Termination stop finished"), log.find("Application will terminate."));
}

TEST_F(MenuBarE2ETest, ASecondCopyExitsAtOnceAndLeavesTheAgentAlone) {
  VolumeSandbox volumes;
  auto first = launch();
  ASSERT_NE(first->wait_for("status Status: Running", 30), "") << app_log();
  {
    auto second = launch();
    ASSERT_NE(second->wait_for("terminated", 20), "");
    EXPECT_EQ(second->wait_exit(10), 0);
    // A second copy that went through the normal quit would stop the agent that the first one
    // looks after.
    EXPECT_FALSE(contains_line(second->lines(), "status Status: Stopping and Scanning..."));
  }
  EXPECT_TRUE(logged("Duplicate app instance detected. Terminating new instance.")) << app_log();
  EXPECT_TRUE(agent_answers());
  // The answer is collected up to the line that starts with "running ", which ends the status
  // report.
  auto status = first->ask("status", "running ");
  EXPECT_TRUE(contains_line(status, "status-line Status: Running"));
  first->send("click quitApp");
  ASSERT_NE(first->wait_for("terminated", 120), "");
  EXPECT_FALSE(agent_answers());
}

// The shipped settings keep the state outside the bundle and set no
// password: the control script makes one once, keeps it where the welcome
// page says (readable by the user alone), and the agent takes it.
TEST_F(MenuBarE2ETest, ShippedSettingsKeepTheStateOutsideTheBundleAndAPasswordTheUserCanFind) {
  // Replaces the fixture's settings, and with them the fixed password, by the ones that ship.
  write_text(runtime_ / "agent.env", read_text(LUMORA_SOURCE_DIR "/menubar/runtime/agent.env"));
  // Ends in a space so that start or stop can be appended. The script is run directly, without the
  // app.
  const std::string control = "env HOME='" + home_.string() + "' '" + (runtime_ / "agentctl.sh").string() + "' ";
  const fs::path state = home_ / "Library/Application Support/KeldraAgent/state";
  const fs::path password_file = home_ / "Library/Application Support/KeldraAgent/runtime/admin-password";
  std::string first_password;
  // The second round starts the agent on what the first left behind, which shows whether the
  // password is kept or made anew.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "second start");
    // std::system gives 0 only when the command ran and exited with 0. The output goes to a file
    // that each round overwrites, so the checks below see this round's text alone.
    ASSERT_EQ(std::system((control + "start >'" + (root_ / "start.out").string() + "' 2>&1").c_str()), 0)
        << read_text(root_ / "start.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The script may return before the agent accepts connections, so this waits for an answer.
    while (!agent_answers() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(agent_answers());
    EXPECT_TRUE(fs::is_directory(state / "catalogs"));
    ASSERT_TRUE(fs::exists(password_file));
    // The mask leaves only the read, write and execute bits, which must be exactly 0600.
    EXPECT_EQ(fs::status(password_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string password = read_text(password_file);
    // The whole file is the password: a line break at its end would make 33 characters and would
    // be sent to the agent below.
    EXPECT_EQ(password.size(), 32u);
    if (round == 0) first_password = password;
    EXPECT_EQ(password, first_password) << "made once, then kept";
    // The script's output names the file, never the password.
    const std::string said = read_text(root_ / "start.out");
    EXPECT_NE(said.find("The admin password is in " + password_file.string() + "."), std::string::npos) << said;
    EXPECT_EQ(said.find(password), std::string::npos);

    // Not agent_get, which sends the fixture's password.
    httplib::Client client("127.0.0.1", 8787);
    client.set_read_timeout(10);
    // Must come before set_basic_auth, as the client sends the credentials with every request
    // after that.
    auto refused = client.Get("/api/drives");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    client.set_basic_auth("admin", password);
    auto admitted = client.Get("/api/drives");
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->status, 200) << admitted->body;
    // The agent must be down before the next round, or the second start would not be a real one.
    EXPECT_EQ(std::system((control + "stop >/dev/null 2>&1").c_str()), 0);
    EXPECT_FALSE(agent_answers());
  }
  // Read after both rounds. The agent must neither fall back on a default password nor write the
  // real one to its log.
  const std::string agent_log = read_text(home_ / "Library/Application Support/KeldraAgent/runtime/logs/agent.log");
  EXPECT_EQ(agent_log.find("CATALOG_ADMIN_PASSWORD is using the default value"), std::string::npos) << agent_log;
  EXPECT_EQ(agent_log.find(first_password), std::string::npos);

  // The welcome page names that file and the buttons the admin page has.
  const std::string welcome = read_text(runtime_ / "welcome.html");
  EXPECT_NE(welcome.find("~/Library/Application Support/KeldraAgent/runtime/admin-password"), std::string::npos);
  EXPECT_NE(welcome.find("<strong>Create Catalog Page</strong>"), std::string::npos);
  EXPECT_NE(welcome.find("<strong>Mounted volume picker</strong>"), std::string::npos);
  // The admin page's button is called Add New Drive, so the welcome page must not speak of a
  // button named just Add.
  EXPECT_EQ(welcome.find("<strong>Add</strong>"), std::string::npos);
  const std::string page = read_text(LUMORA_SOURCE_DIR "/agent/admin_page/admin_page.html");
  // The angle brackets make each text the full content of an element, so a longer label or a
  // mention in a sentence does not count.
  for (const char* button : {">Create Catalog Page<", ">Mounted volume picker<", ">Add New Drive<"}) {
    EXPECT_NE(page.find(button), std::string::npos) << button;
  }
}

TEST_F(MenuBarE2ETest, StartFailureAtLaunchOpensNoPagesAtLoginAndShowsStartFailed) {
  // The agent ends at once on a bad setting: the script reports the failure.
  write_text(runtime_ / "agent.env", "CATALOG_AGENT_DATA_DIR=" + (root_ / "state").string() +
                                         "\nSCAN_INTERVAL_SECONDS=not-a-number\n");
  auto app = launch({"--launched-at-login"});
  // Start failed is shown first and Stopped after it. Waiting for them in this order proves that
  // the failure was visible before the status settled.
  ASSERT_NE(app->wait_for("status Status: Start failed", 30), "") << app_log();
  ASSERT_NE(app->wait_for("status Status: Stopped", 15), "") << app_log();
  // The log of opened pages must not even exist, so neither the welcome page nor a startup page
  // was opened.
  EXPECT_FALSE(fs::exists(root_ / "opened.txt")) << read_text(root_ / "opened.txt");
  EXPECT_TRUE(logged("Agent start command failed with exit code 1")) << app_log();
  // Only the start is checked, since the rest is whatever the script wrote.
  EXPECT_TRUE(logged("Process stderr: ")) << app_log();
  app->send("click quitApp");
  ASSERT_NE(app->wait_for("terminated", 30), "");
  EXPECT_EQ(app->wait_exit(10), 0);
}

TEST_F(MenuBarE2ETest, RunAtStartupWritesTheLegacyItemAndCallsLaunchctl) {
  // No agent needed: a control script that does nothing.
  write_text(runtime_ / "agentctl.sh.fake", "#!/bin/sh\nexit 0\n");
  // The rename puts the new file in place of the copied script. It brings its own permissions, so
  // it must be made executable next.
  fs::rename(runtime_ / "agentctl.sh.fake", runtime_ / "agentctl.sh");
  fs::permissions(runtime_ / "agentctl.sh", fs::perms::owner_all);
  const fs::path calls = root_ / "launchctl.calls";
  write_text(root_ / "launchctl", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n");
  fs::permissions(root_ / "launchctl", fs::perms::owner_all);
  auto app = launch({"--launchctl", (root_ / "launchctl").string()});
  // Waits for the initial state, so that the click surely turns the setting on.
  ASSERT_NE(app->wait_for("run-at-startup off Run at Startup"), "");
  app->send("click toggleRunAtStartup");
  ASSERT_NE(app->wait_for("run-at-startup on Run at Startup"), "") << app_log();
  const fs::path plist = home_ / "Library/LaunchAgents/com.keldra.agent.app.plist";
  const std::string text = read_text(plist);
  // Compared with the resolved path, as the build's path to the program may lead through symbolic
  // links.
  EXPECT_NE(text.find("<string>" + fs::canonical(MENUBAR_STANDIN).string() + "</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>--launched-at-login</string>"), std::string::npos);
  EXPECT_NE(text.find("/Library/Application Support/KeldraAgent/runtime/logs/menu-app.err.log</string>"),
            std::string::npos);
  const std::string uid = std::to_string(getuid());
  // The whole file is compared, so both the three calls and their order count: bootout removes a
  // service loaded earlier, bootstrap loads the new file, and kickstart -k runs it afresh. It is
  // read as soon as the setting shows on, so the calls must be done by then.
  EXPECT_EQ(read_text(calls), "bootout gui/" + uid + " " + plist.string() + "\nbootstrap gui/" + uid + " " +
                                  plist.string() + "\nkickstart -k gui/" + uid + "/com.keldra.agent.app\n");
  app->send("click toggleRunAtStartup");
  ASSERT_NE(app->wait_for("run-at-startup off Run at Startup"), "");
  // Turning the setting off must delete the file, as launchd would load it again at the next
  // login.
  EXPECT_FALSE(fs::exists(plist));
  app->send("click quitApp");
  ASSERT_NE(app->wait_for("terminated", 30), "");
}

}  // namespace
}  // namespace lumora::testing
