/*
 * Drives the delegate against a fake platform that records menus, commands, posts and opened
 * pages, and holds HTTP requests until a test answers them. A test launches the delegate, then
 * moves it on step by step: `answer` supplies an HTTP result, `run_background` runs control-script
 * commands, `advance` moves the clock and `drain` runs the main queue. Results reach the delegate
 * through that queue, so a drain or an advance has to come between an answer and the check of its
 * effect. Tests with a table of cases often replace the fake and the delegate for each row, while
 * the log file lasts for the whole test.
 */
#include "menubar/core/app_delegate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "menubar/core/fake_platform.h"

namespace lumora::menubar {
namespace {

using testing::FakePlatform;
using testing::http;
using testing::transport_error;

constexpr const char* kRuntime = "/Applications/LumoraAgent.app/Contents/Resources/runtime";
const std::string kScript = std::string(kRuntime) + "/agentctl.sh";
// The fake keeps opened files and opened addresses in one list; the "file:" and "url:" prefixes
// tell them apart, so a single comparison checks both the targets and their order.
const std::string kWelcome = std::string("file:") + kRuntime + "/welcome.html";
const std::string kStartupOk = std::string("file:") + kRuntime + "/startup-status.html";
const std::string kStartupFailed = std::string("file:") + kRuntime + "/startup-status-failed.html";
const std::string kLogsFolder = "file:/Users/ed/Library/Application Support/KeldraAgent/runtime/logs";
const std::string kLegacyPlist = "/Users/ed/Library/LaunchAgents/com.keldra.agent.app.plist";

// The version is pasted into the JSON as it is, so it must not contain a quote or a backslash. The
// default matches the one of `launch_with_agent_running`.
HttpResponse healthy(const std::string& version = "1.4.2") {
  return http(200, R"({"status":"ok","version":")" + version + R"(","authMode":"basic"})");
}

// Holds one delegate together with the fake and the logger it refers to. The default set-up has a
// runnable control script, a web host and a welcome page that was already presented.
class AppDelegateTest : public ::testing::Test {
 protected:
  AppDelegateTest() {
    // Process id and test name keep test processes that run side by side out of each other's log.
    // The removal below clears what an earlier run with the same id may have left, since leftover
    // lines would upset the log counts.
    dir_ = std::filesystem::temp_directory_path() / ("menubar_core_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    logger_ = std::make_unique<AppLogger>((dir_ / "menu-app.log").string(), [] { return std::int64_t{0}; });
    // The file and its executable mark are separate in the fake, so a test can take away the mark
    // alone and reach the "exists but is not executable" case.
    fake_.files[kScript] = "#!/bin/sh\n";
    fake_.executables.insert(kScript);
    // "42" is the bundle version the fake reports, so the stored value matches and a launch opens
    // no welcome page.
    fake_.defaults["LumoraAgentWelcomePresentedBundleVersion"] = "42";  // not a first run
    make_delegate();
  }
  // The delegate goes first because it holds a reference to the logger. The logger goes next,
  // before the folder with its file is deleted.
  ~AppDelegateTest() override {
    delegate_.reset();
    logger_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The old delegate is destroyed before the new one is built, so two never act on the fake at
  // once. A test that assigns a new `FakePlatform` must call this afterwards, because the new fake
  // does not know the delegate yet.
  void make_delegate(const std::string& web_host = "catalog.example.com") {
    delegate_.reset();
    delegate_ = std::make_unique<AppDelegate>(fake_, *logger_, AppConfig::forWebHost(web_host));
    fake_.delegate = delegate_.get();
  }

  // Launches and answers the first health query and the launch-time volume post.
  void launch() {
    // The first health query and the app-launch volume post are still unanswered when this
    // returns. Tests rely on that to decide how the launch goes on.
    delegate_->applicationDidFinishLaunching();
    fake_.drain();
  }
  // The first healthy answer asks for an agent-running sync while the app-launch post is still
  // out, so that sync is held back as a follow-up. Answering the first post releases it, which is
  // why posts are answered in a loop until none is left.
  void launch_with_agent_running(const std::string& version = "1.4.2") {
    launch();
    ASSERT_TRUE(fake_.answer("/healthz", healthy(version)));
    fake_.drain();
    while (fake_.answer("/cache-sync", http(200, "{}"))) fake_.drain();
  }

  std::vector<std::string> log_lines() {
    // Without the flush, lines the logger still holds would be missing from the file read below.
    logger_->flush();
    std::ifstream in(dir_ / "menu-app.log");
    std::vector<std::string> lines;
    // Keeps only the message, cutting through the first " | ". Each log line must contain that
    // separator, or the cut lands in the wrong place.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(" | ") + 3));
    return lines;
  }
  // Counts lines that begin with `prefix`, so a message can be matched without its variable tail.
  // The count covers the whole test so far; tests that repeat a message compare it with a count
  // taken before.
  int count_log(const std::string& prefix) {
    int n = 0;
    for (const std::string& l : log_lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Looks an item up by its role, so a changed menu order does not break the tests using it. `at`
  // throws when the menu was never built, as after a duplicate launch.
  const MenuItem& item(MenuKey key) { return fake_.menu.at(static_cast<size_t>(menu_index(key))); }
  const std::string& status_line() { return item(MenuKey::state).title; }
  const std::string& version_line() { return item(MenuKey::version).title; }
  const AppState& s() { return delegate_->state(); }
  // The whole argument list has to match, so launchctl runs and start commands are not counted.
  size_t stop_commands() {
    return std::count(fake_.spawned.begin(), fake_.spawned.end(), std::vector<std::string>{kScript, "stop"});
  }
  size_t start_commands() {
    return std::count(fake_.spawned.begin(), fake_.spawned.end(), std::vector<std::string>{kScript, "start"});
  }

  std::filesystem::path dir_;
  // The fake and the logger are declared before the delegate, so they are built before it and
  // outlive it. The delegate keeps references to both.
  FakePlatform fake_;
  std::unique_ptr<AppLogger> logger_;
  std::unique_ptr<AppDelegate> delegate_;
};

// ------------------------------------------------------------------ launch

TEST_F(AppDelegateTest, LaunchBuildsTheMenuInOrderWithInformationLinesDisabled) {
  // Nothing has been answered yet, so the lines checked here are the ones the menu is built with,
  // not the result of a health query.
  launch();
  const std::vector<std::string> titles = {"Status: Launching...", "Version: --", "", "Start Agent", "Stop Agent", "",
                                           "Open Cloud Admin", "Check for Updates", "Open Local Admin",
                                           "Open Getting Started", "Open Startup Status", "Open Logs", "",
                                           "Run at Startup", "", "Quit"};
  ASSERT_EQ(fake_.menu.size(), titles.size());
  for (size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(fake_.menu[i].title, titles[i]) << i;
  // A separator has an empty title, so the title list alone could not tell it from a blank item.
  EXPECT_TRUE(fake_.menu[2].separator && fake_.menu[5].separator && fake_.menu[12].separator);
  EXPECT_FALSE(item(MenuKey::state).enabled);
  EXPECT_FALSE(item(MenuKey::version).enabled);
  EXPECT_TRUE(item(MenuKey::start).enabled);
  EXPECT_FALSE(item(MenuKey::stop).enabled);
  EXPECT_EQ(item(MenuKey::quit).action, "quitApp");
  EXPECT_TRUE(fake_.accessory);
  ASSERT_FALSE(fake_.buttons.empty());
  EXPECT_EQ(fake_.buttons.front(), std::make_pair(false, std::string("Lumora Agent is offline")));
  // One observer each for mounting, unmounting and renaming a volume.
  EXPECT_EQ(fake_.observers.size(), 3u);
  EXPECT_TRUE(s().refreshTimerActive);
}

TEST_F(AppDelegateTest, DuplicateInstanceTerminatesAtOnceWithoutStoppingTheAgent) {
  // Two running instances stand for this one and an earlier one. The new instance has to leave
  // without a stop command, since that would take the agent away from the instance that stays.
  fake_.instances = 2;
  launch();
  EXPECT_TRUE(fake_.terminated);
  EXPECT_TRUE(fake_.spawned.empty());
  EXPECT_TRUE(fake_.menu.empty());  // never built
  EXPECT_FALSE(s().stopAgentOnTerminate);
  EXPECT_EQ(count_log("Duplicate app instance detected. Terminating new instance."), 1);
  EXPECT_EQ(count_log("Termination requested with stop bypass enabled."), 1);
}

TEST_F(AppDelegateTest, WithoutBundleIdentifierTheDuplicateRuleIsSkipped) {
  // Without an identifier the instance count is not acted on, so even five instances do not end
  // the launch.
  fake_.bundle_id.reset();
  fake_.instances = 5;
  launch();
  EXPECT_FALSE(fake_.terminated);
  EXPECT_FALSE(fake_.menu.empty());
}

TEST_F(AppDelegateTest, WelcomePageOncePerVersion) {
  // No stored value means the page was never presented, and "41" means it was presented by another
  // version. Either opens the page on a manual launch, and neither does when the app was launched
  // at login.
  struct Case {
    std::optional<std::string> stored;
    bool at_login;
    bool opens;
  } cases[] = {{std::nullopt, false, true}, {std::string("41"), false, true}, {std::string("42"), false, false},
               {std::nullopt, true, false}, {std::string("41"), true, false}};
  for (const Case& c : cases) {
    // A new fake clears the opened pages and stored values of the row before. It also drops the
    // control script, which therefore has to be added again.
    fake_ = FakePlatform();
    fake_.files[kScript] = "x";
    fake_.executables.insert(kScript);
    if (c.stored) fake_.defaults["LumoraAgentWelcomePresentedBundleVersion"] = *c.stored;
    if (c.at_login) fake_.args.push_back("--launched-at-login");
    make_delegate();
    launch();
    bool opened = std::count(fake_.opened.begin(), fake_.opened.end(), kWelcome) == 1;
    EXPECT_EQ(opened, c.opens) << c.stored.value_or("none") << " login=" << c.at_login;
    EXPECT_EQ(s().presentedWelcomeOnLaunch, c.opens);
    if (c.opens) {
      // Presenting the page must store the current version, or it would open again at the next
      // launch.
      EXPECT_EQ(fake_.defaults["LumoraAgentWelcomePresentedBundleVersion"], "42");
    }
  }
}

TEST_F(AppDelegateTest, LaunchHealthCheckStartsTheAgentWithPagesOnlyOnAPlainManualLaunch) {
  // Each row starts the agent; they differ only in pages. A login launch opens none, and a first
  // run shows the welcome page instead of the startup page.
  struct Case {
    bool at_login;
    bool first_run;
    bool startup_page;
  } cases[] = {{true, false, false}, {false, true, false}, {false, false, true}};
  for (const Case& c : cases) {
    fake_ = FakePlatform();
    fake_.files[kScript] = "x";
    fake_.executables.insert(kScript);
    if (!c.first_run) fake_.defaults["LumoraAgentWelcomePresentedBundleVersion"] = "42";
    if (c.at_login) fake_.args.push_back("--launched-at-login");
    make_delegate();
    launch();
    fake_.answer("/healthz", transport_error());
    // The launch health check is sent 0.4 seconds after launch, apart from the refresh query that
    // launching sends at once.
    fake_.advance(0.4);
    ASSERT_TRUE(fake_.answer("/healthz", transport_error()));  // the launch health check
    fake_.drain();
    EXPECT_EQ(status_line(), "Status: Starting...");
    // Two health queries have failed by now, yet just one start may be queued.
    EXPECT_EQ(fake_.background_tasks.size(), 1u);
    fake_.run_background();
    EXPECT_EQ(start_commands(), 1u);
    bool page = std::count(fake_.opened.begin(), fake_.opened.end(), kStartupOk) == 1;
    EXPECT_EQ(page, c.startup_page) << "login=" << c.at_login << " first=" << c.first_run;
  }
}

TEST_F(AppDelegateTest, LaunchHealthCheckWithAHealthyAgentKeepsTheLastKnownVersion) {
  launch();
  fake_.advance(0.4);
  // The launch check answers before the first refresh.
  ASSERT_EQ(fake_.pending_count("/healthz"), 2u);
  // With the first refresh gone, the status below can come only from the launch check.
  fake_.http_pending.erase(fake_.http_pending.begin());  // the first refresh never answers
  fake_.answer("/healthz", healthy("9.9"));
  fake_.drain();
  EXPECT_EQ(status_line(), "Status: Running");
  // A healthy launch check passes on the version known so far, which is still "--", and not the
  // 9.9 of its own answer. Version 9.9 would appear with a later refresh.
  EXPECT_EQ(version_line(), "Version: --");
  EXPECT_EQ(count_log("Agent already healthy during launch."), 1);
  EXPECT_TRUE(fake_.spawned.empty());
}

// ------------------------------------------------------------------ health

TEST_F(AppDelegateTest, HealthAnswersDriveTheStatusAndVersionLines) {
  launch_with_agent_running("1.4.2");
  EXPECT_EQ(status_line(), "Status: Running");
  EXPECT_EQ(version_line(), "Version: 1.4.2");
  // The rows run in order on one delegate, so versions carry over. The degraded answer sets 1.6,
  // and it stays to the end: the 503 answer's 2.0 is ignored, and a missing or blank version keeps
  // the known one. The status text is compared without outer white space or case, so "  OK \n"
  // counts as ok. A scan count shows only in a healthy answer, and 1 gives "drive" where 2 gives
  // "drives".
  struct Case {
    HttpResponse answer;
    std::string status;
    std::string version;
  } cases[] = {
      {http(200, R"({"status":"  OK \n","version":"1.5"})"), "Status: Running", "Version: 1.5"},
      {http(200, R"({"status":"degraded","version":"1.6"})"), "Status: Stopped", "Version: 1.6"},
      {http(503, R"({"status":"ok","version":"2.0"})"), "Status: Stopped", "Version: 1.6"},
      {http(200, "<html>not json</html>"), "Status: Stopped", "Version: 1.6"},
      {http(200, R"({"status":"ok"})"), "Status: Running", "Version: 1.6"},
      {http(200, R"({"status":"ok","version":"  "})"), "Status: Running", "Version: 1.6"},
      {http(200, R"({"status":"ok","scansRunning":2})"), "Status: Scanning 2 drives\u2026", "Version: 1.6"},
      {http(503, R"({"status":"ok","scansRunning":2})"), "Status: Stopped", "Version: 1.6"},
      {http(200, R"({"status":"ok","scansRunning":1})"), "Status: Scanning 1 drive\u2026", "Version: 1.6"},
      {http(200, R"({"status":"ok","scansRunning":0})"), "Status: Running", "Version: 1.6"},
      {transport_error(), "Status: Stopped", "Version: 1.6"},
  };
  for (const Case& c : cases) {
    delegate_->refreshHealthTimerFired();
    ASSERT_TRUE(fake_.answer("/healthz", c.answer));
    fake_.drain();
    EXPECT_EQ(status_line(), c.status);
    EXPECT_EQ(version_line(), c.version);
  }
  // The limit of 2.5 seconds is shorter than the five seconds between ticks, so a query that hangs
  // has ended before the next tick.
  EXPECT_EQ(fake_.sent_to("/healthz").back().timeout_seconds, 2.5);
}

TEST_F(AppDelegateTest, RefreshTimerQueriesEveryFiveSeconds) {
  launch();
  size_t before = fake_.sent_to("/healthz").size();
  // Stops just short of the first tick at 5.0, so the one added query is the launch check.
  fake_.advance(4.9);
  EXPECT_EQ(fake_.sent_to("/healthz").size(), before + 1);  // the launch check at 0.4
  fake_.advance(0.1);
  EXPECT_EQ(fake_.sent_to("/healthz").size(), before + 2);
  // Moves from 5 to 15 seconds, past the ticks at 10 and 15: two more queries, four in all since
  // launch.
  fake_.advance(10);
  EXPECT_EQ(fake_.sent_to("/healthz").size(), before + 4);
  // Termination has to end the timer; the next 20 seconds would otherwise bring four more ticks.
  delegate_->applicationWillTerminate();
  fake_.advance(20);
  EXPECT_EQ(fake_.sent_to("/healthz").size(), before + 4);
}

TEST_F(AppDelegateTest, RefreshTimerNeverCatchesUpMissedTicks) {
  launch();
  // Brings the clock to 5, with the next tick due at 10. After the hour of sleep it reads 3605, so
  // hundreds of ticks were missed; one is made up at once and the following one falls at 3610.
  fake_.advance(5);  // the launch check and the first tick
  struct Case {
    const char* what;
    std::function<void()> stall;
  };
  const Case cases[] = {
      {"an hour of sleep", [&] { fake_.sleep_machine(3600); }},
      {"a main thread busy for 30 seconds", [&] { fake_.main_async([&] { fake_.now += 30; }); }},
  };
  for (const Case& c : cases) {
    size_t before = fake_.sent_to("/healthz").size();
    c.stall();
    fake_.drain();
    // The busy task moves the clock while the first drain runs it, so the late tick may come due
    // only then. The second drain runs it, and would also reveal a tick too many.
    fake_.drain();
    EXPECT_EQ(fake_.sent_to("/healthz").size(), before + 1) << c.what << ": one late tick";
    fake_.advance(5);
    EXPECT_EQ(fake_.sent_to("/healthz").size(), before + 2) << c.what << ": then one every five seconds";
  }
}

TEST(RepeatingTimerScheduleTest, NextDueIsTheFirstPointOfTheScheduleAfterNow) {
  struct Case {
    double scheduled, now, next;
  };
  // The result is the first time of the form scheduled plus a multiple of 5 that lies strictly
  // after now. At 9.99 that is 10, but at exactly 10 it is 15, because 10 is no longer ahead. At
  // 3607.5 it is 3610, so the ticks stay on the original grid however late one runs.
  const Case cases[] = {{5, 5, 10}, {5, 5.3, 10}, {5, 9.99, 10}, {5, 10, 15}, {5, 3605, 3610}, {5, 3607.5, 3610}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(next_repeating_due(c.scheduled, c.now, 5), c.next) << c.now;
}

TEST_F(AppDelegateTest, FirstHealthyAnswerSchedulesExactlyOneAgentRunningSync) {
  launch();
  // The launch post fails, as it would with no agent listening, so the agent has not yet received
  // the list when it comes up.
  fake_.answer("/cache-sync", transport_error());  // app-launch post meets no agent
  fake_.answer("/healthz", transport_error());
  fake_.drain();
  // Only the first of the three healthy answers changes the agent from stopped to running. The
  // other two find it running already and must not post.
  for (int i = 0; i < 3; ++i) {
    delegate_->refreshHealth();
    fake_.answer("/healthz", healthy());
    fake_.drain();
    fake_.answer("/cache-sync", http(200, "{}"));
    fake_.drain();
  }
  auto posts = fake_.sent_to("/cache-sync");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].body.find(R"("event":"app-launch")"), std::string::npos);
  EXPECT_NE(posts[1].body.find(R"("event":"agent-running")"), std::string::npos);
}

// ------------------------------------------------------------------ start and stop

TEST_F(AppDelegateTest, StartWithAScriptThatIsNotExecutableRunsNothing) {
  launch_with_agent_running();
  fake_.executables.clear();
  // The agent was running until now; this puts the delegate into the stopped state in which a
  // start makes sense.
  delegate_->updateStateMenu("Status: Stopped", "1.4.2", false);
  fake_.opened.clear();
  delegate_->startAgentFromMenu();
  fake_.run_background();
  EXPECT_EQ(status_line(), "Status: Missing runtime files");
  EXPECT_TRUE(fake_.spawned.empty());
  // The script is checked before the startup page is opened, so a start that cannot run shows no
  // page announcing it.
  EXPECT_TRUE(fake_.opened.empty());
  EXPECT_EQ(count_log("agentctl.sh exists but is not executable: " + kScript), 1);
}

TEST_F(AppDelegateTest, StartWithoutResourcesFolderShowsMissingRuntimeFilesAndDisablesPageItems) {
  // Without a resources folder there is no runtime folder, so neither the script nor the pages can
  // be found. Removing it before the launch lets the menu be set up in that state.
  fake_.resources.reset();
  launch();
  EXPECT_FALSE(item(MenuKey::openGettingStarted).enabled);
  EXPECT_FALSE(item(MenuKey::openStartupPage).enabled);
  delegate_->startAgentFromMenu();
  EXPECT_EQ(status_line(), "Status: Missing runtime files");
  EXPECT_EQ(count_log("Could not resolve agentctl.sh inside app bundle."), 1);
}

TEST_F(AppDelegateTest, FailedStartFromMenuOpensSuccessPageFirstThenFailurePageAndLogs) {
  launch();
  fake_.answer("/healthz", transport_error());
  fake_.drain();
  fake_.opened.clear();
  // The command does launch but ends with code 3 and writes to its error output. That differs from
  // a command that cannot be launched, whose outcome begins with false.
  fake_.spawn_handler = [](const std::vector<std::string>&) { return SpawnOutcome{true, "", 3, "", "boom\n"}; };
  delegate_->startAgentFromMenu();
  EXPECT_EQ(fake_.opened, std::vector<std::string>{kStartupOk});  // before the command runs
  EXPECT_EQ(status_line(), "Status: Starting...");
  EXPECT_FALSE(item(MenuKey::start).enabled);
  fake_.run_background();
  fake_.drain();
  // The success page is not taken back. The failure page and the logs folder are opened after it,
  // once the exit code is known.
  EXPECT_EQ(fake_.opened, (std::vector<std::string>{kStartupOk, kStartupFailed, kLogsFolder}));
  EXPECT_EQ(status_line(), "Status: Start failed");
  EXPECT_EQ(count_log("Agent start command failed with exit code 3"), 1);
  EXPECT_EQ(count_log("Process stderr: boom"), 1);
  // The health query the completion started replaces the line.
  ASSERT_TRUE(fake_.answer("/healthz", transport_error()));
  fake_.drain();
  EXPECT_EQ(status_line(), "Status: Stopped");
}

TEST_F(AppDelegateTest, HealthyAnswerWhileStartingClearsTheInFlightFlag) {
  launch();
  fake_.answer("/healthz", transport_error());
  fake_.drain();
  delegate_->startAgentFromMenu();
  EXPECT_TRUE(s().startInFlight);
  // This answer arrives while the start command is still waiting in the background, so health
  // alone has to end the starting state.
  delegate_->refreshHealth();
  fake_.answer("/healthz", healthy());
  fake_.drain();
  EXPECT_EQ(status_line(), "Status: Running");
  EXPECT_FALSE(s().startInFlight);
  // Start stays disabled, now because the agent runs and no longer because a start is in flight.
  EXPECT_FALSE(item(MenuKey::start).enabled);
  EXPECT_TRUE(item(MenuKey::stop).enabled);
  // The late return of the command must neither fail on the cleared flag nor lead to a second
  // start.
  fake_.run_background();  // the command returns later
  fake_.drain();
  EXPECT_EQ(start_commands(), 1u);
}

TEST_F(AppDelegateTest, StopFromMenuShowsStoppingAndRefreshesAfterwards) {
  launch_with_agent_running();
  delegate_->stopAgentFromMenu();
  EXPECT_EQ(status_line(), "Status: Stopping...");
  EXPECT_FALSE(item(MenuKey::stop).enabled);
  EXPECT_TRUE(item(MenuKey::start).enabled);  // no start in flight and not running
  // A failed answer is expected while the agent shuts down. It must not turn the line to "Stopped"
  // before the stop command has returned.
  delegate_->refreshHealth();
  fake_.answer("/healthz", transport_error());
  fake_.drain();
  EXPECT_EQ(status_line(), "Status: Stopping...");
  // Setting the outcome after the stop was chosen still works, because the command is spawned only
  // when the background task runs. Code 4 is logged, but the final status comes from the health
  // query that follows.
  fake_.spawn_handler = [](const std::vector<std::string>&) { return SpawnOutcome{true, "", 4, "", ""}; };
  fake_.run_background();
  fake_.drain();
  EXPECT_EQ(count_log("Agent stop command finished with exit code 4"), 1);
  fake_.answer("/healthz", transport_error());
  fake_.drain();
  EXPECT_EQ(status_line(), "Status: Stopped");
  EXPECT_TRUE(item(MenuKey::start).enabled);
  // A stop chosen from the menu ends the agent only; the app keeps running.
  EXPECT_FALSE(fake_.terminated);
}

TEST_F(AppDelegateTest, MenuAvailabilityFollowsRunningAndInFlightFlags) {
  launch();
  // Start needs an agent that is neither running nor being started, and stop needs one that runs
  // and is not being stopped. In the last row the agent still runs but its stop is under way, so
  // both are disabled.
  struct Case {
    bool running;
    bool start_in_flight;
    bool stop_in_flight;
    bool start_enabled;
    bool stop_enabled;
  } cases[] = {{true, false, false, false, true}, {false, false, false, true, false},
               {false, true, false, false, false}, {true, false, true, false, false}};
  for (const Case& c : cases) {
    if (c.start_in_flight) delegate_->startAgentFromMenu();
    if (c.stop_in_flight) delegate_->stopAgentFromMenu();
    // Show the state without touching the flags the actions set.
    delegate_->updateStateMenu("Status: X", "1", c.running);
    EXPECT_EQ(item(MenuKey::start).enabled, c.start_enabled);
    EXPECT_EQ(item(MenuKey::stop).enabled, c.stop_enabled);
    EXPECT_TRUE(item(MenuKey::openLogs).enabled && item(MenuKey::quit).enabled &&
                item(MenuKey::runAtStartup).enabled && item(MenuKey::openCloudAdmin).enabled);
    // Finishes the row's command and fails its open queries, so that no in-flight flag or late
    // answer reaches the next row.
    fake_.run_background();
    fake_.drain();
    // The completions may be called while looping over the list because they only queue work on
    // the main queue. Draining inside the loop could send new requests and change the list being
    // walked.
    for (auto& p : fake_.http_pending) p.completion(transport_error());
    fake_.http_pending.clear();
    fake_.drain();
  }
}

// ------------------------------------------------------------------ termination

TEST_F(AppDelegateTest, QuitStopsTheAgentFirstAndASecondQuitIsAbsorbed) {
  launch_with_agent_running();
  delegate_->quitApp();
  EXPECT_EQ(status_line(), "Status: Stopping and Scanning...");
  EXPECT_TRUE(s().terminationReplyPending);
  EXPECT_FALSE(fake_.terminated);
  // Termination is already waiting for the stop, so this call must add neither a second stop
  // command nor a second log line.
  delegate_->quitApp();  // absorbed
  EXPECT_EQ(fake_.background_tasks.size(), 1u);
  EXPECT_EQ(count_log("Application termination requested. Stopping agent before exit."), 1);
  fake_.run_background();
  EXPECT_EQ(stop_commands(), 1u);
  // The stop command has returned, but its result is still in the main queue. The app exits only
  // once the drain delivers it.
  EXPECT_FALSE(fake_.terminated);
  fake_.drain();
  EXPECT_TRUE(fake_.terminated);
  EXPECT_EQ(fake_.replies, std::vector<bool>{true});
  EXPECT_EQ(count_log("Termination stop finished with exit code 0."), 1);
  EXPECT_EQ(count_log("Application will terminate."), 1);
  // Exiting removes the volume observers, so no notification can start a sync afterwards.
  EXPECT_TRUE(fake_.observers.empty());
}

TEST_F(AppDelegateTest, QuitDuringAMenuStopLetsThatStopFinishTheTermination) {
  launch_with_agent_running();
  delegate_->stopAgentFromMenu();
  EXPECT_EQ(status_line(), "Status: Stopping...");
  // A stop is already in flight, so quitting queues no other. It changes the status line and
  // leaves the reply to the completion of the running stop, which otherwise would only refresh the
  // health.
  delegate_->quitApp();
  EXPECT_EQ(status_line(), "Status: Stopping and Scanning...");
  fake_.run_background();
  fake_.drain();
  EXPECT_EQ(stop_commands(), 1u);
  EXPECT_TRUE(fake_.terminated);
  EXPECT_EQ(fake_.replies, std::vector<bool>{true});
}

TEST_F(AppDelegateTest, StoppingAndScanningStaysUntilTheStopCommandReturns) {
  launch_with_agent_running();
  delegate_->quitApp();
  ASSERT_EQ(status_line(), "Status: Stopping and Scanning...");
  // The agent scans before it stops, answering health checks meanwhile, and
  // then stops answering while the command still runs.
  for (const HttpResponse& answer : {healthy("1.4.3"), transport_error()}) {
    fake_.advance(5);
    ASSERT_TRUE(fake_.answer("/healthz", answer));
    fake_.drain();
    EXPECT_EQ(status_line(), "Status: Stopping and Scanning...");
    EXPECT_FALSE(item(MenuKey::stop).enabled);
  }
  // The version line still follows the answers, although the status line is held.
  EXPECT_EQ(version_line(), "Version: 1.4.3");
  fake_.run_background();
  fake_.drain();
  EXPECT_TRUE(fake_.terminated);
}

TEST_F(AppDelegateTest, QuitWhileTheLaunchHealthCheckIsOutNeverStartsTheAgent) {
  struct Case {
    const char* what;
    double quit_at;  // seconds after launch
  };
  // The launch check goes out at 0.4 seconds, so quitting at 0.1 comes before it and quitting at
  // 0.5 after it.
  for (const Case& c : {Case{"before the check is sent", 0.1}, Case{"while its answer is out", 0.5}}) {
    SCOPED_TRACE(c.what);
    fake_ = FakePlatform();
    fake_.files[kScript] = "#!/bin/sh\n";
    fake_.executables.insert(kScript);
    fake_.defaults["LumoraAgentWelcomePresentedBundleVersion"] = "42";
    make_delegate();
    launch();
    fake_.advance(c.quit_at);
    delegate_->quitApp();
    // Passes 0.4 seconds in the first case too, so the check would go out here if quitting had
    // left it active.
    fake_.advance(1);
    while (fake_.answer("/healthz", transport_error())) fake_.drain();
    fake_.run_background();
    fake_.drain();
    // A failed launch check normally starts the agent. Here that would bring it up again while the
    // app is stopping it to exit.
    EXPECT_EQ(start_commands(), 0u);
    EXPECT_EQ(stop_commands(), 1u);
    EXPECT_TRUE(fake_.terminated);
  }
}

TEST_F(AppDelegateTest, FailedStopBeforeExitStillExits) {
  launch_with_agent_running();
  // The command never launched, so the code 0 in this outcome means nothing; the termination log
  // reports 1 instead. The exit must go on, or the app could not be quit without its script.
  fake_.spawn_handler = [](const std::vector<std::string>&) { return SpawnOutcome{false, "No such file", 0, "", ""}; };
  delegate_->quitApp();
  fake_.run_background();
  fake_.drain();
  EXPECT_TRUE(fake_.terminated);
  EXPECT_EQ(count_log("Process launch failed: No such file"), 1);
  EXPECT_EQ(count_log("Termination stop finished with exit code 1."), 1);
}

TEST_F(AppDelegateTest, StopWithoutResourcesFolderEndsAPendingTerminationWithCodeOne) {
  launch_with_agent_running();
  fake_.resources.reset();
  delegate_->quitApp();
  // Checked without a drain or a background run: with no script to spawn there is nothing to wait
  // for, so the termination is completed within `quitApp`.
  EXPECT_TRUE(fake_.terminated);
  EXPECT_TRUE(fake_.spawned.empty());
  EXPECT_EQ(count_log("Could not resolve agentctl.sh for stop request."), 1);
  EXPECT_EQ(count_log("Termination stop finished with exit code 1."), 1);
}

// ------------------------------------------------------------------ status lines

TEST_F(AppDelegateTest, UpdateStateMenuLogsOnlyWhenTheTitleChanges) {
  launch();
  // Launching has already logged state changes, so only the difference counts.
  int before = count_log("State updated: ");
  delegate_->updateStateMenu("Status: Running", "1.0", true);
  // Version and running flag change but the title does not, so the menu is updated and no log line
  // is written. Health answers that repeat the same title therefore do not fill the log.
  delegate_->updateStateMenu("Status: Running", "2.0", false);
  EXPECT_EQ(version_line(), "Version: 2.0");
  EXPECT_EQ(count_log("State updated: "), before + 1);
  EXPECT_EQ(count_log("State updated: Status: Running version=1.0 running=true"), 1);
  // An empty version shows as "--", not as a bare "Version: " line.
  delegate_->updateStateMenu("Status: Stopped", "", false);
  EXPECT_EQ(version_line(), "Version: --");
  EXPECT_EQ(fake_.buttons.back(), std::make_pair(false, std::string("Lumora Agent is offline")));
  delegate_->updateStateMenu("Status: Running", "3", true);
  EXPECT_EQ(fake_.buttons.back(), std::make_pair(true, std::string("Lumora Agent is running")));
}

TEST_F(AppDelegateTest, MissingStatusButtonIsLoggedAndTheMenuStillWorks) {
  fake_.has_button = false;
  launch();
  EXPECT_GE(count_log("Status item button was unavailable."), 1);
  delegate_->openLocalAdmin();
  EXPECT_EQ(fake_.opened.back(), "url:http://127.0.0.1:8787/");
}

// ------------------------------------------------------------------ pages

TEST_F(AppDelegateTest, PageAndAddressItemsOpenTheirTargets) {
  launch_with_agent_running();
  EXPECT_FALSE(item(MenuKey::openCloudAdmin).hidden);
  EXPECT_FALSE(item(MenuKey::checkForUpdates).hidden);
  // Drops what launching opened, so the list below holds just the targets of these actions, in the
  // order they were called.
  fake_.opened.clear();
  for (const char* selector : {"openCloudAdmin", "openAgentUpdatePage", "openLocalAdmin", "openStartupStatus",
                               "openGettingStarted", "openLogs"}) {
    EXPECT_TRUE(delegate_->performAction(selector));
  }
  // The same action now opens the failure page, because the startup page is chosen by the running
  // flag.
  delegate_->updateStateMenu("Status: Stopped", "", false);
  delegate_->openStartupStatus();
  EXPECT_EQ(fake_.opened, (std::vector<std::string>{"url:https://catalog.example.com/admin.html",
                                                    "url:https://catalog.example.com/downloads/",
                                                    "url:http://127.0.0.1:8787/", kStartupOk, kWelcome, kLogsFolder,
                                                    kStartupFailed}));
  // The logs folder was made before it was opened.
  EXPECT_TRUE(fake_.dirs.count("/Users/ed/Library/Application Support/KeldraAgent/runtime/logs"));
  EXPECT_FALSE(delegate_->performAction("noSuchSelector"));
}

// A build without a web host offers no hosted address at all: the two items
// are not in the menu, and their actions open nothing.
TEST_F(AppDelegateTest, HostedAddressItemsAreHiddenUntilTheWebHostIsSet) {
  // Blanks alone are trimmed to an empty host, which leaves both hosted addresses empty.
  make_delegate("  ");
  EXPECT_EQ(delegate_->config().cloudAdminURL, "");
  launch_with_agent_running();
  EXPECT_TRUE(item(MenuKey::openCloudAdmin).hidden);
  EXPECT_TRUE(item(MenuKey::checkForUpdates).hidden);
  EXPECT_FALSE(item(MenuKey::openLocalAdmin).hidden);
  fake_.opened.clear();
  // The result says that the selector is known, not that something was opened.
  EXPECT_TRUE(delegate_->performAction("openCloudAdmin"));
  EXPECT_TRUE(delegate_->performAction("openAgentUpdatePage"));
  EXPECT_EQ(fake_.opened, std::vector<std::string>{});
  EXPECT_EQ(count_log("Cloud admin address is not set; nothing to open."), 1);
}

TEST_F(AppDelegateTest, BundleVersionFallsBackToShortVersionThenOne) {
  struct Case {
    std::map<std::string, std::string> info;
    std::string version;
  } cases[] = {{{{"CFBundleVersion", "42"}, {"CFBundleShortVersionString", "2.1"}}, "42"},
               {{{"CFBundleVersion", " \n"}, {"CFBundleShortVersionString", "2.1"}}, "2.1"},
               {{{"CFBundleVersion", " 7 "}}, " 7 "},
               {{}, "1"}};
  for (const Case& c : cases) {
    // No new delegate is needed between rows, because the version is read from the platform at
    // each call.
    fake_.info = c.info;
    EXPECT_EQ(delegate_->currentBundleVersion(), c.version);
  }
}

// ------------------------------------------------------------------ volumes

TEST_F(AppDelegateTest, NotificationBurstGivesOnePostOneSecondAfterTheLast) {
  launch_with_agent_running();
  // Changed after the launch posts were accepted, so the list differs from the last signature and
  // an unforced sync has something to send.
  fake_.volumes = std::vector<std::string>{"Shoot A"};
  size_t before = fake_.sent_to("/cache-sync").size();
  fake_.notify(VolumeNotification::didMount);
  fake_.advance(0.25);
  fake_.notify(VolumeNotification::didUnmount);
  fake_.advance(0.25);
  fake_.notify(VolumeNotification::didRenameVolume);
  // The notifications came at 0, 0.25 and 0.5 seconds and each restarts the wait, so the post is
  // due at 1.5. This stops at 1.49, and the next 0.01 reaches it.
  fake_.advance(0.99);
  EXPECT_EQ(fake_.sent_to("/cache-sync").size(), before);
  fake_.advance(0.01);
  auto posts = fake_.sent_to("/cache-sync");
  ASSERT_EQ(posts.size(), before + 1);
  // The event names the last notification of the burst; the mount and unmount before it leave no
  // trace in the body.
  EXPECT_EQ(posts.back().body,
            R"({"volumes":[{"name":"Shoot A","path":"/Volumes/Shoot A","isMounted":true}],"source":"menu-app",)"
            R"("event":"NSWorkspaceDidRenameVolumeNotification"})");
  EXPECT_EQ(posts.back().method, "POST");
  EXPECT_EQ(posts.back().timeout_seconds, 3.0);
  EXPECT_EQ(posts.back().headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
}

TEST_F(AppDelegateTest, UnchangedListIsNotPostedUnlessForced) {
  fake_.volumes = std::vector<std::string>{"A"};
  launch_with_agent_running();  // the app-launch post was accepted
  size_t before = fake_.sent_to("/cache-sync").size();
  // A rename notification asks for an unforced sync. Its list equals the one last accepted, so
  // after the wait nothing is sent.
  fake_.notify(VolumeNotification::didRenameVolume);
  fake_.advance(1.0);
  EXPECT_EQ(fake_.sent_to("/cache-sync").size(), before);
}

TEST_F(AppDelegateTest, FailedPostLeavesTheSignatureSoTheSameListPostsAgain) {
  fake_.volumes = std::vector<std::string>{"A"};
  launch();
  fake_.answer("/healthz", transport_error());
  // A status of 500 means the list was not accepted, so its signature is not stored. The
  // notification below can then send the same list again.
  ASSERT_TRUE(fake_.answer("/cache-sync", http(500, R"({"detail":"x"})")));
  fake_.drain();
  EXPECT_EQ(count_log("Mounted volume sync request failed with status 500."), 1);
  fake_.notify(VolumeNotification::didMount);
  fake_.advance(1.0);
  EXPECT_EQ(fake_.sent_to("/cache-sync").size(), 2u);
  // There is a response, but not an HTTP one. This case has a log line of its own, apart from an
  // error status.
  HttpResponse not_http;
  not_http.has_response = true;
  fake_.answer("/cache-sync", not_http);
  fake_.drain();
  EXPECT_EQ(count_log("Mounted volume sync request received no HTTP response."), 1);
}

TEST_F(AppDelegateTest, SyncsDueWhileAPostIsInFlightCoalesceIntoExactlyOneFollowUp) {
  fake_.volumes = std::vector<std::string>{"A"};
  launch();
  // The launch post is left unanswered on purpose, so both syncs below come due while it is in
  // flight.
  ASSERT_EQ(fake_.pending_count("/cache-sync"), 1u);
  fake_.notify(VolumeNotification::didMount);
  fake_.advance(1.0);
  fake_.notify(VolumeNotification::didUnmount);
  fake_.advance(1.0);
  // Two syncs came due, yet only one flag is kept, so they can add no more than one post.
  EXPECT_TRUE(s().mountedVolumeSyncPending);
  EXPECT_EQ(fake_.sent_to("/cache-sync").size(), 1u);
  fake_.answer("/cache-sync", http(200, "{}"));
  fake_.drain();
  auto posts = fake_.sent_to("/cache-sync");
  ASSERT_EQ(posts.size(), 2u);  // sent although the list did not change
  // The reasons of the waiting syncs are not remembered one by one, so the follow-up carries a
  // shared event name.
  EXPECT_NE(posts[1].body.find(R"("event":"coalesced")"), std::string::npos);
  fake_.answer("/cache-sync", http(200, "{}"));
  fake_.drain();
  // Leaves time for a debounced sync to come due; the follow-up's own answer must not cause a
  // third post.
  fake_.advance(5);
  fake_.answer("/healthz", transport_error());
  EXPECT_EQ(fake_.sent_to("/cache-sync").size(), 2u);
  EXPECT_FALSE(s().mountedVolumeSyncInFlight);
}

TEST_F(AppDelegateTest, ForcedScheduleReplacesAWaitingDebouncedOne) {
  launch_with_agent_running();
  size_t before = fake_.sent_to("/cache-sync").size();
  fake_.notify(VolumeNotification::didMount);
  fake_.advance(0.5);
  // Forced, so it posts although the agent already has this list. The debounced sync, with half a
  // second left to wait, adds no post of its own.
  delegate_->scheduleMountedVolumesSync("agent-running", true);
  fake_.advance(2);
  auto posts = fake_.sent_to("/cache-sync");
  ASSERT_EQ(posts.size(), before + 1);
  EXPECT_NE(posts.back().body.find(R"("event":"agent-running")"), std::string::npos);
}

TEST_F(AppDelegateTest, ConfiguringMonitoringTwiceNeverDoublesObservers) {
  launch_with_agent_running();
  // Launching has already set up monitoring. The second call must leave one observer for each
  // notification, or a single mount would be handled twice.
  delegate_->configureMountedVolumeMonitoring();
  EXPECT_EQ(fake_.observers.size(), 3u);
  EXPECT_EQ(s().mountedVolumeObserverTokens.size(), 3u);
}

TEST_F(AppDelegateTest, UnencodableListIsNotSent) {
  // The byte 0xff cannot occur in UTF-8, so the name has no valid JSON form.
  fake_.volumes = std::vector<std::string>{"bad\xff name"};
  launch();
  EXPECT_EQ(fake_.pending_count("/cache-sync"), 0u);
  EXPECT_EQ(count_log("Mounted volume sync payload encoding failed."), 1);
  // No answer will come for a post that was never sent. Were the flag set, later syncs would wait
  // for it forever.
  EXPECT_FALSE(s().mountedVolumeSyncInFlight);
}

// ------------------------------------------------------------------ run at startup

TEST_F(AppDelegateTest, EnableBeforeLoginItemServiceWritesAndLoadsTheLegacyItem) {
  launch();
  // The fake offers no login-item service by default, so enabling takes the legacy way through a
  // property list file.
  delegate_->toggleRunAtStartup();
  ASSERT_TRUE(fake_.files.count(kLegacyPlist));
  const std::string lc = "/bin/launchctl";
  // The order matters: an item that is already loaded is unloaded first, since launchctl refuses
  // to load it twice, then the new file is loaded and the job is started. "gui/501" is the login
  // session of the user with id 501.
  EXPECT_EQ(fake_.spawned, (std::vector<std::vector<std::string>>{
                               {lc, "bootout", "gui/501", kLegacyPlist},
                               {lc, "bootstrap", "gui/501", kLegacyPlist},
                               {lc, "kickstart", "-k", "gui/501/com.keldra.agent.app"}}));
  EXPECT_EQ(item(MenuKey::runAtStartup).state, CheckState::on);
  EXPECT_EQ(count_log("Enabled legacy run-at-startup plist at " + kLegacyPlist), 1);
  // Cleared so that the commands of the second toggle, which disables the item, can be compared
  // alone.
  fake_.spawned.clear();
  delegate_->toggleRunAtStartup();
  EXPECT_FALSE(fake_.files.count(kLegacyPlist));
  EXPECT_EQ(fake_.spawned, (std::vector<std::vector<std::string>>{{lc, "bootout", "gui/501", kLegacyPlist}}));
  EXPECT_EQ(item(MenuKey::runAtStartup).state, CheckState::off);
}

TEST_F(AppDelegateTest, LegacyBootstrapFailureIsLoggedAndTheFileStays) {
  launch();
  fake_.spawn_handler = [](const std::vector<std::string>& cmd) {
    // Only the bootstrap command gets code 5; the commands around it succeed, so the failure can
    // be pinned on that step.
    return SpawnOutcome{true, "", cmd[1] == "bootstrap" ? 5 : 0, "", "Bootstrap failed: 5: Input/output error"};
  };
  delegate_->toggleRunAtStartup();
  EXPECT_EQ(count_log("Legacy bootstrap failed for " + kLegacyPlist), 1);
  // The file is kept, so launchd can still pick it up at the next login.
  EXPECT_TRUE(fake_.files.count(kLegacyPlist));
}

TEST_F(AppDelegateTest, UnwritableLaunchAgentsFolderShowsTheStartupSettingError) {
  launch_with_agent_running();
  fake_.fail_dirs = true;
  delegate_->toggleRunAtStartup();
  EXPECT_EQ(status_line(), "Status: Could not save startup setting");
  // The error takes over the status line only; the agent still runs, and the flag has to say so.
  EXPECT_TRUE(s().agentIsRunning);
  // Nothing was written, so there is nothing for launchctl to load.
  EXPECT_TRUE(fake_.spawned.empty());
  EXPECT_EQ(count_log("Failed writing legacy run-at-startup plist: You don't have permission to save the file."), 1);
}

TEST_F(AppDelegateTest, LoginItemServiceResultsOnEnable) {
  // A registration that needs approval succeeds, opens the settings and shows the mixed mark. In
  // the failing rows, codes 12 and 11 of the service's own domain write no legacy file, and 11
  // also opens the settings. The POSIX error does fall back to the legacy file, which turns the
  // mark on.
  struct Case {
    std::optional<ServiceError> error;
    LoginItemStatus status_after;
    bool legacy_written;
    int settings_opened;
    CheckState mark;
    std::string log;
  } cases[] = {
      {std::nullopt, LoginItemStatus::enabled, false, 0, CheckState::on, "Enabled run-at-startup with SMAppService."},
      {std::nullopt, LoginItemStatus::requiresApproval, false, 1, CheckState::mixed,
       "SMAppService registration requires approval. Opening Login Items settings."},
      {ServiceError{"SMAppServiceErrorDomain", 12, "Already registered"}, LoginItemStatus::enabled, false, 0,
       CheckState::off, "SMAppService registration failed: domain=SMAppServiceErrorDomain code=12 message=Already registered"},
      {ServiceError{"SMAppServiceErrorDomain", 11, "Denied"}, LoginItemStatus::notRegistered, false, 1, CheckState::off,
       "User approval is required for login-item registration. Opening Login Items settings."},
      {ServiceError{"NSPOSIXErrorDomain", 1, "Operation not permitted"}, LoginItemStatus::notRegistered, true, 0,
       CheckState::on, "SMAppService registration failed: domain=NSPOSIXErrorDomain code=1 message=Operation not permitted"},
  };
  for (const Case& c : cases) {
    fake_ = FakePlatform();
    fake_.service_available = true;
    fake_.register_error = c.error;
    fake_.status_after_register = c.status_after;
    make_delegate();
    // The mark is read from the menu, and the menu exists only after launching.
    delegate_->applicationDidFinishLaunching();
    // The rows share one log file, so each compares against the count before its own toggle.
    int log_before = count_log(c.log);
    delegate_->toggleRunAtStartup();
    EXPECT_EQ(fake_.registers, 1);
    EXPECT_EQ(fake_.files.count(kLegacyPlist) == 1, c.legacy_written) << c.log;
    EXPECT_EQ(fake_.settings_opened, c.settings_opened) << c.log;
    EXPECT_EQ(item(MenuKey::runAtStartup).state, c.mark) << c.log;
    EXPECT_EQ(count_log(c.log), log_before + 1) << c.log;
    // Changing the startup setting must not affect whether the agent is stopped on exit.
    EXPECT_TRUE(s().stopAgentOnTerminate);
  }
}

TEST_F(AppDelegateTest, NeedsApprovalShowsMixedMarkAndTheNextChoiceDisables) {
  fake_.service_available = true;
  fake_.service_status = LoginItemStatus::requiresApproval;
  launch();
  EXPECT_EQ(item(MenuKey::runAtStartup).state, CheckState::mixed);
  EXPECT_EQ(item(MenuKey::runAtStartup).title, "Run at Startup (Needs Approval)");
  // An item waiting for approval counts as switched on, so the toggle unregisters it and does not
  // register it again.
  delegate_->toggleRunAtStartup();
  EXPECT_EQ(fake_.unregisters, 1);
  EXPECT_EQ(fake_.registers, 0);
  EXPECT_EQ(item(MenuKey::runAtStartup).state, CheckState::off);
  EXPECT_EQ(item(MenuKey::runAtStartup).title, "Run at Startup");
}

TEST_F(AppDelegateTest, DisableWhenNothingIsRegisteredLogsNoErrorForCodeSix) {
  struct Case {
    // Code 6 means that nothing was registered, which is what disabling wants, so it is not logged
    // as an error. Code 3 is.
    long code;
    int error_lines;
  } cases[] = {{6, 0}, {3, 1}};
  for (const Case& c : cases) {
    fake_ = FakePlatform();
    fake_.service_available = true;
    fake_.service_status = LoginItemStatus::enabled;
    fake_.unregister_error = ServiceError{"SMAppServiceErrorDomain", c.code, "Not found"};
    make_delegate();
    int errors_before = count_log("SMAppService unregister failed: ");
    int removed_before = count_log("Removed legacy run-at-startup plist at " + kLegacyPlist);
    delegate_->disableRunAtStartup();
    EXPECT_EQ(count_log("SMAppService unregister failed: "), errors_before + c.error_lines);
    // The legacy item is dealt with however the unregistering ended, so an error from the service
    // does not cut the disabling short.
    EXPECT_EQ(count_log("Removed legacy run-at-startup plist at " + kLegacyPlist), removed_before + 1);
  }
}

TEST_F(AppDelegateTest, ObsoleteItemsCountOnlyWithTheLoginArgument) {
  // This file carries one of the obsolete labels but lacks the login argument, so it is taken for
  // somebody else's: it does not count as enabled and is left in place.
  const std::string stranger = "/Users/ed/Library/LaunchAgents/com.keldra.agent.plist";
  const std::string beta = "/Users/ed/Library/LaunchAgents/com.keldra.agent.menubarbeta.app.plist";
  fake_.files[stranger] = "<plist><string>/usr/local/bin/agent</string></plist>";
  launch();
  EXPECT_EQ(delegate_->resolveRunAtStartupState(), RunAtStartupState::disabled);
  delegate_->toggleRunAtStartup();  // enable
  delegate_->toggleRunAtStartup();  // disable
  EXPECT_TRUE(fake_.files.count(stranger));  // never removed

  // An obsolete label together with the login argument marks the file as the app's own, so the
  // setting reads as enabled although the current item does not exist.
  fake_.files[beta] = "<plist><string>--launched-at-login</string></plist>";
  EXPECT_EQ(delegate_->resolveRunAtStartupState(), RunAtStartupState::enabled);
  fake_.spawned.clear();
  delegate_->toggleRunAtStartup();  // disable: unloads and deletes it
  EXPECT_FALSE(fake_.files.count(beta));
  // One unload, for the obsolete file alone; the current item was already removed by the disable
  // further up.
  EXPECT_EQ(fake_.spawned, (std::vector<std::vector<std::string>>{{"/bin/launchctl", "bootout", "gui/501", beta}}));
  EXPECT_EQ(count_log("Removed obsolete beta run-at-startup plist at " + beta), 1);
  EXPECT_EQ(delegate_->resolveRunAtStartupState(), RunAtStartupState::disabled);
}

TEST_F(AppDelegateTest, CallbacksArrivingAfterTheDelegateIsGoneAreDropped) {
  launch();
  delegate_->startAgentFromMenu();
  // A start command, a health query, a volume post, the delayed launch check and the repeating
  // timer are all outstanding at this point.
  delegate_.reset();
  // The fake holds a plain pointer to the delegate, which would dangle from here on.
  fake_.delegate = nullptr;
  // The completion reaches the main queue through the platform pointer it copied, and the expired
  // weak reference then drops it there.
  fake_.run_background();
  fake_.answer("/healthz", healthy());
  fake_.answer("/cache-sync", http(200, "{}"));
  fake_.advance(10);  // nothing touches the destroyed delegate (ASan would tell)
  SUCCEED();
}

}  // namespace
}  // namespace lumora::menubar
