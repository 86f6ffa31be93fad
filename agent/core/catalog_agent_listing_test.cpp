// Listing drives asks the cloud about every drive first: the questions go
// out a few at a time, and each answer is applied in registry order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"

namespace lumora {
namespace {

using coretest::AgentHarness;
using coretest::LogCapture;

// What the cloud holds for a drive of the registry.
enum class Cloud {
  Renamed,      // a newer name and hidden-files flag
  GoneTheirs,   // nothing, and the drive is another agent's: removed here too
  GoneOurs,     // nothing, and the drive is this agent's: kept and sent again
  Same,         // the record as it is
  Unreachable,  // the question failed: nothing changes
};
constexpr Cloud kCycle[] = {Cloud::Renamed, Cloud::GoneTheirs, Cloud::GoneOurs, Cloud::Same,
                            Cloud::Unreachable};
constexpr int kDrives = 60;

std::string slug_of(int i) { return "drive-" + std::to_string(100 + i); }
Cloud cloud_of(int i) { return kCycle[i % std::size(kCycle)]; }

// drives.json with kDrives records, newest first (so that the file order is
// the registry order).
std::string drives_file() {
  Json drives = Json::array();
  for (int i = 0; i < kDrives; ++i) {
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:00+00:00", (kDrives - i) / 60,
                  (kDrives - i) % 60);
    drives.push_back(Json{{"slug", slug_of(i)},
                          {"projectName", "Local " + std::to_string(i)},
                          {"includeHidden", false},
                          {"ownerUid", "owner-a"},
                          {"agentId", cloud_of(i) == Cloud::GoneTheirs ? "other-agent" : "test-agent"},
                          {"createdAt", created},
                          {"updatedAt", "2026-01-01T00:00:00+00:00"}});
  }
  return drives.dump(2);
}

void script_cloud(coretest::FakeCloud& cloud) {
  for (int i = 0; i < kDrives; ++i) {
    const std::string slug = slug_of(i);
    switch (cloud_of(i)) {
      case Cloud::Renamed:
        cloud.set_drive_answer(slug, CloudFetch::found(Json{{"slug", slug},
                                                            {"projectName", "Remote " + std::to_string(i)},
                                                            {"includeHidden", true},
                                                            {"updatedAt", "2026-02-01T00:00:00+00:00"}}));
        break;
      case Cloud::GoneTheirs:
      case Cloud::GoneOurs:
        cloud.set_drive_answer(slug, CloudFetch::missing());
        break;
      case Cloud::Same:
        cloud.set_drive_answer(slug, CloudFetch::found(Json{{"slug", slug},
                                                            {"projectName", "Local " + std::to_string(i)},
                                                            {"updatedAt", "2026-01-01T00:00:00+00:00"}}));
        break;
      case Cloud::Unreachable:
        cloud.set_drive_answer(slug, CloudFetch::failed());
        break;
    }
  }
}

// The drive a log line of the metadata sync is about, or "".
std::string drive_of_sync_line(const std::string& line) {
  for (const char* prefix : {"Applied remote metadata updates for ", "Removed local drive ",
                             "Remote metadata missing for local drive "}) {
    const std::string p = prefix;
    if (line.rfind(p, 0) != 0) continue;
    const size_t end = line.find_first_of(". ", p.size());
    return line.substr(p.size(), end - p.size());
  }
  return "";
}

TEST(DriveListing, AppliesEveryCloudAnswerInRegistryOrderWhileTheQuestionsOverlap) {
  AgentHarness h;
  h.write_state_file("drives.json", drives_file());
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  script_cloud(*h.cloud);

  // The first four questions wait until all four are out; then the first
  // drive's is answered only after three later ones have been. One question
  // at a time never gets past the first wait, and answers applied as they
  // come would put the later drives first.
  constexpr int kTogether = 4;
  std::mutex mu;
  std::condition_variable changed;
  int asked = 0;
  bool together = true;
  std::set<std::string> answered;
  bool first_held = false;
  h.cloud->on_fetch_drive = [&](const std::string& slug) {
    std::unique_lock<std::mutex> hold(mu);
    ++asked;
    changed.notify_all();
    if (asked <= kTogether) {
      together = changed.wait_for(hold, std::chrono::seconds(60),
                                  [&] { return asked >= kTogether; }) && together;
    }
    if (slug == slug_of(0)) {
      first_held = !changed.wait_for(hold, std::chrono::seconds(60),
                                     [&] { return answered.size() >= 3; });
    } else {
      answered.insert(slug);
      changed.notify_all();
    }
  };

  LogCapture logs;
  const std::vector<Json> listed = a.list_drives();

  EXPECT_TRUE(together) << "the first four questions waited 60 s for each other";
  EXPECT_FALSE(first_held) << "the first drive's question waited 60 s for three others";
  EXPECT_GE(h.cloud->max_fetches_in_flight(), kTogether);
  EXPECT_LE(h.cloud->max_fetches_in_flight(), 8) << "questions in flight are bounded";
  EXPECT_EQ(h.cloud->calls("fetch_private_drive"), kDrives);

  std::set<std::string> listed_slugs;
  for (const Json& r : listed) listed_slugs.insert(r["slug"].get<std::string>());
  std::vector<std::string> expected_order;
  for (int i = 0; i < kDrives; ++i) {
    const std::string slug = slug_of(i);
    SCOPED_TRACE(slug);
    const std::optional<Json> record = a.get_drive(slug);
    const Cloud cloud = cloud_of(i);
    if (cloud != Cloud::Same && cloud != Cloud::Unreachable) expected_order.push_back(slug);
    if (cloud == Cloud::GoneTheirs) {
      EXPECT_FALSE(record.has_value());
      EXPECT_EQ(listed_slugs.count(slug), 0u);
      continue;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(listed_slugs.count(slug), 1u);
    const bool renamed = cloud == Cloud::Renamed;
    EXPECT_EQ((*record)["projectName"], (renamed ? "Remote " : "Local ") + std::to_string(i));
    EXPECT_EQ((*record)["includeHidden"], renamed);
    EXPECT_EQ(h.cloud->holds(slug), cloud == Cloud::GoneOurs) << "only our own lost drives go out again";
  }
  EXPECT_EQ(h.cloud->calls("delete_drive"), kDrives / static_cast<int>(std::size(kCycle)));

  std::vector<std::string> applied_order;
  for (const auto& [level, line] : logs.lines()) {
    if (std::string slug = drive_of_sync_line(line); !slug.empty()) applied_order.push_back(slug);
  }
  EXPECT_EQ(applied_order, expected_order);

  // What was applied was saved: a new agent over the same state lists the same.
  const std::vector<Json> again = h.make_agent(/*cloud_enabled=*/false).list_drives();
  EXPECT_EQ(again.size(), listed.size());
}

TEST(DriveListing, StoppingTheAgentEndsTheQuestionsOfAListing) {
  AgentHarness h;
  h.settings.SCAN_ON_SHUTDOWN = false;
  h.write_state_file("drives.json", drives_file());
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);

  // Every question after the first five waits until the agent is stopping.
  std::set<std::string> answered_at_once;
  for (int i = 0; i < 5; ++i) answered_at_once.insert(slug_of(i));
  std::mutex mu;
  std::condition_variable changed;
  bool reached = false;
  h.cloud->on_fetch_drive = [&](const std::string& slug) {
    if (answered_at_once.count(slug)) return;
    std::unique_lock<std::mutex> hold(mu);
    reached = true;
    changed.notify_all();
    changed.wait_for(hold, std::chrono::seconds(60), [&] { return a.stopping(); });
  };

  std::thread listing([&] { a.list_drives(); });
  {
    std::unique_lock<std::mutex> hold(mu);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return reached; }))
        << "the listing never asked about a sixth drive";
  }
  a.stop();
  {
    std::lock_guard<std::mutex> hold(mu);
    changed.notify_all();
  }
  listing.join();

  // Questions already out are answered; none is asked after the stop.
  EXPECT_LT(h.cloud->calls("fetch_private_drive"), kDrives);
}

}  // namespace
}  // namespace lumora
