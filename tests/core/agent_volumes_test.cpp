// CatalogAgent on real tmpfs volumes under /Volumes (private mount
// namespace), and the real agent program stopped with SIGTERM.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <string>

#include "agent/catalog/local_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/base/fs.h"
#include "agent/base/own_limits.h"
#include "agent/base/platform/mounts.h"
#include "tests/agent/agent_process.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using coretest::AgentHarness;
using coretest::LogCapture;
using testing::VolumeSandbox;

class AgentVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = VolumeSandbox::unavailable_reason();
    // A skip in SetUp() also keeps the test body from running, so no body ever sees the null
    // sandbox.
    if (!why.empty()) GTEST_SKIP() << why;
    sandbox = std::make_unique<VolumeSandbox>();
  }
  // Held by pointer so that it is built only after the check in SetUp() has passed; it goes away
  // with the fixture at the end of each test.
  std::unique_ptr<VolumeSandbox> sandbox;
};

// Turns an expected AgentError into its text so that a test can compare the exact message. An
// exception of another type is not caught and fails the test, and a call that does not throw gives
// "(no failure)", which then shows up in the comparison.
std::string failure_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AgentError& e) {
    return e.what();
  }
  return "(no failure)";
}

// Lets the unprivileged child of run_unprivileged() use the state directory.
void open_to_unprivileged_child(const AgentHarness& h) {
  // The iterator yields what lies below the state directory but not the directory itself, hence
  // the separate chmod after the loop. Directories get 0777 because creating or replacing a file
  // needs write and search rights on its directory. Files made after this call keep their own
  // modes, so call it when the state is complete.
  for (const auto& e : fs::recursive_directory_iterator(h.tmp.path())) {
    ::chmod(e.path().c_str(), e.is_directory() ? 0777 : 0666);
  }
  ::chmod(h.tmp.path().c_str(), 0777);
}

TEST_F(AgentVolumes, EjectedVolumeIsOfflineAndReportedOnce) {
  AgentHarness h;
  // The cloud is on here so that the upsert_drive calls can be counted.
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  const std::string path = sandbox->mount_volume("Shoot");
  testing::write_test_file(path + "/A001/clip.mov", 4096);
  Json rec = a.add_drive("Shoot", path);
  const std::string slug = rec["slug"];
  ASSERT_EQ(rec["isMounted"], true);
  ASSERT_EQ(rec["lastKnownProjectTotalBytes"], 4096);

  // With the folder left behind, the path still exists and is a directory. A check that asked no
  // more than that would take the drive for mounted.
  sandbox->eject_volume("Shoot", /*leave_folder=*/true);
  ASSERT_TRUE(is_directory(path));  // the folder is left, the volume is gone
  // Taken after add_drive(), so the calls made while adding the drive do not count.
  const int upserts = h.cloud->calls("upsert_drive");
  EXPECT_EQ(a.scan_drive(slug)["status"], "offline");
  EXPECT_EQ(a.scan_drive(slug)["status"], "offline");
  // Two scans, one more upsert: the first reports the change from mounted to offline, the second
  // finds nothing new to report. Both return a status instead of throwing.
  EXPECT_EQ(h.cloud->calls("upsert_drive"), upserts + 1);
  Json listed = a.list_drives().at(0);
  EXPECT_EQ(listed["isOnline"], false);
  EXPECT_EQ(listed["isMounted"], false);
  // The catalog written while the volume was mounted outlives the eject.
  EXPECT_EQ(listed["hasLocalCatalog"], true);
  // A folder under /Volumes that is no volume cannot be added.
  EXPECT_EQ(failure_text([&] { a.add_drive("Stale", path); }),
            "Selected path is not an available directory.");
  // A path below a leftover folder gets the same answer as the folder itself.
  EXPECT_EQ(failure_text([&] { a.add_drive("Stale", sandbox->add_ejected_folder("Old") + "/sub"); }),
            "Selected path is not an available directory.");
}

TEST_F(AgentVolumes, EmptyVolumeWithoutCloudIsCataloguedAndPending) {
  AgentHarness h;
  // No cloud is asked for, so each publish in this test fails with the "unavailable" text checked
  // below.
  CatalogAgent& a = h.make_agent();
  const std::string path = sandbox->mount_volume("Blank");
  // Starts before add_drive() so that the lines logged by the initial scan are captured too.
  LogCapture logs;
  Json rec = a.add_drive("Blank", path);
  const std::string slug = rec["slug"];
  auto catalog = read_local_catalog_payload(h.settings.catalog_dir(), slug);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ((*catalog)["fileCount"], 0);
  // Nothing was written to the volume, so the one folder counted is the root itself.
  EXPECT_EQ((*catalog)["folderCount"], 1);
  EXPECT_EQ((*catalog)["volumeName"], "Blank");
  // This is the capacity of the volume, not the size of its contents, so it is above zero even
  // though fileCount is 0.
  EXPECT_GT((*catalog)["drive"]["totalBytes"].get<long long>(), 0);
  // add_drive() succeeds although the publish failed: the failure is kept in the record as a
  // pending flag and an error text. The direct scan_drive() call below throws for the same
  // failure.
  EXPECT_EQ(rec["cloudPublishPending"], true);
  EXPECT_EQ(rec["lastCloudPublishError"], "remote sync endpoint is unavailable.");
  EXPECT_EQ(failure_text([&] { a.scan_drive(slug, true, std::nullopt, true); }),
            "Catalog publish failed: remote sync endpoint is unavailable.");
  // A volume that really is empty must not be logged as a suspicious scan result.
  EXPECT_FALSE(logs.contains("Drive scan produced an empty tree"));
  EXPECT_EQ(a.list_drives().at(0)["cloudSyncState"], "pending");
}

TEST_F(AgentVolumes, PublishFailureOnAVolumeKeepsCatalogAndCutsTheError) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string path = sandbox->mount_volume("Dailies");
  testing::write_test_file(path + "/DAILIES/day1/a.bin", 1000);
  // Set before add_drive(), so the publish fails both for the initial scan and for the later one.
  h.cloud->publish_ok = false;
  // The text is 600 characters long: 16 for "upload rejected " with its trailing space, plus 584
  // times 'z'. The exception carries all 600, while the drive record keeps the first 500, which is
  // the prefix and 484 of the 'z'.
  const std::string detail = "upload rejected " + std::string(584, 'z');
  h.cloud->set_error(detail);
  Json rec = a.add_drive("Dailies", path);
  const std::string slug = rec["slug"];
  // Added after the initial scan. The later 2000 bytes and two files can therefore come only from
  // the second scan, which shows that its results are saved even though its publish throws.
  testing::write_test_file(path + "/DAILIES/day2/b.bin", 1000);
  EXPECT_EQ(failure_text([&] { a.scan_drive(slug); }), "Catalog publish failed: " + detail);
  Json stored = a.get_drive(slug).value();
  EXPECT_EQ(stored["cloudPublishPending"], true);
  EXPECT_EQ(stored["lastCloudPublishError"], detail.substr(0, 500));
  EXPECT_EQ(stored["lastKnownProjectTotalBytes"], 2000);
  auto catalog = read_local_catalog_payload(h.settings.catalog_dir(), slug);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ((*catalog)["fileCount"], 2);
}

// Folders that really cannot be read stay empty in the catalog, and the scan
// says how many and which: in its answer and in its log line.
TEST_F(AgentVolumes, UnreadableFoldersAreCountedAndNamed) {
  AgentHarness h;
  const std::string path = sandbox->mount_volume("Patchy");
  testing::write_test_file(path + "/a/ok.bin", 10);
  testing::write_test_file(path + "/b/locked/x.bin", 10);
  testing::write_test_file(path + "/c/y.bin", 10);
  {
    CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
    a.add_drive("Patchy", path);
    h.agent.reset();
  }
  ::chmod((path + "/b/locked").c_str(), 0);
  ::chmod((path + "/c").c_str(), 0);
  open_to_unprivileged_child(h);
  const std::string out = testing::run_unprivileged([&] {
    LogCapture logs;
    CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
    const std::string slug = a.list_drives().at(0)["slug"];
    Json result = a.scan_drive(slug);
    const std::string warning = "2 folders could not be read: " + path + "/b/locked, " + path + "/c";
    return result["unreadableFolderCount"].dump() + "\n" + result["unreadableFolders"].dump() + "\n" +
           result["warning"].get<std::string>() + "\n" +
           (logs.contains("; " + warning + ".") ? "logged" : "not logged");
  });
  EXPECT_EQ(out, "2\n[\"" + path + "/b/locked\",\"" + path + "/c\"]\n2 folders could not be read: " + path +
                     "/b/locked, " + path + "/c\nlogged");
}

// A scan that runs out of the agent's own descriptors fails with a text
// that says so, and stores and publishes nothing: the previous catalog and
// record stay as they were.
TEST_F(AgentVolumes, ScanOutOfOpenFilesFailsAndKeepsThePreviousCatalog) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  const std::string path = sandbox->mount_volume("Deep");
  testing::write_test_file(path + "/top.bin", 10);
  testing::write_test_file(path + "/a/b/c/x.bin", 10);
  const std::string slug = a.add_drive("Deep", path)["slug"];
  const std::string catalog = local_catalog_gzip_path(h.settings.catalog_dir(), slug);
  const std::optional<std::string> before = read_file(catalog);
  ASSERT_TRUE(before.has_value());
  const std::string hash = a.get_drive(slug).value()["lastCatalogContentHash"];
  for (rlim_t room : {0, 1, 2}) {
    SCOPED_TRACE(room);
    const std::string out = testing::run_with_open_file_limit(room, true, [&] {
      const int publishes = h.cloud->calls("publish_catalog");
      std::string text = "scanned";
      try {
        a.scan_drive(slug);
      } catch (const ServiceUnavailableError& e) {
        text = e.what();
      }
      return text + (h.cloud->calls("publish_catalog") == publishes ? "" : " and published");
    }, [&] { a.scan_drive(slug); });
    EXPECT_EQ(out.rfind("The scan of " + path + " stopped at " + path, 0), 0u) << out;
    EXPECT_NE(out.find(": Too many open files. This is a limit of the agent, not a fault of the drive; "
                       "nothing was stored and the previous catalog is kept."),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(catalog), before);
  }
  CatalogAgent& again = h.make_agent(/*cloud_enabled=*/true);
  EXPECT_EQ(again.get_drive(slug).value()["lastCatalogContentHash"], hash);
}

// A drive created while the disk holding the catalogs is full is
// registered without a catalog, and the create says so and why.
TEST_F(AgentVolumes, CreateOnAFullDiskSaysTheFirstScanCouldNotBeStored) {
  AgentHarness h;
  VolumeSandbox state(h.settings.STATE_DIR);  // drives.json still fits here
  ASSERT_EQ(state.mount_volume("catalogs", 64 << 10), h.settings.catalog_dir());
  testing::fill_volume(h.settings.catalog_dir());
  const std::string path = sandbox->mount_volume("Shoot");
  testing::write_test_file(path + "/A001/clip.mov", 4096);
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  std::string error;
  const Json rec = a.add_drive("Shoot", path, false, std::nullopt, &error);
  EXPECT_TRUE(rec["lastScanAt"].is_null());
  EXPECT_FALSE(local_catalog_exists(h.settings.catalog_dir(), rec["slug"]));
  EXPECT_EQ(error.rfind("The first scan could not be stored: ", 0), 0u) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_NE(error.find("run Scan now once that is fixed."), std::string::npos) << error;

  // With room again, the next create stores its first scan and says nothing.
  fs::remove(h.settings.catalog_dir() + "/filler");
  a.delete_drive(rec["slug"]);  // one volume is registered once
  std::string none;
  EXPECT_FALSE(a.add_drive("Again", path, false, std::nullopt, &none)["lastScanAt"].is_null());
  EXPECT_EQ(none, "");
}

TEST_F(AgentVolumes, UnreadableRootFailsWithTheAccessMessage) {
  AgentHarness h;
  const std::string path = sandbox->mount_volume("Locked");
  testing::write_test_file(path + "/secret.bin", 10);
  {
    // The drive is added while its root can still be listed, so its record exists before access is
    // taken away. The agent is then destroyed, and the child makes its own from the state on disk.
    CatalogAgent& a = h.make_agent();
    Json rec = a.add_drive("Locked", path);
    h.agent.reset();
  }
  // Searchable but not listable: the volume is there, its contents are not.
  ::chmod(path.c_str(), 0711);
  ::chmod(VolumeSandbox::root().c_str(), 0755);  // /Volumes itself stays searchable
  // Has to follow the reset above, so that the files this first agent wrote are opened up as well.
  open_to_unprivileged_child(h);
  // Root is not held back by permission bits on Linux, so the scan has to run as an ordinary user
  // to meet the error. The child hands its findings back as one string and the comparison is made
  // in the parent.
  const std::string out = testing::run_unprivileged([&] {
    LogCapture logs;
    CatalogAgent& a = h.make_agent();
    // The slug comes from the list because this agent did not add the drive; it read the record
    // from the state directory.
    const std::string slug = a.list_drives().at(0)["slug"];
    std::string message = failure_text([&] { a.scan_drive(slug); });
    return message + "\n" + (logs.contains("Drive root is not readable for " + slug + " at " + path + ".")
                                 ? "logged"
                                 : "not logged");
  });
  EXPECT_EQ(out, "Cannot read drive contents at " + path +
                     ". Grant Lumora Agent access to this drive and retry.\nlogged");
}

TEST_F(AgentVolumes, VolumeRootThatMayNotBeSearchedIsMountedAndAsksForAccess) {
  AgentHarness h;
  const std::string path = sandbox->mount_volume("Sealed");
  testing::write_test_file(path + "/secret.bin", 10);
  ::chmod(path.c_str(), 0);
  // No agent has run yet: here the child adds the drive itself, with the root already closed to
  // it.
  open_to_unprivileged_child(h);
  const std::string out = testing::run_unprivileged([&] {
    LogCapture logs;
    CatalogAgent& a = h.make_agent();
    // add_drive() is expected to return a record even though the initial scan cannot read the
    // root; that failure is only logged. A scan asked for afterwards throws the access message
    // instead.
    Json rec = a.add_drive("Sealed", path);
    const std::string slug = rec["slug"];
    const Json listed = a.list_drives().at(0);
    // dump() turns the flags into the text true or false. Both must be true, because a volume that
    // may not be read is still mounted and must not be mistaken for an offline one.
    return "mounted=" + rec["isMounted"].dump() + " online=" + listed["isOnline"].dump() +
           " initial=" +
           (logs.contains("Initial scan failed for newly created drive " + slug + ".") ? "failed"
                                                                                        : "ok") +
           "\n" + failure_text([&] { a.scan_drive(slug); });
  });
  EXPECT_EQ(out, "mounted=true online=true initial=failed\nCannot read drive contents at " + path +
                     ". Grant Lumora Agent access to this drive and retry.");
}

// A newcomer on Linux: the real agent lists the drive their desktop mounted
// under /media/<user> in the volume picker's list and names the folders it
// looked in; a folder left there after unmounting is not listed. Once with
// the roots configured, once with no setting at all and an empty /Volumes
// folder (the fixture's), which hides nothing. (Taking such a drive is
// tested in the catalog's volume tests; adding one here would need a paired
// agent.)
TEST_F(AgentVolumes, RealAgentListsDrivesUnderLinuxVolumeRoots) {
  if (volumes_folder_lists_volumes()) GTEST_SKIP() << "/Volumes is the system's folder of volumes here";
  const std::string user = user_name();
  ASSERT_FALSE(user.empty());
  const std::string media_dir = "/media/" + user, run_media_dir = "/run/media/" + user;
  struct Case {
    std::map<std::string, std::string> env;
    Json roots;
  } cases[] = {
      {{{"CATALOG_VOLUME_ROOTS", media_dir + "," + run_media_dir}}, Json::array({media_dir, run_media_dir})},
      {{}, Json::array({"/Volumes", media_dir, run_media_dir})},
  };
  VolumeSandbox media("/media");
  const std::string usb = media.mount_volume(user + "/USB STICK");
  fs::create_directories(media_dir + "/Unplugged");
  for (Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "default roots" : "configured roots");
    coretest::TempDir state;
    c.env["CATALOG_AGENT_DATA_DIR"] = state.path();
    c.env["CATALOG_ADMIN_PASSWORD"] = "test-password";
    testing::AgentProcess agent(c.env);
    ASSERT_TRUE(agent.start()) << agent.log();
    httplib::Client client("127.0.0.1", 8787);
    client.set_basic_auth("admin", "test-password");
    client.set_read_timeout(30);
    auto listed = client.Get("/api/mounted-volumes?refresh=true");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200) << listed->body;
    const Json body = Json::parse(listed->body);
    EXPECT_EQ(body["volumes"], Json::array({Json{{"name", "USB STICK"}, {"path", usb}}})) << listed->body;
    EXPECT_EQ(body["volumeRoots"], c.roots);
  }
}

TEST_F(AgentVolumes, SigtermRunsTheShutdownScanAndLogsItsSummary) {
  coretest::TempDir state;
  const std::string on = sandbox->mount_volume("Online");
  testing::write_test_file(on + "/clip.bin", 100);
  const std::string off = sandbox->add_ejected_folder("Offline");
  // The records are written by hand and carry no isMounted field, so the values checked at the end
  // must come from the agent. Those checks go by position: index 0 is the online drive and index 1
  // the offline one.
  Json drives = Json::array({
      Json{{"slug", "online-aaaaaa"}, {"projectName", "Online"}, {"volumePath", on},
           {"volumeName", "Online"}, {"createdAt", "2026-01-02T00:00:00+00:00"}},
      Json{{"slug", "offline-bbbbbb"}, {"projectName", "Offline"}, {"volumePath", off},
           {"volumeName", "Offline"}, {"createdAt", "2026-01-01T00:00:00+00:00"}},
  });
  // Must be written before start(), since the agent takes its drives from this file.
  write_file_atomic(state.path() + "/drives.json", drives.dump(2));
  testing::AgentProcess agent({{"CATALOG_AGENT_DATA_DIR", state.path()},
                               {"CATALOG_ADMIN_PASSWORD", "test-password"},
                               {"SCAN_ON_SHUTDOWN_MAX_SECONDS", "30"}});
  ASSERT_TRUE(agent.start()) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const std::string log = agent.log();
  EXPECT_NE(log.find("Catalog scanner started (interval: 20 minutes)."), std::string::npos) << log;
  // Without a cloud the first scan of the online drive fails its publish;
  // whether that was the scheduled scan or the shutdown scan depends on
  // timing, so completed + errors is what is fixed.
  std::smatch m;
  // One digit per count is enough for two drives. The two counts are captured because they vary
  // with timing, for instance completed=1 errors=1 or completed=2 errors=0, while offline=1 and
  // the 30 second budget are fixed.
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex(R"(Shutdown scan summary: completed=(\d)/2 updated=0 offline=1 errors=(\d) )"
                 R"(timedOut=False budget=30s)")))
      << log;
  EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), 2);
  // The admin password is handed to the agent in its environment and must not turn up in its log.
  EXPECT_EQ(log.find("test-password"), std::string::npos);
  Json saved = Json::parse(read_file(state.path() + "/drives.json").value());
  EXPECT_EQ(saved[1]["isMounted"], false);
  EXPECT_EQ(saved[0]["isMounted"], true);
}

TEST_F(AgentVolumes, SigtermDuringALongScanEndsTheProcessAtOnce) {
  coretest::TempDir state;
  const std::string vol = sandbox->mount_volume("Long");
  testing::write_test_file(vol + "/DAILIES/a.mov", 100);
  // A probe that hangs keeps the scheduled scan busy for the probe's whole
  // time limit (a minute).
  const std::string probe = state.path() + "/hung-ffprobe";
  // The probe script writes its process id here. That tells the test that the scan has reached the
  // probe, and later which process to kill.
  const std::string probe_pid = state.path() + "/probe.pid";
  // exec replaces the shell and keeps its process id, so the recorded number is that of the sleep
  // itself. The temporary stream closes at the end of the statement, which matters because Linux
  // refuses to run a file that is still open for writing.
  std::ofstream(probe) << "#!/bin/sh\necho $$ > '" << probe_pid << "'\nexec sleep 600\n";
  // A file made through ofstream has no execute bit, and the agent could not start the probe
  // without one.
  fs::permissions(probe, fs::perms::owner_all);
  Json drives = Json::array({Json{{"slug", "long-aaaaaa"}, {"projectName", "Long"},
                                  {"volumePath", vol}, {"volumeName", "Long"},
                                  {"createdAt", "2026-01-02T00:00:00+00:00"}}});
  write_file_atomic(state.path() + "/drives.json", drives.dump(2));
  testing::AgentProcess agent({{"CATALOG_AGENT_DATA_DIR", state.path()},
                               {"CATALOG_ADMIN_PASSWORD", "test-password"},
                               {"FFPROBE_PATH", probe}});
  ASSERT_TRUE(agent.start()) << agent.log();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the scan is really inside the probe. A signal sent earlier could find the scanner
  // idle, and the test would then not cover a busy one.
  while (!fs::exists(probe_pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(probe_pid)) << "the scheduled scan never reached the probe\n" << agent.log();
  // The scan would go on for most of a minute; the process ends after the
  // three seconds stop() waits for the scanner thread.
  const int status = agent.stop(SIGTERM, 20);
  const std::string log = agent.log();
  // The sleep would run for ten minutes, so it is killed here in case it outlived the agent. If it
  // is already gone, kill() just returns an error, which is ignored.
  if (auto pid = read_file(probe_pid)) ::kill(std::stoi(*pid), SIGKILL);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Scanner thread did not stop in time; skipping shutdown scan."),
            std::string::npos)
      << log;
  // The shutdown scan is skipped when the scanner is still busy, so its summary must be absent.
  EXPECT_EQ(log.find("Shutdown scan summary"), std::string::npos) << log;
}

}  // namespace
}  // namespace lumora
