/*
 * Replays mount histories against the policy on an artificial clock, so nothing sleeps. run()
 * stands in for the owner of the policy: it reports mounts and scans second by second and records
 * when rescans start, and a table of timelines compares those seconds with the expected ones. A
 * separate test calls next_due() and forget() directly.
 */
#include "agent/catalog/remount_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora {
namespace {

using std::chrono::seconds;
using TimePoint = RemountScanPolicy::TimePoint;

// A timeline run against the policy the way the scanner loop drives it: a
// tick every second asks due() and starts those scans, each lasting
// `scan_seconds`; events are mount states seen at given seconds.
struct Event {
  int at;
  bool mounted;
};

struct Run {
  std::vector<int> scans;  // the seconds at which rescans started
};

Run run(const std::vector<Event>& events, int until, RemountScanPolicy::Options options = {},
        int scan_seconds = 3, std::vector<int> other_scans = {}) {
  RemountScanPolicy policy(options);
  const TimePoint t0{};
  Run r;
  // Before the first second, so no scan counts as running at the start.
  int scan_ends = -1;
  size_t next = 0;
  // Within a second, mount events come before due() is asked, so a drive seen leaving in that
  // second is not rescanned.
  for (int s = 0; s <= until; ++s) {
    const TimePoint now = t0 + seconds(s);
    while (next < events.size() && events[next].at == s) policy.observe("d", events[next++].mounted, now);
    if (s == scan_ends) policy.scan_finished("d");
    for (int o : other_scans) {
      if (o == s) {
        policy.scan_started("d", now);
        scan_ends = s + scan_seconds;
      }
    }
    for (const std::string& slug : policy.due(now)) {
      EXPECT_EQ(slug, "d");
      EXPECT_LT(scan_ends, s) << "a rescan beside a running scan at " << s;
      // Without this call the drive would stay due and be started again on the next tick.
      policy.scan_started(slug, now);
      r.scans.push_back(s);
      scan_ends = s + scan_seconds;
    }
  }
  return r;
}

TEST(RemountScanPolicy, Timelines) {
  RemountScanPolicy::Options off;
  off.enabled = false;
  // For the five flaps: the return at 1 is scanned at 11, which holds the next rescan back until
  // 71. The later returns leave the drive waiting, the last one settled at 59, so a single scan
  // follows at 71.
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<int> expected;
    RemountScanPolicy::Options options = {};
    std::vector<int> other_scans = {};
  } cases[] = {
      {"mounted at start is not a return", {{0, true}, {50, true}}, {}},
      {"back after being away: rescanned once settled", {{0, true}, {20, false}, {40, true}}, {50}},
      {"first seen away, then mounted", {{0, false}, {5, true}}, {15}},
      {"coming and going moves the settle time on",
       {{0, true}, {10, false}, {12, true}, {15, false}, {18, true}, {21, false}, {24, true}},
       {34}},
      {"five flaps in a minute, spaced beyond the settle time: one scan in that minute, one after",
       {{0, false}, {1, true}, {12, false}, {13, true}, {24, false}, {25, true}, {36, false}, {37, true},
        {48, false}, {49, true}},
       {11, 71}},
      {"a return during a running scan is scanned after it",
       {{0, true}, {10, false}, {20, true}, {31, false}, {32, true}},
       {30, 90},
       {},
       {}},
      {"a scan that starts after the return covers it", {{0, true}, {10, false}, {20, true}}, {}, {}, {25}},
      {"a scan running across the return does not cover it", {{0, true}, {10, false}, {20, true}}, {30}, {}, {18}},
      {"away again before settling: not scanned while away", {{0, true}, {10, false}, {20, true}, {25, false}}, {}},
      {"switched off", {{0, true}, {10, false}, {20, true}}, {}, off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 seconds run well past the latest expected start, 90, so a surplus rescan would show up.
    EXPECT_EQ(run(c.events, 200, c.options, 3, c.other_scans).scans, c.expected);
  }
}

TEST(RemountScanPolicy, NextDueAndForget) {
  RemountScanPolicy policy({});
  const TimePoint t0{};
  EXPECT_EQ(policy.next_due(), std::nullopt);
  // Seen away first, so that the mounts below count as returns.
  for (const char* slug : {"a", "b"}) policy.observe(slug, false, t0);
  policy.observe("a", true, t0 + seconds(5));
  policy.observe("b", true, t0 + seconds(2));
  // The earlier return decides: b at 2 + 10 = 12, before a at 15.
  EXPECT_EQ(policy.next_due(), t0 + seconds(12));
  EXPECT_TRUE(policy.due(t0 + seconds(11)).empty());
  // At 15 a is due to the second, as the bound is inclusive. The order is by slug, not by due
  // time.
  EXPECT_EQ(policy.due(t0 + seconds(15)), (std::vector<std::string>{"a", "b"}));
  policy.forget("b");
  EXPECT_EQ(policy.due(t0 + seconds(15)), (std::vector<std::string>{"a"}));
  policy.scan_started("a", t0 + seconds(15));
  EXPECT_EQ(policy.next_due(), std::nullopt);
}

}  // namespace
}  // namespace lumora
