/*
 * These tests drive ProbeSupervisor with fake in-memory workers and a hand-moved clock, so hangs,
 * crashes and pauses are checked without processes or real waiting. FakeWorld holds the shared
 * clock, counters and switches; its launcher makes FakeChannels that report back into it, and the
 * path sent to a channel decides how its next receive ends. Channels keep a plain reference to the
 * world, so each test declares the world before the supervisor, whose destruction then still finds
 * it alive.
 */
#include "agent/media/probe_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "agent/media/probe_protocol.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Workers that act on each path as the test says: the file name decides.
//   hang.*  never answers     crash.*  ends without an answer
//   junk.*  answers garbage   other    answers {"kind":"video"}
struct FakeWorld {
  // Time stands still unless a hanging worker's receive or a test moves it, which makes pauses and
  // limits exact. Atomic, like the counters, because probes may run on several threads.
  std::atomic<int64_t> clock_ms{0};
  std::atomic<int> alive{0};
  std::atomic<int> most_alive{0};
  std::atomic<int> launches{0};
  std::atomic<bool> refuse_start{false};
  std::atomic<bool>* stop_after_1s = nullptr;  // set by a hanging worker once 1 s has passed

  SteadyNow now() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load())); };
  }
  ProbeLauncher launcher();
};

class FakeChannel final : public ProbeChannel {
 public:
  explicit FakeChannel(FakeWorld& world) : world_(world) {
    int now = ++world_.alive;
    int seen = world_.most_alive.load();
    // Raises the maximum without a lock: a failed exchange reloads `seen`, so the loop ends once
    // this count is stored or another thread has stored one at least as high.
    while (now > seen && !world_.most_alive.compare_exchange_weak(seen, now)) {
    }
  }
  ~FakeChannel() override {
    // A channel that was killed has already been taken off the count; killed_ keeps kill()
    // followed by destruction from subtracting twice.
    if (!killed_) --world_.alive;
  }
  bool send(std::string_view line) override {
    if (ended_) return false;
    // The request arrives with its closing newline, which the parser is not given.
    auto path = parse_probe_request(line.substr(0, line.size() - 1));
    EXPECT_TRUE(path);
    path_ = path.value_or("");
    return true;
  }
  Read receive(std::string& line, std::chrono::milliseconds wait) override {
    if (path_.starts_with("hang")) {
      // Charges the whole wait to the fake clock and returns at once, so a 30 s limit costs no
      // real time.
      world_.clock_ms += wait.count();
      if (world_.stop_after_1s && world_.clock_ms.load() >= 1000) *world_.stop_after_1s = true;
      return Read::TimedOut;
    }
    if (path_.starts_with("crash")) {
      // The crash shows only as Closed here; kill() later returns this status, and it ends up in
      // the probe error.
      ended_ = true;
      status_ = "was killed by signal 11";
      return Read::Closed;
    }
    if (path_.starts_with("junk")) {
      line = "{\"not\": \"an answer\"}";
      return Read::Line;
    }
    ClipMedia m;
    m.kind = "video";
    line = probe_answer_line(path_, m);
    // receive() hands over lines without their newline, so the one probe_answer_line appended is
    // removed.
    line.pop_back();
    return Read::Line;
  }
  std::string kill() override {
    if (!killed_) --world_.alive;
    killed_ = true;
    ended_ = true;
    return status_;
  }

 private:
  FakeWorld& world_;
  std::string path_;
  std::string status_ = "was killed by signal 9";
  bool ended_ = false;
  bool killed_ = false;
};

ProbeLauncher FakeWorld::launcher() {
  return [this]() -> std::unique_ptr<ProbeChannel> {
    // Counted before the refusal, so failed attempts to start show up too.
    ++launches;
    if (refuse_start) throw std::runtime_error("lumora-probe is missing");
    return std::make_unique<FakeChannel>(*this);
  };
}

TEST(ProbeSupervisor, AHangOrACrashFailsThatFileOnlyAndANewWorkerTakesTheNext) {
  FakeWorld world;
  ProbeSupervisor supervisor(world.launcher(), {.workers = 1, .time_limit = 30s}, world.now());
  struct Case {
    const char* path;
    const char* error;  // "" for an answer
  } cases[] = {
      {"a.mov", ""},
      {"hang.mov", "probe failed: no answer within 30 s"},
      {"b.mov", ""},
      {"crash.mov", "probe failed: the probe worker was killed by signal 11 while reading the file"},
      {"junk.mov", "probe failed: the probe worker gave an answer that does not fit the request"},
      {"c.mov", ""},
  };
  for (const auto& c : cases) {
    ProbeOutcome o = supervisor.probe(c.path);
    EXPECT_EQ(o.media.probe_error, c.error) << c.path;
    EXPECT_EQ(o.media.kind, *c.error ? "" : "video") << c.path;
    EXPECT_EQ(o.transient, std::string_view(c.path).starts_with("hang")) << c.path;
  }
  EXPECT_EQ(world.clock_ms.load(), 30000);  // the hang cost its time limit, nothing more
  ProbeSupervisor::Stats s = supervisor.stats();
  // Answers came for a, b and c only; the junk line counts as a failure. The first worker takes a
  // and hang, the second b and crash, the third junk and the fourth c: four starts, three
  // restarts, and the fourth is left alive.
  EXPECT_EQ(s.probed, 3);
  EXPECT_EQ(s.failed, 3);
  EXPECT_EQ(s.restarts, 3);
  EXPECT_EQ(s.starts, 4);
  EXPECT_EQ(world.alive.load(), 1);
}

TEST(ProbeSupervisor, AWorkerThatCannotStartFailsProbesAtOnceAndIsTriedAgainAfterAPause) {
  FakeWorld world;
  world.refuse_start = true;
  ProbeSupervisor supervisor(world.launcher(), {.workers = 1}, world.now());
  const std::string why = "probe failed: the probe worker cannot start: lumora-probe is missing";
  ProbeOutcome refused = supervisor.probe("a.mov");
  EXPECT_EQ(refused.media.probe_error, why);
  EXPECT_TRUE(refused.transient);  // the agent's trouble, not the file's
  EXPECT_EQ(supervisor.probe("b.mov").media.probe_error, why);
  EXPECT_EQ(world.launches.load(), 1);  // paused: not tried for b.mov
  world.clock_ms = 1000;
  EXPECT_EQ(supervisor.probe("c.mov").media.probe_error, why);
  EXPECT_EQ(world.launches.load(), 2);
  // The second failure, at 1000 ms, blocks starts until 3000 ms, so 2500 is still too early and
  // 3000 is just enough.
  world.clock_ms = 2500;  // the pause doubled to 2 s
  EXPECT_EQ(supervisor.probe("d.mov").media.probe_error, why);
  EXPECT_EQ(world.launches.load(), 2);
  world.refuse_start = false;
  world.clock_ms = 3000;
  EXPECT_EQ(supervisor.probe("e.mov").media.kind, "video");
  EXPECT_EQ(supervisor.probe("f.mov").media.kind, "video");
  EXPECT_EQ(world.launches.load(), 3);
}

TEST(ProbeSupervisor, AStopEndsTheWaitForAnAnswerAndKillsTheWorker) {
  FakeWorld world;
  ProbeSupervisor supervisor(world.launcher(), {.workers = 1, .time_limit = 30s}, world.now());
  std::atomic<bool> stop{false};
  world.stop_after_1s = &stop;
  ProbeOutcome o = supervisor.probe("hang.mov", &stop);
  EXPECT_EQ(o.media.probe_error, "probe failed: stopped");
  EXPECT_TRUE(o.transient);
  EXPECT_EQ(world.clock_ms.load(), 1000);  // waited in slices of 200 ms, not for the whole limit
  EXPECT_EQ(world.alive.load(), 0);
  // The flag is still set, so even a file that would be answered comes back as stopped.
  EXPECT_EQ(supervisor.probe("a.mov", &stop).media.probe_error, "probe failed: stopped");
}

TEST(ProbeSupervisor, WorkersAreReplacedAfterTheirShareOfFiles) {
  FakeWorld world;
  ProbeSupervisor supervisor(world.launcher(), {.workers = 1, .files_per_worker = 2}, world.now());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(supervisor.probe("f" + std::to_string(i) + ".mov").media.kind, "video");
  // Two files each: f0 and f1, f2 and f3, then f4 on the third worker. A planned replacement is no
  // restart, hence the zero below.
  EXPECT_EQ(world.launches.load(), 3);
  EXPECT_EQ(supervisor.stats().restarts, 0);
  EXPECT_EQ(world.alive.load(), 1);
}

TEST(ProbeSupervisor, ManyThreadsShareAtMostTheGivenNumberOfWorkers) {
  FakeWorld world;
  ProbeSupervisor supervisor(world.launcher(), {.workers = 3}, world.now());
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread's i of 9, 19, 29, 39 and 49 crashes, leaving 45 answers of 50; `t * 100 + i`
        // keeps the paths distinct across threads.
        std::string path = (i % 10 == 9 ? "crash" : "clip") + std::to_string(t * 100 + i) + ".mov";
        if (supervisor.probe(path).media.kind == "video") ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8 * 45);
  // A crashed worker stays in the alive count until it is killed or destroyed, so starting its
  // replacement too early could push the maximum past 3.
  EXPECT_LE(world.most_alive.load(), 3);
  EXPECT_EQ(supervisor.stats().failed, 8 * 5);
}

}  // namespace
}  // namespace lumora
