/*
 * Checks the queue's rules for accepting, spacing, capping and retrying payloads, with no real
 * clock or network. Harness gives the queue a manual clock, the midpoint instead of a random
 * stagger, and a send function that records slugs and refuses chosen ones. Flush results written
 * as three numbers are sent, failed and deferred. Gaps can be worked out by hand because the clock
 * moves only when a test adds to it or a stagger wait runs. The last test uses real threads, since
 * it is about two overlapping flushes.
 */
#include "agent/core/drive_upsert_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace lumora {
namespace {

Json drive(const std::string& slug, bool mounted, const std::string& stamp = "t0") {
  return Json{{"slug", slug}, {"projectName", "P " + slug}, {"isMounted", mounted},
              {"mountStatusUpdatedAt", stamp}};
}

// A queue on a hand-driven clock; stagger waits advance the clock and are
// recorded, and `stop_after_waits` makes a wait report a stop.
struct Harness {
  double now = 1000;
  std::vector<double> waits;
  int stop_after_waits = -1;
  std::vector<std::string> sent;
  std::set<std::string> refuse;
  // The callbacks hold this Harness's address and work on its fields, so it has to stay in place;
  // the queue's mutexes already rule out a copy.
  DriveUpsertQueue queue{DriveUpsertQueueConfig{},
                         [this] { return now; },
                         [](double lo, double hi) { return (lo + hi) / 2; },
                         [this](double s) {
                           waits.push_back(s);
                           now += s;
                           return stop_after_waits >= 0 &&
                                  static_cast<int>(waits.size()) >= stop_after_waits;
                         }};
  DriveUpsertFlush flush(long long cap) {
    return queue.flush(cap, [this](const Json& p) {
      const std::string slug = p["slug"].get<std::string>();
      sent.push_back(slug);
      return !refuse.count(slug);
    });
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (auto& [slug, reason] : queue.entries()) out.push_back(slug);
    return out;
  }
};

TEST(DriveUpsertSignature, IgnoresStampAndMemberOrder) {
  Json a = drive("a", true, "t1");
  Json b = Json{{"mountStatusUpdatedAt", "t2"}, {"isMounted", true}, {"projectName", "P a"},
                {"slug", "a"}};
  EXPECT_EQ(drive_upsert_signature(a), drive_upsert_signature(b));
  EXPECT_NE(drive_upsert_signature(a), drive_upsert_signature(drive("a", false)));
  // Non-ASCII text is hashed as UTF-8, not as \u escapes.
  EXPECT_EQ(drive_upsert_signature(Json{{"n", "é"}}).size(), 64u);
  EXPECT_NE(drive_upsert_signature(Json{{"n", "é"}}), drive_upsert_signature(Json{{"n", "\\u00e9"}}));
}

TEST(DriveUpsertQueue, EnqueueRules) {
  Harness h;
  EXPECT_FALSE(h.queue.enqueue(Json{{"slug", "  "}}, true, "x"));
  EXPECT_TRUE(h.queue.enqueue(drive("a", true), false, "heartbeat"));
  EXPECT_TRUE(h.queue.enqueue(drive("b", true), false, "heartbeat"));
  // Same content again: one entry; a state change upgrades it in place.
  EXPECT_FALSE(h.queue.enqueue(drive("a", true, "t9"), false, "heartbeat"));
  EXPECT_FALSE(h.queue.enqueue(drive("a", true, "t9"), true, "state-change"));
  EXPECT_EQ(h.queue.entries(),
            (std::vector<std::pair<std::string, std::string>>{{"a", "state-change"}, {"b", "heartbeat"}}));
  EXPECT_TRUE(h.queue.is_priority("a"));
  // A plain update never downgrades.
  EXPECT_FALSE(h.queue.enqueue(drive("a", true), false, "heartbeat"));
  EXPECT_TRUE(h.queue.is_priority("a"));
  // Changed content replaces the entry and goes last.
  EXPECT_TRUE(h.queue.enqueue(drive("a", false), false, "heartbeat"));
  EXPECT_EQ(h.order(), (std::vector<std::string>{"b", "a"}));
  // The new entry takes its flag from its own call, so the priority gained by the replaced one is
  // not carried over.
  EXPECT_FALSE(h.queue.is_priority("a"));
  EXPECT_EQ(h.queue.priority_backlog(), 0u);
}

TEST(DriveUpsertQueue, AcceptedContentIsNotQueuedAgainButOlderEntryStays) {
  Harness h;
  ASSERT_TRUE(h.queue.enqueue(drive("a", true), true, "state-change"));
  EXPECT_EQ(h.flush(3), (DriveUpsertFlush{1, 0, 0}));
  EXPECT_FALSE(h.queue.enqueue(drive("a", true, "later"), false, "heartbeat"));
  // An older, different payload waits; the accepted content is still skipped.
  ASSERT_TRUE(h.queue.enqueue(drive("a", false), true, "state-change"));
  EXPECT_FALSE(h.queue.enqueue(drive("a", true), false, "heartbeat"));
  EXPECT_EQ(h.order(), (std::vector<std::string>{"a"}));
  // The attempt was recorded at 1000 and the stagger moved the clock to 1000.9, so the gap is now
  // 10.9 seconds, past the 8 for priority entries.
  h.now += 10;
  EXPECT_EQ(h.flush(3), (DriveUpsertFlush{1, 0, 0}));
  // Now the cloud holds "unmounted"; a heartbeat with the current content
  // brings it back in line.
  EXPECT_TRUE(h.queue.enqueue(drive("a", true), false, "heartbeat"));
}

TEST(DriveUpsertQueue, CapOfThreeWithFiveDueEntries) {
  Harness h;
  for (const char* s : {"a", "b", "c", "d", "e"}) h.queue.enqueue(drive(s, true), true, "state-change");
  // Sends go out at 1000, 1000.9 and 1001.8. The third reaches the cap and ends the flush before
  // another wait; d and e were not examined, so deferred stays 0.
  EXPECT_EQ(h.flush(3), (DriveUpsertFlush{3, 0, 0}));
  EXPECT_EQ(h.sent, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(h.waits.size(), 2u);  // between sends only
  EXPECT_DOUBLE_EQ(h.waits[0], 0.9);
  EXPECT_EQ(h.order(), (std::vector<std::string>{"d", "e"}));
}

TEST(DriveUpsertQueue, CapZeroOrLessSendsNothing) {
  Harness h;
  h.queue.enqueue(drive("a", true), true, "state-change");
  h.queue.enqueue(drive("b", true), true, "state-change");
  for (long long cap : {0LL, -1LL}) EXPECT_EQ(h.flush(cap), (DriveUpsertFlush{0, 0, 2}));
  EXPECT_TRUE(h.sent.empty());
}

TEST(DriveUpsertQueue, SpacingPerKind) {
  struct Case {
    bool priority;
    double since_last;
    bool sent;
  };
  // The limit itself is due: the check is a strict less-than, so 44.9 is held back and 45 goes
  // out.
  for (const Case& c : std::vector<Case>{{true, 5, false}, {true, 8, true}, {false, 30, false},
                                         {false, 44.9, false}, {false, 45, true}}) {
    Harness h;
    h.queue.enqueue(drive("a", true), true, "state-change");
    // A cap of 1 ends the flush without a stagger, so the clock still reads 1000 and since_last is
    // the whole gap.
    ASSERT_EQ(h.flush(1).sent, 1);
    h.now += c.since_last;
    // The spacing follows the waiting entry's kind, not that of the one sent before it, which was
    // a priority entry in every case.
    h.queue.enqueue(drive("a", false), c.priority, c.priority ? "state-change" : "heartbeat");
    DriveUpsertFlush f = h.flush(3);
    EXPECT_EQ(f.sent, c.sent ? 1 : 0) << c.priority << " " << c.since_last;
    EXPECT_EQ(f.deferred, c.sent ? 0 : 1) << c.priority << " " << c.since_last;
  }
}

TEST(DriveUpsertQueue, RefusedSendMovesToEndAndIsSpacedOnRetry) {
  Harness h;
  h.refuse = {"a"};
  h.queue.enqueue(drive("a", true), true, "state-change");
  h.queue.enqueue(drive("b", true), true, "state-change");
  EXPECT_EQ(h.flush(3), (DriveUpsertFlush{1, 1, 0}));
  EXPECT_EQ(h.sent, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.waits.size(), 1u);  // after the accepted send only, not after the refusal
  EXPECT_EQ(h.order(), (std::vector<std::string>{"a"}));
  // The refusal was recorded at 1000 and the wait after b added 0.9, so this makes the gap 3.9
  // seconds, short of 8.
  h.now += 3;
  EXPECT_EQ(h.flush(3), (DriveUpsertFlush{0, 0, 1}));
  h.refuse.clear();
  h.now += 5;
  EXPECT_EQ(h.flush(3), (DriveUpsertFlush{1, 0, 0}));
  EXPECT_EQ(h.queue.size(), 0u);
}

TEST(DriveUpsertQueue, StopDuringStaggerEndsFlush) {
  Harness h;
  h.stop_after_waits = 1;
  for (const char* s : {"a", "b", "c"}) h.queue.enqueue(drive(s, true), true, "state-change");
  // The wait after a reports a stop. b and c stay queued and uncounted, as the flush never got to
  // them.
  EXPECT_EQ(h.flush(3), (DriveUpsertFlush{1, 0, 0}));
  EXPECT_EQ(h.queue.size(), 2u);
}

TEST(DriveUpsertQueue, NoStaggerWhenMaxIsZero) {
  double now = 0;
  int waits = 0;
  // A maximum of 0 turns the stagger off whatever the minimum is, here 0.6.
  DriveUpsertQueue q({45, 8, 0.6, 0}, [&] { return now; }, [](double lo, double) { return lo; },
                     [&](double) { ++waits; return false; });
  q.enqueue(drive("a", true), true, "x");
  q.enqueue(drive("b", true), true, "x");
  EXPECT_EQ(q.flush(3, [](const Json&) { return true; }).sent, 2);
  EXPECT_EQ(waits, 0);
}

TEST(DriveUpsertQueue, RetainDropsUnregisteredSlugsAndTheirMemory) {
  Harness h;
  h.queue.enqueue(drive("a", true), true, "state-change");
  h.flush(1);
  h.queue.enqueue(drive("b", true), true, "state-change");
  h.queue.retain({"c"});
  EXPECT_EQ(h.queue.size(), 0u);
  // "a" was forgotten: the same content is queued again and sent at once.
  EXPECT_TRUE(h.queue.enqueue(drive("a", true), true, "state-change"));
  // The clock still reads 1000, the time of the first send, so this would be deferred if retain()
  // had kept the attempt time.
  EXPECT_EQ(h.flush(1).sent, 1);
}

TEST(DriveUpsertQueue, PayloadReplacedDuringSendStaysQueued) {
  Harness h;
  h.queue.enqueue(drive("a", true), true, "state-change");
  DriveUpsertFlush f = h.queue.flush(3, [&](const Json&) {
    // enqueue() locks mu_, so flush() must have released it before sending. The signatures then
    // differ, so accepting the old payload does not remove the newer entry.
    h.queue.enqueue(drive("a", false), true, "state-change");  // another thread, mid-send
    return true;
  });
  EXPECT_EQ(f.sent, 1);
  EXPECT_EQ(h.order(), (std::vector<std::string>{"a"}));
}

TEST(DriveUpsertQueue, OverlappingFlushesSendAnUpdateOnce) {
  Harness h;
  h.queue.enqueue(drive("a", false), true, "state-change");
  std::atomic<int> sends{0};
  std::promise<void> in_first_send;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto send = [&](const Json&) {
    // Only the first call signals and blocks; set_value() throws when called twice, so a second
    // send must skip this branch.
    if (sends++ == 0) {
      in_first_send.set_value();
      released.wait();
    }
    return true;
  };
  std::thread first([&] { h.queue.flush(3, send); });
  in_first_send.get_future().wait();
  // A second pass flushes while the first is still sending "a". Were the
  // flushes not serialised, it would send "a" again at once; give it a
  // bounded chance to.
  std::promise<DriveUpsertFlush> second_result;
  auto second_done = second_result.get_future();
  std::thread second([&] { second_result.set_value(h.queue.flush(3, send)); });
  // Normally runs the full second, because the second flush is waiting for flush_mu_.
  second_done.wait_for(std::chrono::seconds(1));
  // Not an ASSERT: returning here would destroy two joinable threads, which ends the process.
  EXPECT_EQ(sends.load(), 1);
  release.set_value();
  first.join();
  second.join();
  // The second flush starts from the emptied queue, so all three counts are 0.
  EXPECT_EQ(second_done.get(), DriveUpsertFlush{});
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(h.queue.size(), 0u);
}

}  // namespace
}  // namespace lumora
