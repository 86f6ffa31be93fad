/*
 * Checks the timing rules of PollScheduler: which mode it is in, how long a mode or a poll key
 * waits, and which log lines come out. The fixture owns the clock, the random draw, the settings
 * and the captured log. The scheduler reads clock and draw through callbacks, so a test moves time
 * by adding to `t` and picks a point in a random range with `fraction`; nothing sleeps and the
 * expected waits are exact. The scheduler is built on first use and lives for one test. Only the
 * last test uses the real clock and generator.
 */
#include "agent/core/poll_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/base/log.h"

namespace lumora {
namespace {

using ::testing::HasSubstr;

// A scheduler on a hand-driven clock whose random draws land at a fixed
// fraction of the requested range (0: lower end, 1: upper end).
class PollSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([this](LogLevel, const std::string& m) { logs.push_back(m); });
  }
  // The sink is set through a free function and would outlive the fixture, so it is removed before
  // `logs` is destroyed.
  void TearDown() override { set_log_sink(nullptr); }

  // Builds the scheduler on the first call, so a test can change `settings` before that. Both
  // callbacks read the fixture's members each time they run, which is why later changes to `t` and
  // `fraction` take effect at once.
  PollScheduler& sched() {
    if (!sched_) {
      sched_.emplace(settings, [this] { return t; },
                     [this](double lo, double hi) { return lo + fraction * (hi - lo); });
    }
    return *sched_;
  }
  // Seconds the key waits from now until it is next due.
  double wait_of(const std::string& key) { return sched().poll_state(key).next_at - t; }
  int count_logs(const std::string& needle) const {
    int n = 0;
    for (const auto& l : logs) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Whether the scheduler is in the active mode at absolute time `at`.
  bool active_at(double at) {
    // Moves the shared clock for one query and puts it back. This relies on a query not closing a
    // window that looks expired at `at`; NoteInteractiveEventOpensTheWindow asks again after such
    // a peek and still finds the window open.
    const double saved = t;
    t = at;
    const bool active = sched().resolve_poll_mode().mode == "active";
    t = saved;
    return active;
  }

  Settings settings;
  double t = 1000;
  double fraction = 0;
  std::vector<std::string> logs;

 private:
  // Declared last, so it is destroyed first, while the members its callbacks read still exist.
  std::optional<PollScheduler> sched_;
};

// Surrounding blanks and case do not matter. The rejected rows mark the edges: `user` alone lacks
// the rest of the `user-action-` prefix, and `xinteractive` shows that a known word inside a
// longer one is not enough.
TEST_F(PollSchedulerTest, InteractiveReasons) {
  const struct {
    const char* reason;
    bool interactive;
  } cases[] = {
      {"interactive", true},         {"remote-command", true},
      {"mount-state-change", true},  {"user-action-scan-drive", true},
      {"  User-Action-Rename ", true}, {"INTERACTIVE", true},
      {"", false},                   {"   ", false},
      {"scan-bump", false},          {"scheduled-scan-start", false},
      {"xinteractive", false},       {"user", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PollScheduler::is_interactive_poll_reason(c.reason), c.interactive) << c.reason;
  }
}

// A missing length gives the full 90 s, 200 is cut to 90 and 0.5 is raised to 2. A blank reason
// opens the window as `interactive`, although is_interactive_poll_reason rejects a blank string,
// so the two calls treat blanks differently.
TEST_F(PollSchedulerTest, ActiveWindowLengths) {
  const struct {
    std::optional<double> seconds;
    const char* reason;
    bool opened;
    double window;  // expected active window length when opened
    const char* resolved_reason;
  } cases[] = {
      {std::nullopt, "user-action-add", true, 90, "user-action-add"},
      {45, "user-action-add", true, 45, "user-action-add"},
      {200, "remote-command", true, 90, "remote-command"},
      {0.5, "interactive", true, 2, "interactive"},  // raised to the global minimum
      {30, "  ", true, 30, "interactive"},
      {30, "scan-bump", false, 0, ""},
      {30, "settings-sync", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    sched().reset();
    EXPECT_EQ(sched().mark_poll_activity(c.seconds, c.reason), c.opened);
    if (!c.opened) {
      EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"idle", "idle"}));
      continue;
    }
    EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"active", c.resolved_reason}));
    // The end is exclusive: with t = 1000 and a 45 s window the mode is active at 1044.99 and no
    // longer at 1045.
    EXPECT_TRUE(active_at(t + c.window - 0.01));
    EXPECT_FALSE(active_at(t + c.window));
  }
}

TEST_F(PollSchedulerTest, NoteInteractiveEventOpensTheWindow) {
  sched().note_interactive_event("user-action-rename", 45);
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"active", "user-action-rename"}));
  EXPECT_FALSE(active_at(t + 45));
  sched().note_interactive_event("not-a-user-thing");
  EXPECT_EQ(sched().resolve_poll_mode().reason, "user-action-rename");
}

TEST_F(PollSchedulerTest, CappedRequestLogsOncePerThirtySeconds) {
  sched().mark_poll_activity(200, "user-action-a");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "Broker active window request capped at 90s (requested=200s reason=user-action-a "
            "seconds_since_interaction=-1.0s).");
  t += 10;
  sched().mark_poll_activity(200, "user-action-b");
  EXPECT_EQ(count_logs("capped"), 1);
  t += 20;  // 30 s after the first line
  sched().mark_poll_activity(200, "user-action-c");
  EXPECT_EQ(count_logs("capped"), 2);
  // 20.0 and not 30.0: the request at +10 s wrote no line but still counted as an interaction, so
  // the gap runs from there to +30 s.
  EXPECT_THAT(logs.back(), HasSubstr("seconds_since_interaction=20.0s"));
}

TEST_F(PollSchedulerTest, NonInteractiveMarkIsIgnoredWithThrottledLine) {
  EXPECT_FALSE(sched().mark_poll_activity(std::nullopt, "scan-bump"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "Ignoring non-interactive active extension request (reason=scan-bump "
            "seconds_since_interaction=-1.0s active_decay=90s).");
  for (int i = 0; i < 5; ++i) {
    t += 5;
    EXPECT_FALSE(sched().mark_poll_activity(std::nullopt, "scan-bump"));
  }
  EXPECT_EQ(logs.size(), 1u);
  t += 5;  // 30 s after the first
  sched().mark_poll_activity(std::nullopt, "scan-bump");
  EXPECT_EQ(logs.size(), 2u);
  EXPECT_EQ(sched().resolve_poll_mode().mode, "idle");
}

// The latest mark wins, even when it ends earlier: 45 s from 1000 would run to 1045, but 30 s from
// 1010 ends the window at 1040. Scan windows follow the opposite rule, see
// ScanWindowExtendsNeverShortens.
TEST_F(PollSchedulerTest, ShorterMarkReplacesLongerWindow) {
  const double first = t;
  sched().mark_poll_activity(45, "user-action-scan-drive");
  t += 10;
  sched().mark_poll_activity(30, "mount-state-change");
  EXPECT_EQ(sched().resolve_poll_mode().reason, "mount-state-change");
  EXPECT_TRUE(active_at(first + 39.9));
  EXPECT_FALSE(active_at(first + 40));
}

TEST_F(PollSchedulerTest, ActiveReasonIsCutTo120Characters) {
  const std::string reason = "user-action-" + std::string(200, 'x');
  sched().mark_poll_activity(10, reason);
  EXPECT_EQ(sched().resolve_poll_mode().reason, reason.substr(0, 120));
}

TEST_F(PollSchedulerTest, DuplicateCommandClaims) {
  struct Step {
    double advance;
    const char* id;
    const char* type;
    bool counts;
  };
  // Suppressed claims refresh the remembered time. The claims of cmd-1 at 0, 10, 70 and 130 s show
  // it: the last comes 130 s after the one that counted, past the 90 s decay, yet it is suppressed
  // because only 60 s have gone by since the claim before it. At 221 s the gap is 91 s and the id
  // counts again.
  const Step steps[] = {
      {0, "cmd-1", "scan_catalog", true},
      {10, "cmd-1", "scan_catalog", false},   // same id within decay
      {60, "cmd-1", "scan_catalog", false},   // 60 s after the last claim: still suppressed
      {60, "cmd-1", "SCAN_CATALOG", false},   // type case does not matter
      {91, " cmd-1 ", "scan_catalog", true},  // decay after the last claim
      {0, "cmd-2", " Create_Catalog ", true},
      {0, "cmd-1", "scan_catalog", true},     // a different id was remembered in between
      {0, "cmd-3", "delete_catalog", false},  // unsupported type never counts
      {0, "cmd-3", "delete_catalog", false},
      {0, "  ", "scan_catalog", false},       // empty id
  };
  for (const auto& s : steps) {
    t += s.advance;
    EXPECT_EQ(sched().should_mark_interactive_for_claim(s.id, s.type), s.counts)
        << s.id << " at " << t;
  }
  // Suppressions at +10, +70 and +130 s: each at least 30 s after the last line.
  EXPECT_EQ(count_logs("Suppressing duplicate command active extension"), 3);
  EXPECT_EQ(logs[0],
            "Suppressing duplicate command active extension (commandId=cmd-1 "
            "commandType=scan_catalog age=10.0s active_decay=90s).");
}

// The first claim counts and writes nothing. The second writes the suppression line, so the
// ignored mark right after it stays silent.
TEST_F(PollSchedulerTest, ClaimAndIgnoreLinesShareOneThrottle) {
  sched().should_mark_interactive_for_claim("c", "scan_catalog");
  sched().should_mark_interactive_for_claim("c", "scan_catalog");
  sched().mark_poll_activity(std::nullopt, "scan-bump");
  EXPECT_EQ(logs.size(), 1u);
  t += 30;
  sched().mark_poll_activity(std::nullopt, "scan-bump");
  EXPECT_EQ(logs.size(), 2u);
}

// With the end at 1020, the 3 s request made at 1005 would end at 1008 and changes nothing. By
// 1020 the window has expired but its reason is kept, so the mark with an empty reason still reads
// as the old one.
TEST_F(PollSchedulerTest, ScanWindowExtendsNeverShortens) {
  fraction = 1;  // bump = 20 s
  sched().mark_scan_poll_activity(std::nullopt, "scheduled-scan-start");
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"scan", "scheduled-scan-start"}));
  t += 5;
  sched().mark_scan_poll_activity(3, "  ");  // shorter, blank reason: nothing moves
  t += 14.9;                                 // 19.9 s after the first bump
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"scan", "scheduled-scan-start"}));
  t += 0.1;
  EXPECT_EQ(sched().resolve_poll_mode().mode, "idle");
  sched().mark_scan_poll_activity(1, "");  // raised to the global minimum
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"scan", "scheduled-scan-start"}));
  t += 2;
  EXPECT_EQ(sched().resolve_poll_mode().mode, "idle");
}

TEST_F(PollSchedulerTest, ScanBumpDraw) {
  fraction = 0;
  EXPECT_EQ(sched().scan_poll_bump_seconds(), 10);
  fraction = 1;
  EXPECT_EQ(sched().scan_poll_bump_seconds(), 20);
  // Changed after the scheduler was built, so the check passes only if the scheduler sees the
  // fixture's `settings` as they are now. A maximum of 5 under a minimum of 10 leaves no range,
  // and the result is the minimum even with `fraction` at 1.
  settings.BROKER_SCAN_POLL_BUMP_MAX_SECONDS = 5;  // not above the minimum
  EXPECT_EQ(sched().scan_poll_bump_seconds(), 10);
}

// Follows one scan from start to finish and shows the priority: an open active window beats the
// scan, and a running scan or an open scan window beats idle.
TEST_F(PollSchedulerTest, ScheduledScanModes) {
  fraction = 0;  // bumps of 10 s
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"idle", "idle"}));
  sched().set_scan_in_progress(true);
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"scan", "scan-running"}));
  sched().mark_scan_poll_activity(std::nullopt, "scheduled-scan-start");
  t += 600;  // a long scan keeps the scan mode after its bump has passed
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"scan", "scheduled-scan-start"}));
  sched().note_interactive_event("user-action-scan-drive", 45);
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"active", "user-action-scan-drive"}));
  t += 45;
  EXPECT_EQ(sched().resolve_poll_mode().mode, "scan");
  sched().set_scan_in_progress(false);
  sched().mark_scan_poll_activity(std::nullopt, "scheduled-scan-finish");
  t += 9.9;
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"scan", "scheduled-scan-finish"}));
  t += 0.1;
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"idle", "idle"}));
}

TEST_F(PollSchedulerTest, ScanWindowWithoutReasonReadsScanBump) {
  sched().mark_scan_poll_activity(5, "");
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"scan", "scan-bump"}));
}

TEST_F(PollSchedulerTest, IntervalRangesByMode) {
  const struct {
    std::optional<std::string> mode;
    double lo, hi;
  } cases[] = {
      {std::nullopt, 45, 75},  // resolved: idle
      {"idle", 45, 75},
      {"scan", 15, 20},
      {"active", 2, 5},
      {"bogus", 45, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(resolved)"));
    fraction = 0;
    EXPECT_EQ(sched().poll_interval_seconds(c.mode), c.lo);
    fraction = 1;
    EXPECT_EQ(sched().poll_interval_seconds(c.mode), c.hi);
  }
}

TEST_F(PollSchedulerTest, IntervalFloorAndEmptyRange) {
  settings.BROKER_POLL_MIN_SECONDS = 3;
  settings.BROKER_ACTIVE_POLL_MIN_SECONDS = 2;
  settings.BROKER_ACTIVE_POLL_MAX_SECONDS = 5;
  settings.BROKER_SCAN_POLL_MIN_SECONDS = 17;
  settings.BROKER_SCAN_POLL_MAX_SECONDS = 16;
  fraction = 0;
  EXPECT_EQ(sched().poll_interval_seconds("active"), 3);  // the floor wins
  // Half way is the telling value: a plain draw over 17..16 would give 16.5, while at 0 it would
  // give 17 with or without the rule.
  fraction = 0.5;
  EXPECT_EQ(sched().poll_interval_seconds("scan"), 17);  // empty range: its lower end
}

// Asking for an interval also records a mode sample, and a change line is written when either the
// mode or the reason differs from the last logged pair.
TEST_F(PollSchedulerTest, IntervalFollowsResolvedModeAndReason) {
  sched().note_interactive_event("user-action-add");
  fraction = 1;
  EXPECT_EQ(sched().poll_interval_seconds(), 5);
  EXPECT_EQ(logs.back(),
            "Broker poll mode -> active (reason=user-action-add active_reason=user-action-add "
            "seconds_since_interaction=0.0s scan_state=idle active_remaining=90s "
            "scan_remaining=0s active_decay=90s).");
  sched().poll_interval_seconds(std::nullopt, " Command-Idle ");
  EXPECT_THAT(logs.back(), HasSubstr("-> active (reason=command-idle "));
  sched().poll_interval_seconds("scan", "");
  EXPECT_THAT(logs.back(), HasSubstr("-> scan (reason=scan "));
}

TEST_F(PollSchedulerTest, ForcedActiveSuccessWhileIdle) {
  ASSERT_EQ(sched().resolve_poll_mode().mode, "idle");
  for (double f : {0.0, 1.0}) {
    fraction = f;
    sched().schedule_poll_success("commands", "active", "remote-command");
    EXPECT_EQ(wait_of("commands"), 2 + 3 * f);
  }
}

// The base delay goes 5, 10, 30, 60 and stays at 60; the draw adds up to a fifth, so the third
// error in a row waits 30 to 36 s.
TEST_F(PollSchedulerTest, ErrorBackoffTable) {
  const struct {
    int streak;
    double lo, hi;
  } rows[] = {{1, 5, 6}, {2, 10, 12}, {3, 30, 36}, {4, 60, 72}, {5, 60, 72}, {9, 60, 72}};
  for (double f : {0.0, 1.0}) {
    fraction = f;
    sched().reset();
    int streak = 0;
    for (const auto& r : rows) {
      while (streak < r.streak) {
        sched().schedule_poll_error("settings");
        ++streak;
      }
      EXPECT_EQ(sched().poll_state("settings").error_streak, r.streak);
      EXPECT_EQ(wait_of("settings"), f == 0 ? r.lo : r.hi) << "streak " << r.streak;
    }
  }
  // Back-off records no sample.
  EXPECT_EQ(count_logs("Broker poll mode"), 0);
}

TEST_F(PollSchedulerTest, SuccessResetsStreakAndSchedulesByMode) {
  fraction = 0;
  for (int i = 0; i < 4; ++i) sched().schedule_poll_error("mounts");
  EXPECT_EQ(wait_of("mounts"), 60);
  sched().set_scan_in_progress(true);
  sched().schedule_poll_success("mounts");
  EXPECT_EQ(sched().poll_state("mounts").error_streak, 0);
  EXPECT_EQ(wait_of("mounts"), 15);
  sched().schedule_poll_error("mounts");
  EXPECT_EQ(wait_of("mounts"), 5);  // the back-off starts over
}

// Immediate means the global minimum of 2 s from now, not now. The request is no success, so the
// count of errors in a row stays at 2.
TEST_F(PollSchedulerTest, ImmediateKeepsStreak) {
  sched().schedule_poll_error("commands");
  sched().schedule_poll_error("commands");
  sched().schedule_poll_immediate("commands");
  EXPECT_EQ(wait_of("commands"), 2);
  EXPECT_EQ(sched().poll_state("commands").error_streak, 2);
}

TEST_F(PollSchedulerTest, DueTest) {
  EXPECT_TRUE(sched().poll_is_due("settings"));  // next_at 0
  sched().schedule_poll_immediate("settings");
  EXPECT_FALSE(sched().poll_is_due("settings"));
  EXPECT_TRUE(sched().poll_is_due("settings", true));
  t += 1.99;
  EXPECT_FALSE(sched().poll_is_due("settings"));
  t += 0.01;
  EXPECT_TRUE(sched().poll_is_due("settings"));
  // Any other key gets a fresh entry on first use.
  EXPECT_TRUE(sched().poll_is_due("retry"));
  EXPECT_EQ(sched().poll_state("retry").error_streak, 0);
}

TEST_F(PollSchedulerTest, LoopSleep) {
  // Puts every key's next_at `offset` seconds from now.
  const auto all_keys_at = [&](double offset) {
    const double now = t;
    // schedule_poll_immediate sets next_at to the clock plus the global minimum, so that minimum
    // is taken off first. For an offset of 7.5 at t = 1000 the clock reads 1005.5, which gives a
    // next_at of 1007.5.
    t = now + offset - settings.BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS;
    for (const char* k : {"settings", "commands", "mounts"}) sched().schedule_poll_immediate(k);
    t = now;
  };
  // Keys not set (0) are skipped: only the next scan counts.
  EXPECT_EQ(sched().seconds_until_next_scheduler_tick(t + 12), 12);
  const struct {
    double keys_offset;
    double next_scan;  // from now
    std::vector<double> others;
    double wait;
  } cases[] = {
      {500, 1000, {}, 30},     // everything far ahead
      {-10, 1000, {}, 2},      // a task overdue
      {7.5, 1000, {}, 7.5},    // the earliest key
      {500, 9, {}, 9},         // the next scan
      {500, 1000, {0, 4}, 4},  // a retry timer; 0 is not set
      {500, 1000, {0, 0}, 30},
      {0.5, 1000, {}, 2},      // never below the loop minimum
  };
  for (const auto& c : cases) {
    sched().reset();
    all_keys_at(c.keys_offset);
    std::vector<double> others;
    // The table holds offsets while the call takes absolute times; 0 is passed on unchanged
    // because it means not set rather than now.
    for (double o : c.others) others.push_back(o == 0 ? 0 : t + o);
    EXPECT_EQ(sched().seconds_until_next_scheduler_tick(t + c.next_scan, others), c.wait)
        << "keys at +" << c.keys_offset;
  }
}

TEST_F(PollSchedulerTest, ModeChangeLinesAndSummaries) {
  // Alternating modes only write change lines, never a summary.
  for (int i = 0; i < 20; ++i) {
    // Each sample differs from the last logged pair, so it writes a change line. 2000 s pass in
    // all, far beyond the summary period, and still no summary appears.
    sched().record_poll_mode_sample(i % 2 ? "scan" : "idle", "");
    t += 100;
  }
  EXPECT_EQ(count_logs("Broker poll mode -> "), 20);
  EXPECT_EQ(count_logs("samples"), 0);

  // A steady mode writes one summary per 300 s at most.
  logs.clear();
  sched().reset();
  sched().record_poll_mode_sample("idle", "command-idle");  // change line; summary due in 300 s
  for (int i = 0; i < 30; ++i) {
    t += 20;
    sched().record_poll_mode_sample("idle", "command-idle");
  }
  // 600 s of repeats: summaries at +300 and +600.
  EXPECT_EQ(count_logs("Broker poll mode -> "), 1);
  EXPECT_EQ(count_logs("samples (5m window)"), 2);
}

TEST_F(PollSchedulerTest, SummaryCountsTopReasonsAndClears) {
  sched().record_poll_mode_sample("idle", "Settings-Sync");  // change line
  const struct {
    const char* mode;
    const char* reason;
    int times;
  } samples[] = {
      {"scan", "mount-priority", 2},
      {"idle", "command-idle", 3},
      {"active", "remote-command", 2},
      {"weird", "", 1},  // counts as idle with reason "idle"
      {"idle", "settings-sync", 1},
  };
  for (const auto& s : samples) {
    for (int i = 0; i < s.times; ++i) sched().record_poll_mode_sample(s.mode, s.reason);
  }
  t += 300;
  logs.clear();
  // Has to repeat the last logged mode and reason, since a change would write a change line
  // instead of the summary. This sample is counted before the line is written: idle is 1 + 3 + 1 +
  // 1 + 1 = 7, and settings-sync is 3.
  sched().record_poll_mode_sample("idle", "settings-sync");  // repeats the logged pair
  ASSERT_EQ(logs.size(), 1u);
  // Four of the five reasons seen are listed; `idle` with its one sample drops out. Ties stand in
  // the order first seen, so settings-sync comes before command-idle.
  EXPECT_EQ(logs[0],
            "Broker poll mode samples (5m window): active=2 scan=2 idle=7 "
            "top_reasons=settings-sync:3, command-idle:3, mount-priority:2, remote-command:2 "
            "active_reason=none seconds_since_interaction=-1.0s scan_state=idle.");
  // Counts were cleared: the next summary 300 s later holds only new samples.
  t += 300;
  sched().record_poll_mode_sample("idle", "settings-sync");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs[1], HasSubstr("active=0 scan=0 idle=1 top_reasons=settings-sync:1 "));
}

TEST_F(PollSchedulerTest, ResetClearsEverything) {
  sched().note_interactive_event("user-action-x");
  sched().mark_scan_poll_activity(50, "scheduled-scan-start");
  sched().set_scan_in_progress(true);
  sched().should_mark_interactive_for_claim("c", "scan_catalog");
  sched().schedule_poll_error("commands");
  sched().schedule_poll_immediate("extra");
  sched().reset();
  EXPECT_EQ(sched().resolve_poll_mode(), (PollMode{"idle", "idle"}));
  EXPECT_FALSE(sched().scan_in_progress());
  EXPECT_TRUE(sched().should_mark_interactive_for_claim("c", "scan_catalog"));
  EXPECT_EQ(sched().poll_state("commands").error_streak, 0);
  EXPECT_EQ(sched().poll_state("commands").next_at, 0);
  EXPECT_EQ(sched().poll_state("extra").next_at, 0);
  // The logged pair was cleared too: the same sample logs a change line again.
  sched().record_poll_mode_sample("idle", "idle");
  sched().reset();
  logs.clear();
  sched().record_poll_mode_sample("idle", "idle");
  EXPECT_EQ(count_logs("Broker poll mode -> idle"), 1);
}

// Log lines are written after the lock is released: a log sink that reads
// the scheduler (as a status page might) must not deadlock.
TEST_F(PollSchedulerTest, LogsAreWrittenOutsideTheLock) {
  std::vector<std::string> modes;
  set_log_sink([&](LogLevel, const std::string&) {
    modes.push_back(sched().resolve_poll_mode().mode);
  });
  sched().mark_poll_activity(500, "user-action-x");       // capped line
  // Written at the same instant as the capped line, so those two lines do not share a throttle.
  sched().mark_poll_activity(std::nullopt, "scan-bump");  // ignoring line
  // The ignoring and suppression lines do share one, so 30 s must pass before the next can appear.
  // The 90 s window is still open then, which is why the later entries read active too.
  t += 30;
  sched().should_mark_interactive_for_claim("c", "scan_catalog");
  sched().should_mark_interactive_for_claim("c", "scan_catalog");  // suppression line
  sched().schedule_poll_success("commands");  // mode-change line
  EXPECT_EQ(modes.size(), 4u);
  for (const auto& m : modes) EXPECT_EQ(m, "active");
}

// Built from settings alone, the scheduler supplies its own clock. Both ends of a drawn range are
// allowed, and equal bounds give back that value.
TEST(PollSchedulerDefaults, RealClockAndRandomStayInRange) {
  Settings settings;
  PollScheduler sched(settings);
  EXPECT_GT(sched.now(), 0);
  auto draw = default_uniform_random();
  for (int i = 0; i < 1000; ++i) {
    const double v = draw(45, 75);
    ASSERT_GE(v, 45);
    ASSERT_LE(v, 75);
  }
  EXPECT_EQ(draw(3, 3), 3);
}

}  // namespace
}  // namespace lumora
