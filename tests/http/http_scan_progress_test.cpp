// Running scans through the real agent: progress in GET /api/scans and the
// health answer, and a cancel that leaves the drive record, the stored
// catalog and the broker's copy exactly as they were. The scan is held in
// its codec probe by a stand-in ffprobe that waits on a FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "tests/agent/agent_process.h"
#include "tests/http/broker_process.h"
#include "tests/http/http_support.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

const std::string kPassword = "scan-progress-pw";
constexpr auto kBound = std::chrono::seconds(60);

HeaderList admin() { return {{"Authorization", basic_auth("admin", kPassword)}}; }

// Waits until `done` holds, checking again whenever the agent answered.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return false;
}

class ScanProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VolumeSandbox::unavailable_reason().empty()) GTEST_SKIP() << VolumeSandbox::unavailable_reason();
    // The stand-in probe holds while the hold file exists, until the test
    // writes a line into the gate.
    gate_ = tools_.file("gate");
    hold_ = tools_.file("hold");
    ASSERT_EQ(::mkfifo(gate_.c_str(), 0600), 0);
    const std::string probe = tools_.file("ffprobe");
    std::ofstream(probe) << "#!/bin/sh\nif [ -e '" << hold_ << "' ]; then read line < '" << gate_
                         << "'; fi\necho '{\"streams\":[]}'\n";
    ::chmod(probe.c_str(), 0755);
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path},
        {"CATALOG_ADMIN_PASSWORD", kPassword},
        {"FFPROBE_PATH", probe},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    ASSERT_TRUE(agent_->start()) << agent_->log();
  }

  // Lets a held probe go on; false when none opened the gate in time.
  bool open_gate() {
    int fd = -1;
    eventually([&] { return (fd = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    if (fd < 0) return false;
    const bool wrote = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return wrote;
  }

  Json scans() { return call("GET", "/api/scans", admin()).json()["scans"]; }

  TempDir state_;
  TempDir tools_;
  std::string gate_, hold_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ScanProgressTest, CancelledScanChangesNothingHereOrAtTheBroker) {
  TempDir pki;
  BrokerProcess broker(pki);
  VolumeSandbox volumes;
  const std::string volume = volumes.mount_volume("Shoot A");
  for (int i = 0; i < 12; ++i) write_test_file(volume + "/day" + std::to_string(i) + "/take.bin", 1000);
  write_test_file(volume + "/dailies/clip.mov", 500);
  Json pair = {{"pairingKey", broker.mint("owner-7")}, {"brokerBaseUrl", broker.url()}};
  ASSERT_EQ(call("POST", "/api/agent/pair", admin(), pair.dump()).status, 200) << agent_->log();
  Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", "Feature"}, {"volumePath", volume}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string slug = created.json()["drive"]["slug"];
  const std::string catalog_file = state_.path + "/catalogs/" + slug + ".json.gz";
  ASSERT_FALSE(broker.catalog("owner-7", slug).empty());
  EXPECT_TRUE(scans().empty());

  write_test_file(volume + "/day0/second.bin", 20);  // a finished rescan would store and publish
  // The video changed too, so the rescan probes it again rather than
  // remembering its codec.
  write_test_file(volume + "/dailies/clip.mov", 600);
  const auto drives_before = read_file(state_.file("drives.json"));
  const auto catalog_before = read_file(catalog_file);
  const Json broker_drives_before = broker.drives("owner-7");
  const std::string broker_catalog_before = broker.catalog("owner-7", slug);

  std::ofstream(hold_) << "";
  Answer scan_answer;
  std::thread scan([&] { scan_answer = call("POST", "/api/drives/" + slug + "/scan", admin()); });
  Json held;
  if (!eventually([&] {
        held = scans();
        return held.size() == 1 && held[0]["phase"] == "probingCodec";
      })) {
    ::unlink(hold_.c_str());  // let the scan end before failing
    open_gate();
    scan.join();
    FAIL() << "the scan never reached its codec probe: " << held.dump() << agent_->log();
  }
  EXPECT_EQ(held[0]["slug"], slug);
  EXPECT_EQ(held[0]["filesSeen"], 14);
  EXPECT_EQ(held[0]["foldersSeen"], 14);
  EXPECT_EQ(held[0]["bytesSeen"], 12 * 1000 + 600 + 20);
  EXPECT_EQ(held[0]["fractionDone"], 1);  // the walk is over
  EXPECT_EQ(held[0]["cancelRequested"], false);

  Answer cancelled = call("POST", "/api/drives/" + slug + "/scan/cancel", admin());
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json()["cancelled"], true);
  EXPECT_EQ(scans()[0]["cancelRequested"], true);
  ASSERT_TRUE(open_gate()) << "the probe never waited at the gate";
  scan.join();
  EXPECT_EQ(scan_answer.status, 409) << scan_answer.body;
  EXPECT_EQ(scan_answer.detail(), "The scan of " + slug + " was cancelled; nothing was changed.");

  EXPECT_EQ(read_file(state_.file("drives.json")), drives_before);
  EXPECT_EQ(read_file(catalog_file), catalog_before);
  EXPECT_EQ(broker.drives("owner-7"), broker_drives_before);
  EXPECT_EQ(broker.catalog("owner-7", slug), broker_catalog_before);
  EXPECT_TRUE(scans().empty());

  struct Case {
    std::string path;
    int status;
    std::string detail;
  } refusals[] = {
      {"/api/drives/" + slug + "/scan/cancel", 404, "No scan of this drive is running."},
      {"/api/drives/no-such-drive/scan/cancel", 404, "Drive not found"},
  };
  for (const Case& c : refusals) {
    Answer a = call("POST", c.path, admin());
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.detail(), c.detail) << c.path;
  }
  EXPECT_EQ(call("GET", "/api/scans").status, 401);

  // Nothing of the cancelled scan stands in the way of the next one.
  ::unlink(hold_.c_str());
  Answer rescanned = call("POST", "/api/drives/" + slug + "/scan", admin());
  EXPECT_EQ(rescanned.status, 200) << rescanned.body;
  EXPECT_EQ(rescanned.json()["changed"], true);
  EXPECT_NE(broker.catalog("owner-7", slug), broker_catalog_before);
}

}  // namespace
}  // namespace lumora::testing
