// What the registry and the local catalogs keep when a write fails, when a
// drive is deleted or renamed while it is being scanned, and what a start
// clears away after a crash.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/catalog/local_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using coretest::AgentHarness;
using coretest::LogCapture;

std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanDurability, FailedCatalogWriteKeepsThePreviousScanFields) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string folder = h.make_drive_folder("F", {{"x.bin", 5}});
  const Json first = a.add_drive("Film", folder, false, std::string("owner-a"));
  const std::string slug = first["slug"];
  std::ofstream(folder + "/new.bin") << "new content";

  // The catalogs folder takes no files (a plain file stands in its place).
  const std::string dir = h.settings.catalog_dir();
  fs::rename(dir, dir + ".away");
  std::ofstream(dir) << "";
  EXPECT_THROW(a.scan_drive(slug), std::system_error);
  const Json kept = a.get_drive(slug).value();
  for (const char* key : {"lastCatalogContentHash", "lastScanAt", "updatedAt",
                          "lastKnownProjectTotalBytes", "cloudPublishPending"}) {
    EXPECT_EQ(kept[key], first[key]) << key;
  }
  EXPECT_EQ(Json::parse(h.read_state_file("drives.json"))[0]["lastCatalogContentHash"],
            first["lastCatalogContentHash"]);

  // Once the folder takes files again, the next scan still sees the change.
  fs::remove(dir);
  fs::rename(dir + ".away", dir);
  const int publishes = h.cloud->calls("publish_catalog");
  const Json result = a.scan_drive(slug);
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(h.cloud->calls("publish_catalog"), publishes + 1);
  EXPECT_EQ(read_local_catalog_payload(dir, slug).value()["fileCount"], 2);
  EXPECT_EQ(folder_names(dir), std::vector<std::string>{slug + ".json.gz"});
}

// A drive deleted while its scan runs gets no catalog file and no cloud copy,
// whichever step of the scan the delete meets.
TEST(ScanDurability, DriveDeletedDuringItsScanStaysDeleted) {
  struct Case {
    const char* what;
    bool new_content;  // the scan has a change to publish
    // Installs the hook that deletes the drive during the scan.
    std::function<void(AgentHarness&, const std::string& slug)> arm;
  } cases[] = {
      {"while the scan checks the cloud copy", false,
       [](AgentHarness& h, const std::string& slug) {
         auto fetches = std::make_shared<int>(0);
         h.cloud->on_fetch_drive = [&h, slug, fetches](const std::string&) {
           if (++*fetches != 2) return;  // the first fetch is the metadata sync
           h.agent->delete_drive(slug);
           h.cloud->set_drive_answer(slug, CloudFetch::missing());
         };
       }},
      {"while the scan publishes", true,
       [](AgentHarness& h, const std::string& slug) {
         h.cloud->on_publish = [&h, slug](const Json&) { h.agent->delete_drive(slug); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentHarness h;
    CatalogAgent& a = h.make_agent(true);
    const std::string folder = h.make_drive_folder("F", {{"x.bin", 5}});
    const std::string slug = a.add_drive("Film", folder, false, std::string("owner-a"))["slug"];
    ASSERT_TRUE(h.cloud->holds(slug));
    if (c.new_content) std::ofstream(folder + "/new.bin") << "new content";
    c.arm(h, slug);
    try {
      a.scan_drive(slug);
      ADD_FAILURE() << "the scan of a deleted drive succeeded";
    } catch (const AgentError& e) {
      EXPECT_EQ(e.kind(), AgentErrorKind::NotFound);
    }
    EXPECT_FALSE(a.get_drive(slug).has_value());
    EXPECT_FALSE(h.cloud->holds(slug));
    EXPECT_TRUE(folder_names(h.settings.catalog_dir()).empty());
  }
}

TEST(ScanDurability, NewContentIsPendingUntilItsPublishSucceeds) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string folder = h.make_drive_folder("F", {{"x.bin", 5}});
  const std::string slug = a.add_drive("Film", folder, false, std::string("owner-a"))["slug"];
  std::ofstream(folder + "/new.bin") << "new content";
  // What a process killed during the upload would find on disk.
  Json on_disk;
  h.cloud->on_publish = [&](const Json& sent) {
    on_disk = Json::parse(h.read_state_file("drives.json"))[0];
    EXPECT_EQ(sent["cloudPublishPending"], false);  // the cloud copy is not told
  };
  a.scan_drive(slug);
  EXPECT_EQ(on_disk["cloudPublishPending"], true);
  EXPECT_EQ(a.get_drive(slug).value()["cloudPublishPending"], false);
}

TEST(RegistryDurability, RefusedWritesLeaveNoChangeBehind) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string folder = h.make_drive_folder("F");
  const Json kept = a.add_drive("Kept", folder, false, std::string("owner-a"));
  const std::string slug = kept["slug"];
  const int upserts = h.cloud->calls("upsert_drive");
  // drives.json can no longer be replaced.
  fs::remove(h.state_file("drives.json"));
  fs::create_directory(h.state_file("drives.json"));

  EXPECT_THROW(a.add_drive("Refused", h.make_drive_folder("G"), false, std::string("owner-a")), std::system_error);
  EXPECT_THROW(a.update_drive_project_name(slug, "Renamed"), std::system_error);
  EXPECT_THROW(a.delete_drive(slug), std::system_error);
  const std::vector<Json> listed = a.list_drives();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["projectName"], "Kept");
  EXPECT_EQ(h.cloud->calls("upsert_drive"), upserts);
  EXPECT_EQ(h.cloud->calls("delete_drive"), 0);
  EXPECT_TRUE(h.cloud->holds(slug));
  EXPECT_TRUE(local_catalog_exists(h.settings.catalog_dir(), slug));
}

// How many updates of the drive the cloud took in after its first delete
// (-1: it was not deleted).
int updated_after_delete(const std::vector<std::string>& changes, const std::string& slug) {
  auto deleted = std::find(changes.begin(), changes.end(), "delete " + slug);
  if (deleted == changes.end()) return -1;
  return static_cast<int>(std::count(deleted, changes.end(), "upsert " + slug));
}

// A drive update that is on its way while the drive is deleted reaches the
// cloud before the delete, so the cloud ends without the drive; one that
// starts after the delete is not sent.
TEST(RegistryDurability, DriveUpdateInFlightDuringADeleteNeverOutlivesIt) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string slug = a.add_drive("Film", h.make_drive_folder("F"), false, std::string("owner-a"))["slug"];
  std::promise<void> deleted;
  std::future<void> delete_done = deleted.get_future();
  std::thread deleter;
  // The cloud is slow to take in the renamed record; the delete comes
  // meanwhile, from another request.
  bool armed = true;
  h.cloud->on_upsert = [&](const Json&) {
    if (!std::exchange(armed, false)) return;
    deleter = std::thread([&] {
      a.delete_drive(slug);
      deleted.set_value();
    });
    // Had the delete not to wait for this update, it would be done by now;
    // give it a bounded chance to.
    delete_done.wait_for(std::chrono::seconds(1));
  };
  a.update_drive_project_name(slug, "Renamed");
  deleter.join();
  const std::vector<std::string> changes = h.cloud->drive_changes();
  EXPECT_EQ(updated_after_delete(changes, slug), 0) << ::testing::PrintToString(changes);
  EXPECT_EQ(changes.back(), "delete " + slug);
  EXPECT_FALSE(h.cloud->holds(slug));
}

// An update queued for a drive that is deleted before its turn to be sent
// is not sent.
TEST(RegistryDurability, QueuedUpdateOfADeletedDriveIsNotSent) {
  AgentHarness h;
  h.settings.DRIVE_UPSERT_STAGGER_MIN_SECONDS = h.settings.DRIVE_UPSERT_STAGGER_MAX_SECONDS = 0;
  CatalogAgent& a = h.make_agent(true);
  const std::string first = a.add_drive("First", h.make_drive_folder("F"), false, std::string("owner-a"))["slug"];
  const std::string second = a.add_drive("Second", h.make_drive_folder("S"), false, std::string("owner-a"))["slug"];
  // The mount-status pass queues both drives' heartbeats; while the first is
  // sent, a request deletes the second.
  bool armed = true;
  h.cloud->on_upsert = [&](const Json& record) {
    if (record.value("slug", "") == first && std::exchange(armed, false)) a.delete_drive(second);
  };
  a._sync_drive_mount_statuses(true);
  const std::vector<std::string> changes = h.cloud->drive_changes();
  EXPECT_EQ(updated_after_delete(changes, second), 0) << ::testing::PrintToString(changes);
  EXPECT_EQ(changes.back(), "upsert " + first);
  EXPECT_TRUE(h.cloud->holds(first));
  EXPECT_FALSE(h.cloud->holds(second));
}

TEST(RegistryDurability, StartWithoutRoomForScanSettingsStillServes) {
  AgentHarness h;
  h.make_agent();
  fs::remove(h.state_file("scan_settings.json"));
  fs::create_directory(h.state_file("scan_settings.json"));
  LogCapture logs;
  CatalogAgent& a = h.make_agent();
  EXPECT_EQ(a.get_scan_interval_seconds(), 1200);
  EXPECT_TRUE(logs.contains("Could not write the scan interval to "));
}

TEST(RegistryDurability, StartRemovesOrphanCatalogsAndDeadWritersTemporaryFiles) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string slug = a.add_drive("Film", h.make_drive_folder("F"))["slug"];
  const std::string dir = h.settings.catalog_dir();
  // A child that exits at once leaves a process id that no longer runs.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string dead_tag = ".tmp-" + std::to_string(dead) + "-3";
  const std::string live_tag = ".tmp-" + std::to_string(getppid()) + "-3";
  for (const std::string& path :
       {dir + "/gone-a1b2c3.json.gz", dir + "/gone-a1b2c3.json", dir + "/" + slug + ".json.gz" + dead_tag,
        dir + "/" + slug + ".json.gz" + live_tag, h.state_file("drives.json" + dead_tag),
        dir + "/notes.txt"}) {
    std::ofstream(path) << "x";
  }
  LogCapture logs;
  h.make_agent(true);
  EXPECT_EQ(folder_names(dir), (std::vector<std::string>{slug + ".json.gz", slug + ".json.gz" + live_tag,
                                                         "notes.txt"}));
  EXPECT_FALSE(path_exists(h.state_file("drives.json" + dead_tag)));
  EXPECT_EQ(logs.count("Removed leftover temporary file "), 2);
  EXPECT_TRUE(logs.contains("Removed local catalog file " + dir + "/gone-a1b2c3.json.gz"));

  // Without a readable drive list nothing looks orphaned.
  h.write_state_file("drives.json", "not json");
  h.make_agent(true);
  EXPECT_TRUE(path_exists(local_catalog_gzip_path(dir, slug)));
}

TEST(RegistryDurability, CloudDeleteThatDidNotHappenIsRepeatedAfterARestart) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string gone = a.add_drive("Gone", h.make_drive_folder("G"), false, std::string("owner-a"))["slug"];
  const std::string kept = a.add_drive("Kept", h.make_drive_folder("K"), false, std::string("owner-a"))["slug"];
  h.cloud->delete_ok = false;  // the cloud is out of reach, or the process dies first
  a.delete_drive(gone);
  ASSERT_TRUE(h.cloud->holds(gone));

  h.make_agent(true);
  h.cloud->upsert_drive(Json{{"slug", gone}});  // a new fake starts empty: the stale copy
  h.cloud->upsert_drive(Json{{"slug", kept}});
  h.agent->scan_all_drives();
  EXPECT_FALSE(h.cloud->holds(gone));
  EXPECT_TRUE(h.cloud->holds(kept));
  EXPECT_EQ(Json::parse(h.read_state_file("pending_cloud_deletes.json")), Json::array());
}

// The follow-up takes names from the cloud only when the cloud's copy is the
// newer one; a newer local change is kept and sent again.
TEST(RenameDurability, NewerLocalChangeWinsOverTheCloudCopy) {
  struct Case {
    const char* what;
    bool cloud_update_fails;
    bool cloud_is_newer;
    const char* expected;
  } cases[] = {
      {"rename whose cloud update failed", true, false, "Renamed"},
      {"cloud rename made after the local one", false, true, "Cloud Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentHarness h;
    CatalogAgent& a = h.make_agent(true);
    const Json created = a.add_drive("Original", h.make_drive_folder("F"), false, std::string("owner-a"));
    const std::string slug = created["slug"];
    h.cloud->upsert_ok = !c.cloud_update_fails;
    a.update_drive_project_name(slug, "Renamed");
    h.cloud->upsert_ok = true;
    const std::string cloud_time =
        c.cloud_is_newer ? "2999-01-01T00:00:00+00:00" : created["updatedAt"].get<std::string>();
    h.cloud->set_drive_answer(
        slug, CloudFetch::found(Json{{"slug", slug},
                                     {"projectName", c.cloud_is_newer ? "Cloud Name" : "Original"},
                                     {"updatedAt", cloud_time},
                                     {"dataVersion", 1},
                                     {"catalogPath", "p"}}));
    const int upserts = h.cloud->calls("upsert_drive");
    a.list_drives();
    EXPECT_EQ(a.get_drive(slug).value()["projectName"], c.expected);
    if (c.cloud_is_newer) {
      EXPECT_EQ(h.cloud->calls("upsert_drive"), upserts);
    } else {
      EXPECT_EQ(h.cloud->calls("upsert_drive"), upserts + 1);
      EXPECT_EQ(h.cloud->upserted().back()["projectName"], "Renamed");
    }
  }
}

TEST(RenameDurability, RenameDuringTheScansCloudReadIsKept) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const Json created = a.add_drive("Original", h.make_drive_folder("F"), false, std::string("owner-a"));
  const std::string slug = created["slug"];
  // The scan reads the cloud copy; the rename lands before it is applied.
  h.cloud->set_drive_answer(slug, CloudFetch::found(Json{{"slug", slug},
                                                         {"projectName", "Original"},
                                                         {"updatedAt", created["updatedAt"]},
                                                         {"dataVersion", 1},
                                                         {"catalogPath", "p"}}));
  bool renamed = false;
  h.cloud->on_fetch_drive = [&](const std::string&) {
    if (!std::exchange(renamed, true)) a.update_drive_project_name(slug, "Renamed");
  };
  a.scan_drive(slug);
  EXPECT_EQ(a.get_drive(slug).value()["projectName"], "Renamed");
  EXPECT_EQ(h.cloud->upserted().back()["projectName"], "Renamed");
}

}  // namespace
}  // namespace lumora
