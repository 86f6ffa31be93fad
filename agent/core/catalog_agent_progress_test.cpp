// Running scans: their progress as the agent lists it, and cancelling one.
// Scans are held on their walking thread (after a folder, or in the publish)
// instead of waiting for time to pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "agent/catalog/local_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"

namespace lumora {
namespace {

using coretest::AgentHarness;
using Outcome = ScanRegistry::CancelOutcome;
constexpr auto kBound = std::chrono::seconds(60);

// 4 x 4 folders of 3 files of 10 bytes (48 files, 21 folders).
std::map<std::string, int> wide_drive(int files_per_folder = 3) {
  std::map<std::string, int> files;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int f = 0; f < files_per_folder; ++f)
        files["d" + std::to_string(a) + "/e" + std::to_string(b) + "/f" + std::to_string(f)] = 10;
  return files;
}

// Holds the walks that the registry starts: the walking threads stop after
// folder `hold_at`, until the test lets them go on to the next holding point.
class WalkGate {
 public:
  WalkGate(ScanRegistry& registry, int hold_at) : hold_at_(hold_at) {
    registry.on_scan_started = [this](RunningScan& scan) {
      scan.walk().after_folder = [this] {
        std::unique_lock<std::mutex> lock(mu_);
        ++folders_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return folders_ < hold_at_; });
      };
    };
  }
  // Lets the walk go on until `n` folders have been read (of all walks
  // together), and waits for that.
  bool hold_after(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    hold_at_ = n;
    cv_.notify_all();
    return cv_.wait_for(lock, kBound, [&] { return folders_ >= n; });
  }
  int folders() {
    std::lock_guard<std::mutex> lock(mu_);
    return folders_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_at_ = 1 << 30;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int folders_ = 0;
  int hold_at_;
};

struct Stored {
  std::string drives;
  std::optional<std::string> catalog;
  int publishes;
  bool operator==(const Stored&) const = default;
};

Stored stored(AgentHarness& h, const std::string& slug) {
  return {h.read_state_file("drives.json"), read_file(local_catalog_gzip_path(h.settings.catalog_dir(), slug)),
          h.cloud->calls("publish_catalog")};
}

// The scan's outcome, taken on its own thread: "" for success, else the
// refusal's text.
std::string scan_outcome(CatalogAgent& a, const std::string& slug, AgentErrorKind* kind) {
  try {
    a.scan_drive(slug);
    return "";
  } catch (const AgentError& e) {
    *kind = e.kind();
    return e.what();
  }
}

TEST(ScanProgress, HeldWalkShowsRisingCountsAndCancelLeavesEverythingAsItWas) {
  AgentHarness h;
  // Four walking threads, each finishing at most the folder it is in after
  // the cancel: the bounds below count on it.
  h.settings.WALK_THREADS = 4;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  const std::string folder = h.make_drive_folder("Shoot", wide_drive());
  const std::string slug = a.add_drive("Feature", folder, false, std::string("owner-a"))["slug"];
  EXPECT_EQ(read_local_catalog_file_count(h.settings.catalog_dir(), slug), 48);
  std::ofstream(folder + "/new.txt") << std::string(10, 'n');  // a rescan would store a new catalog
  const Stored before = stored(h, slug);

  WalkGate gate(a.scan_registry(), 4);
  AgentErrorKind kind{};
  std::string outcome;
  std::thread scan([&] { outcome = scan_outcome(a, slug, &kind); });
  ASSERT_TRUE(gate.hold_after(4)) << "the walk never read 4 folders";
  Json first = a.list_scans()["scans"];
  ASSERT_TRUE(gate.hold_after(12)) << "the walk never read 12 folders";
  // When the gate holds one walking thread, the others may still be adding
  // up the folder they are in, and stop at the gate just after.
  Json second;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    second = a.list_scans()["scans"];
    ASSERT_EQ(second.size(), 1u);
    if (second[0]["bytesSeen"].get<int64_t>() == 10 * second[0]["filesSeen"].get<int64_t>()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the held walk's counts never settled at 10 bytes a file: " << second.dump();
    std::this_thread::yield();
  }
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["slug"], slug);
  EXPECT_EQ(first[0]["phase"], "readingFolders");
  EXPECT_GT(second[0]["filesSeen"].get<int64_t>(), first[0]["filesSeen"].get<int64_t>());
  EXPECT_GE(second[0]["foldersSeen"].get<int64_t>(), first[0]["foldersSeen"].get<int64_t>());
  const double fraction = second[0]["fractionDone"].get<double>();
  EXPECT_GT(fraction, 0);
  EXPECT_LT(fraction, 1);
  EXPECT_EQ(second[0]["cancelRequested"], false);
  // Another account sees nothing of it and may not cancel it.
  EXPECT_TRUE(a.list_scans(std::string("owner-b"))["scans"].empty());
  EXPECT_THROW(a.cancel_scan(slug, std::string("owner-b")), AgentError);

  EXPECT_EQ(a.cancel_scan(slug, std::string("owner-a")), Outcome::Cancelled);
  EXPECT_EQ(a.list_scans()["scans"][0]["cancelRequested"], true);
  const int folders_at_cancel = gate.folders();
  gate.release();
  scan.join();
  EXPECT_EQ(static_cast<int>(kind), static_cast<int>(AgentErrorKind::Cancelled));
  EXPECT_EQ(outcome, "The scan of " + slug + " was cancelled; nothing was changed.");
  // Stopped at the next folder: only folders already open were finished.
  EXPECT_LE(gate.folders(), folders_at_cancel + 4);
  EXPECT_LT(gate.folders(), 21);
  EXPECT_EQ(stored(h, slug), before);
  EXPECT_TRUE(a.list_scans()["scans"].empty());
  EXPECT_EQ(a.cancel_scan(slug), Outcome::NotRunning);
  // Nothing of the cancelled scan is left behind for the next one.
  a.scan_registry().on_scan_started = nullptr;
  EXPECT_EQ(a.scan_drive(slug)["changed"], true);
  EXPECT_EQ(read_local_catalog_file_count(h.settings.catalog_dir(), slug), 49);
}

TEST(ScanProgress, FirstScanHasNoFractionAndPublishingCannotBeCancelled) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  const std::string folder = h.make_drive_folder("Shoot", wide_drive());
  Json at_start;
  a.scan_registry().on_scan_started = [&](RunningScan& scan) { at_start = scan.snapshot(0); };
  // The publish of the first scan is held while the test cancels.
  std::mutex mu;
  std::condition_variable cv;
  bool publishing = false, released = false;
  h.cloud->on_publish = [&](const Json&) {
    std::unique_lock<std::mutex> lock(mu);
    if (publishing) return;  // only the scan's own publish is held
    publishing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  Json record;
  std::thread add([&] { record = a.add_drive("Feature", folder); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return publishing; })) << "the scan never published";
  }
  Json scans = a.list_scans()["scans"];
  ASSERT_EQ(scans.size(), 1u);
  const std::string slug = scans[0]["slug"];
  EXPECT_EQ(at_start["phase"], "checkingVolume");
  EXPECT_FALSE(at_start.contains("fractionDone"));
  EXPECT_EQ(scans[0]["phase"], "publishing");
  EXPECT_EQ(scans[0]["filesSeen"], 48);
  EXPECT_EQ(scans[0]["foldersSeen"], 21);
  EXPECT_EQ(a.cancel_scan(slug), Outcome::Storing);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  add.join();
  EXPECT_EQ(record["cloudPublishPending"], false);
  EXPECT_TRUE(h.cloud->holds(slug));
  EXPECT_EQ(a.running_scan_count(), 0u);
}

// The clip probe step's counts show once it began, and a cancel stops its
// probes as it stops the walk.
TEST(ScanProgress, ClipCountsShowOnceTheProbesBeganAndACancelStopsThem) {
  RunningScan scan("shoot", "", 0, std::nullopt);
  EXPECT_FALSE(scan.snapshot(1).contains("clips"));
  scan.set_phase(ScanPhase::ProbingClips);
  scan.set_clips_started();
  scan.clips().to_probe = 5;
  scan.clips().probed = 2;
  scan.clips().failed = 1;
  scan.clips().cached = 30;
  const Json snapshot = scan.snapshot(1);
  EXPECT_EQ(snapshot["phase"], "probingClips");
  EXPECT_EQ(snapshot["clips"], (Json{{"toProbe", 5}, {"probed", 2}, {"failed", 1}, {"deferred", 0},
                                     {"cached", 30}, {"sequences", 0}}));
  EXPECT_FALSE(scan.clips().stop_requested());
  EXPECT_TRUE(scan.request_cancel());
  EXPECT_TRUE(scan.clips().stop_requested());
  EXPECT_EQ(scan.snapshot(1)["cancelRequested"], true);
  EXPECT_FALSE(scan.claim_store());
}

// A cancel racing the scan's end either stops the scan with nothing changed
// or comes too late and changes nothing: never both, never neither.
TEST(ScanProgress, CancelRacingTheEndIsHarmless) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  const std::string folder = h.make_drive_folder("Shoot", wide_drive(1));
  const std::string slug = a.add_drive("Feature", folder)["slug"];
  int cancelled = 0, finished = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::ofstream(folder + "/round.txt") << round;  // every scan has something to store
    const Stored before = stored(h, slug);
    AgentErrorKind kind{};
    std::string outcome;
    std::atomic<bool> done{false};
    std::thread scan([&] {
      outcome = scan_outcome(a, slug, &kind);
      done = true;
    });
    Outcome said = Outcome::NotRunning;
    while (said == Outcome::NotRunning && !done) {
      said = a.cancel_scan(slug);
      std::this_thread::yield();
    }
    scan.join();
    if (said == Outcome::Cancelled) {
      ++cancelled;
      EXPECT_EQ(static_cast<int>(kind), static_cast<int>(AgentErrorKind::Cancelled));
      EXPECT_EQ(stored(h, slug), before);
    } else {
      ++finished;
      EXPECT_EQ(outcome, "");
      EXPECT_NE(stored(h, slug), before);
    }
    EXPECT_EQ(a.running_scan_count(), 0u);
  }
  EXPECT_EQ(cancelled + finished, 40);
}

}  // namespace
}  // namespace lumora
