/*
 * Checks how the scan interval is loaded, bounded, saved and shared with the cloud, how scanner
 * ticks are timed, and how the scanner thread starts and stops. The interval tests call the agent
 * directly and compare its value with the saved file and the fake cloud's calls. The tick tests
 * run scanner_tick without a thread on a simulated clock, so minutes pass instantly and times can
 * be compared exactly. The lifecycle tests use the real thread in part, and hook into the fake
 * cloud's publish call to know where a scan is or to hold it there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"

namespace lumora {
namespace {

using coretest::AgentHarness;
using coretest::LogCapture;

// Upper bound for waiting on the scanner thread; reached only on failure.
constexpr auto kGuard = std::chrono::seconds(20);

TEST(ScanInterval, LoadBoundsAndWritesBack) {
  // The expected values reflect a default of 1200 s and limits of 300 and 86400. A numeric string
  // is accepted and a fraction is cut off. Valid JSON of the wrong shape falls back silently; only
  // unparsable text is logged.
  const struct {
    const char* file;  // nullptr: no file
    long long want;
    bool logs;
  } cases[] = {
      {nullptr, 1200, false},
      {R"({"scanIntervalSeconds": 10})", 300, false},
      {R"({"scanIntervalSeconds": "900"})", 900, false},
      {R"({"scanIntervalSeconds": 99999999})", 86400, false},
      {R"({"scanIntervalSeconds": 750.9})", 750, false},
      {R"({"other": 1})", 1200, false},
      {R"([600])", 1200, false},
      {"not json", 1200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    AgentHarness h;
    // The file has to exist before make_agent, which loads the interval, and the log capture must
    // be in place by then too.
    if (c.file) h.write_state_file("scan_settings.json", c.file);
    LogCapture logs;
    CatalogAgent& a = h.make_agent();
    EXPECT_EQ(a.get_scan_interval_seconds(), c.want);
    EXPECT_EQ(logs.contains("Could not read " + h.state_file("scan_settings.json") +
                            ". Using default scan interval."),
              c.logs);
    // The bounded value is on disk afterwards even in the case that began without a file.
    Json written = Json::parse(h.read_state_file("scan_settings.json"));
    EXPECT_EQ(written["scanIntervalSeconds"], c.want);
    EXPECT_EQ(written.begin().key(), "scanIntervalSeconds");
    EXPECT_TRUE(written.contains("updatedAt"));
  }
}

TEST(ScanInterval, UpdateFromMinutesClampsAndTellsTheOwnersCloud) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  LogCapture logs;
  // One minute is 60 s, which the minimum raises to 300 s, hence 5 in the answer. This owner
  // counts as unowned, so the cloud is not told.
  Json answer = a.update_scan_interval_minutes(Json(1), std::string("local-admin"));
  EXPECT_EQ(answer["scanIntervalMinutes"], 5);
  EXPECT_EQ(answer["minScanIntervalMinutes"], 5);
  EXPECT_EQ(answer["maxScanIntervalMinutes"], 1440);
  EXPECT_TRUE(answer["localCatalogStorage"].is_object());
  EXPECT_EQ(a.get_scan_interval_seconds(), 300);
  EXPECT_EQ(h.cloud->calls("upsert_user_settings"), 0);
  EXPECT_TRUE(logs.contains("Updated scan interval to 5 minutes."));

  answer = a.update_scan_interval_minutes(Json(30), std::string("owner-a"));
  EXPECT_EQ(answer["scanIntervalMinutes"], 30);
  EXPECT_EQ(h.cloud->calls("upsert_user_settings"), 1);
  EXPECT_EQ(h.cloud->last_settings["scanIntervalMinutes"], 30);
  EXPECT_TRUE(h.cloud->last_settings.contains("updatedAt"));
}

TEST(ScanInterval, SameValueRewritesTheFileButIsNoChange) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent();
  // Replaces the agent's file with an old timestamp, so that a rewrite shows even though the
  // interval itself stays 1200.
  h.write_state_file("scan_settings.json",
                     R"({"scanIntervalSeconds": 1200, "updatedAt": "2000-01-01T00:00:00+00:00"})");
  EXPECT_FALSE(a._set_scan_interval_seconds(Json(1200)));
  Json written = Json::parse(h.read_state_file("scan_settings.json"));
  EXPECT_NE(written["updatedAt"], "2000-01-01T00:00:00+00:00");
  EXPECT_TRUE(a._set_scan_interval_seconds(Json(600)));
  // The string "600" converts to the 600 already in force, so this is no change either.
  EXPECT_FALSE(a._set_scan_interval_seconds(Json("600"), /*persist_locally=*/false));
}

TEST(ScanInterval, CloudMinutesAreBoundedBeforeTheyBecomeSeconds) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  // 1440 minutes is exactly the maximum of 86400 s, and 1441 would be 86460. INT64_MAX / 60 + 1 is
  // 153722867280912931, the first count whose product with 60 no longer fits; the same number is
  // also tried as a string.
  const struct {
    Json minutes;
    long long want;
  } cases[] = {
      {Json(30), 1800},
      {Json(1), 300},
      {Json(-5), 300},
      {Json(1440), 86400},
      {Json(1441), 86400},
      {Json(INT64_MAX / 60 + 1), 86400},  // would overflow once in seconds
      {Json(INT64_MAX), 86400},
      {Json(INT64_MIN + 1), 300},
      {Json("153722867280912931"), 86400},
      {Json(1e17), 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes.dump());
    h.cloud->set_settings_answer(CloudFetch::found(Json{{"scanIntervalMinutes", c.minutes}}));
    a._sync_scan_interval_from_cloud(std::string("owner-a"), /*force=*/true);
    EXPECT_EQ(a.get_scan_interval_seconds(), c.want);
  }
}

// The loop driven tick by tick on the harness clock: a wait advances the
// clock instead of sleeping, unless its event is already set.
class ScannerTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before make_agent so that the agent's waits go through it. The hook runs before
    // the event is checked, so an event it sets ends the sleep with no time passed; otherwise the
    // clock moves by the full wait.
    h.wait = [this](AgentEvent& event, double seconds) {
      waits.push_back(seconds);
      if (during_wait) during_wait();
      if (event.is_set()) return true;
      h.clock = h.clock + seconds;
      return false;
    };
    h.make_agent();
  }
  AgentHarness h;
  // The lengths asked for, including those of sleeps that an event cut short.
  std::vector<double> waits;
  std::function<void()> during_wait;  // e.g. an interval change mid-sleep
};

TEST_F(ScannerTicks, ChangedIntervalCountsFromTheChange) {
  CatalogAgent& a = *h.agent;
  ScannerLoopState st;
  st.next_scan = h.clock;
  a.scanner_tick(st);  // the scheduled scan, at once
  EXPECT_DOUBLE_EQ(st.next_scan, 1000.0 + 1200.0);
  // The first tick has no predecessor to keep apart from, and the scan branch returns before the
  // sleep, so nothing waited.
  EXPECT_TRUE(waits.empty());

  // The clock now stands at 2140 and the old schedule said 2200. The change moves the scan to 2140
  // + 300 = 2440, not to 300 s after the last scan, which has already passed.
  h.clock = 1000.0 + 19 * 60;  // 19 minutes after the scan
  a.update_scan_interval_minutes(Json(5));
  a.scanner_tick(st);
  EXPECT_DOUBLE_EQ(st.next_scan, 1000.0 + 19 * 60 + 300);

  // The same value again rewrites the file but does not move the scan.
  a.update_scan_interval_minutes(Json(5));
  a.scanner_tick(st);
  EXPECT_DOUBLE_EQ(st.next_scan, 1000.0 + 19 * 60 + 300);
}

TEST_F(ScannerTicks, TicksStartAtLeastTheGlobalMinimumApart) {
  CatalogAgent& a = *h.agent;
  ScannerLoopState st;
  st.next_scan = h.clock + 10'000;
  // The interval changes during every sleep, so every sleep ends at once.
  int n = 0;
  // Alternates between 600 and 660 because setting the value already in force would not raise the
  // event.
  during_wait = [&] { a._set_scan_interval_seconds(Json(600 + 60 * (n++ % 2))); };
  std::vector<double> starts;
  for (int i = 0; i < 5; ++i) {
    a.scanner_tick(st);
    starts.push_back(st.previous_tick);
  }
  // The sleep at the end of a tick ends without moving the clock, so the whole distance comes from
  // the gap wait. That one listens to the stop event, which stays clear, and so runs its full 2 s.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_NEAR(starts[i] - starts[i - 1], 2.0, 1e-9);
  // Each change counts from its own moment.
  EXPECT_DOUBLE_EQ(st.next_scan, starts.back() + a.get_scan_interval_seconds());
}

TEST(Lifecycle, StartScansAtOnceAndStopRunsTheShutdownScan) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  Json rec = a.add_drive("Film", h.make_drive_folder("F", {{"a.bin", 3}}));
  // Written behind the agent's back after add_drive, so the first scan finds a difference and has
  // something to publish.
  std::ofstream(h.tmp.path() + "/drives/F/b.bin") << "new";  // content changed since
  std::promise<void> published;
  std::atomic<bool> once{false};
  h.cloud->on_publish = [&](const Json&) {
    // A promise may be set only once; a second set_value would throw, and more than one publish
    // can happen.
    if (!once.exchange(true)) published.set_value();
  };
  LogCapture logs;
  a.start();
  a.start();  // a second start changes nothing
  // The interval is 20 minutes, so a publish within the 20 s guard can only come from a scan that
  // ran at once.
  ASSERT_EQ(published.get_future().wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(a.is_running());
  EXPECT_EQ(logs.count("Catalog scanner started (interval: 20 minutes)."), 1);
  EXPECT_EQ(logs.count("Broker polling config: loopMin=2.0s active=2.0-5.0s"), 1);
  a.stop();
  EXPECT_FALSE(a.is_running());
  // updated=0 because the scheduled scan has already taken in b.bin.
  EXPECT_TRUE(logs.contains(
      "Shutdown scan summary: completed=1/1 updated=0 offline=0 errors=0 timedOut=False "
      "budget=120s"));
  // start after stop runs a fresh thread.
  a.start();
  EXPECT_TRUE(a.is_running());
  h.settings.SCAN_ON_SHUTDOWN = false;
  a.stop();
  // Still one: the second stop ran with the shutdown scan switched off.
  EXPECT_EQ(logs.count("Shutdown scan summary"), 1);
}

TEST(Lifecycle, NoDrivesNoSummary) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent();
  // The shutdown scan stays enabled here; the summary is missing because the scan counts no
  // drives.
  LogCapture logs;
  a.start();
  a.stop();
  EXPECT_FALSE(logs.contains("Shutdown scan summary"));
  EXPECT_FALSE(logs.contains("Scanner thread did not stop in time"));
}

TEST(Lifecycle, ScanOfAllDrivesLeavesTheRestOnceStopping) {
  AgentHarness h;
  h.settings.SCAN_ON_SHUTDOWN = false;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  for (const std::string name : {"A", "B", "C"}) {
    a.add_drive(name, h.make_drive_folder(name, {{"a.bin", 3}}));
    std::ofstream(h.tmp.path() + "/drives/" + name + "/b.bin") << "new";  // content changed
  }
  // Taken after the drives are added, so that only publishes from the scan below are counted.
  const int published = h.cloud->calls("publish_catalog");
  // Stops from inside the first publish. No scanner was started, so stop() has no thread to wait
  // for, and with SCAN_ON_SHUTDOWN off it does not begin another scan within this one. The
  // remaining two drives must then go unpublished.
  h.cloud->on_publish = [&](const Json&) { a.stop(); };
  a.scan_all_drives();
  EXPECT_EQ(h.cloud->calls("publish_catalog"), published + 1);
}

TEST(Lifecycle, StopDuringALongScanSkipsTheShutdownScan) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  a.add_drive("Film", h.make_drive_folder("F", {{"a.bin", 3}}));
  std::ofstream(h.tmp.path() + "/drives/F/b.bin") << "new";
  // The first promise reports that the scanner is inside a publish; the second keeps it there
  // until the test lets go.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  h.cloud->on_publish = [&](const Json&) {
    entered.set_value();
    released.wait();
  };
  LogCapture logs;
  // Far shorter than the held publish, so stop() gives up waiting while the thread still runs.
  a.stop_join_seconds = 0.05;
  a.start();
  ASSERT_EQ(entered.get_future().wait_for(kGuard), std::future_status::ready);
  a.stop();
  EXPECT_TRUE(logs.contains("Scanner thread did not stop in time; skipping shutdown scan."));
  EXPECT_FALSE(logs.contains("Shutdown scan summary"));
  // Must come before the reset, which would otherwise wait for a thread that is itself waiting for
  // this promise.
  release.set_value();
  // Done explicitly because h is declared first and so destroyed last: the thread has to end while
  // the promises and the log capture still exist.
  h.agent.reset();  // waits for the thread
}

}  // namespace
}  // namespace lumora
