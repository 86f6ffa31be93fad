// The rescan of a drive whose tmpfs volume is unmounted, changed and
// mounted again, with the agent's clock driven by the test.
#include <gtest/gtest.h>

#include <string>

#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

using coretest::AgentHarness;
using coretest::LogCapture;
using testing::VolumeSandbox;

class RemountScan : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = VolumeSandbox::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    sandbox = std::make_unique<VolumeSandbox>();
  }
  // The volume "Card" back with `files` files.
  void remount(int files) {
    const std::string path = sandbox->mount_volume("Card");
    for (int i = 0; i < files; ++i) testing::write_test_file(path + "/A001/c" + std::to_string(i) + ".mov", 1000);
  }
  std::unique_ptr<VolumeSandbox> sandbox;
};

TEST_F(RemountScan, ReturnedVolumeIsRescannedOnceSettledAndFlappingScansAtMostOnce) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  LogCapture log;
  remount(1);
  const std::string slug = a.add_drive("Shoot", "/Volumes/Card")["slug"];
  const auto records = [&] { return a.change_recorder().history().records(slug, 0, 100).total; };
  ASSERT_EQ(records(), 1u);
  EXPECT_EQ(a.rescan_returned_drives(), 0);  // mounted at the first look: not a return

  sandbox->eject_volume("Card");
  EXPECT_EQ(a.rescan_returned_drives(), 0);
  remount(3);
  EXPECT_EQ(a.rescan_returned_drives(), 0);  // not settled yet
  h.clock = h.clock + 5;
  EXPECT_EQ(a.rescan_returned_drives(), 0);
  ASSERT_TRUE(a.next_remount_scan_at().has_value());
  EXPECT_DOUBLE_EQ(*a.next_remount_scan_at(), h.clock + 5);
  h.clock = h.clock + 5;
  EXPECT_EQ(a.rescan_returned_drives(), 1);
  EXPECT_EQ(records(), 2u);  // the record of the two added clips
  EXPECT_EQ(a.change_recorder().history().records(slug, 0, 1).records[0]["added"]["files"], 2);
  EXPECT_EQ(a.rescan_returned_drives(), 0);  // covered

  // Five returns within a minute, each left to settle: one scan at most in
  // that minute (the last return waits for the minute's end).
  int scans = 0;
  for (int i = 0; i < 5; ++i) {
    sandbox->eject_volume("Card");
    scans += a.rescan_returned_drives();
    remount(4 + i);
    scans += a.rescan_returned_drives();
    h.clock = h.clock + 11;
    scans += a.rescan_returned_drives();
  }
  EXPECT_EQ(scans, 0);  // the scan above was less than a minute ago
  h.clock = h.clock + 10;
  EXPECT_EQ(a.rescan_returned_drives(), 1);
  EXPECT_EQ(log.count("is back; scanning it"), 2);

  // Off: returns are not scanned.
  h.settings.REMOUNT_SCAN = false;
  CatalogAgent& off = h.make_agent(true);
  off.rescan_returned_drives();
  sandbox->eject_volume("Card");
  off.rescan_returned_drives();
  remount(2);
  h.clock = h.clock + 120;
  EXPECT_EQ(off.rescan_returned_drives(), 0);
}

TEST_F(RemountScan, NoRescanAfterAScanThatCoveredTheReturn) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  remount(1);
  const std::string slug = a.add_drive("Shoot", "/Volumes/Card")["slug"];
  a.rescan_returned_drives();
  sandbox->eject_volume("Card");
  a.rescan_returned_drives();
  remount(2);
  a.rescan_returned_drives();
  h.clock = h.clock + 1;
  a.scan_drive(slug);  // the crew scanned it themselves
  h.clock = h.clock + 30;
  EXPECT_EQ(a.rescan_returned_drives(), 0);
}

}  // namespace
}  // namespace lumora
