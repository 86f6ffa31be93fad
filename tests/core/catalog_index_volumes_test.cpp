// The catalog index kept by the agent, fed by real scans of tmpfs volumes
// under /Volumes (private mount namespace), with real SQLite.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/base/fs.h"
#include "agent/catalog/catalog_index.h"
#include "agent/catalog/local_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/core/catalog_indexer.h"
#include "agent/core/catalog_search.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using coretest::AgentHarness;
using testing::VolumeSandbox;

// Upper limit, not a delay: wait_idle gets it as its timeout, and running out of it fails the
// test.
constexpr double kIndexWaitSeconds = 60;

// Tests keep their AgentHarness as a local of the test body, so the agent is destroyed before the
// fixture's sandbox and its volumes go away.
class CatalogIndexVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = VolumeSandbox::unavailable_reason();
    // A skip in SetUp keeps the test body from running, so no test meets the null sandbox left by
    // this early return.
    if (!why.empty()) GTEST_SKIP() << why;
    sandbox = std::make_unique<VolumeSandbox>();
  }

  // A started agent whose index has caught up with the store.
  CatalogAgent& agent(AgentHarness& h) {
    // The indexer is started by hand here. Settling before returning matters on a restart: the
    // index has then taken in whatever the catalog directory already holds, so callers can search
    // at once.
    CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
    a.catalog_indexer().start();
    settle(a);
    return a;
  }
  // Indexing runs behind the scans, so every add, rescan, import or delete needs this call before
  // its effect is checked. ASSERT_TRUE leaves only this function; the calling test carries on
  // after a timeout, with the failure recorded.
  static void settle(CatalogAgent& a) {
    ASSERT_TRUE(a.catalog_indexer().wait_idle(kIndexWaitSeconds)) << "index still busy after "
                                                                  << kIndexWaitSeconds << " s";
  }
  // "slug:/path mounted|unmounted" for each result.
  static std::vector<std::string> search(CatalogAgent& a, const std::string& text,
                                         const OwnerScope& scope = std::nullopt) {
    CatalogSearchRequest request;
    request.text = text;
    std::vector<std::string> out;
    const Json body = search_drive_catalogs(a, request, scope);
    // The results keep the order the search gave them, so comparing whole vectors checks order as
    // well as content.
    for (const Json& r : body["results"]) {
      out.push_back(r["slug"].get<std::string>() + ":" + r["path"].get<std::string>() +
                    (r["isMounted"].get<bool>() ? " mounted" : " unmounted"));
    }
    return out;
  }
  // The tests count on these names and sizes: two files contain "220815", /A003 holds 4096 + 2048
  // = 6144 bytes, and "ÉTÉ" occurs in both a folder name and a file name. Changing a file here
  // changes those expectations.
  std::string shoot_volume() {
    const std::string path = sandbox->mount_volume("Shoot");
    testing::write_test_file(path + "/A003/A003C012_220815_R1AB.mov", 4096);
    testing::write_test_file(path + "/A003/A003C013_220815_R1AB.mov", 2048);
    testing::write_test_file(path + "/Été 2022/ÉTÉ_Plage.mxf", 1024);
    testing::write_test_file(path + "/notes.txt", 10);
    return path;
  }

  std::unique_ptr<VolumeSandbox> sandbox;
};

TEST_F(CatalogIndexVolumes, FindsNamesAcrossCaseAndScriptsOnMountedAndEjectedDrives) {
  AgentHarness h;
  CatalogAgent& a = agent(h);
  const std::string slug = a.add_drive("Feature", shoot_volume())["slug"];
  settle(a);
  EXPECT_EQ(search(a, "c012"), (std::vector<std::string>{slug + ":/A003/A003C012_220815_R1AB.mov mounted"}));
  // Only the file fits: in the folder name "Été 2022" a space follows the accented word, not "_p".
  EXPECT_EQ(search(a, "été_p"), (std::vector<std::string>{slug + ":/Été 2022/ÉTÉ_Plage.mxf mounted"}));
  // Two hits, the folder "Été 2022" and the file inside it.
  EXPECT_EQ(search(a, "ÉTÉ").size(), 2u);

  // No scan follows the eject, so these answers come from what was catalogued while the volume was
  // mounted; only the mounted flag changes.
  sandbox->eject_volume("Shoot");
  EXPECT_EQ(search(a, "C012_2"), (std::vector<std::string>{slug + ":/A003/A003C012_220815_R1AB.mov unmounted"}));
  CatalogTreeRequest tree;
  tree.slug = slug;
  tree.path = "/A003";
  Json folder = browse_drive_catalog(a, tree, std::nullopt);
  EXPECT_EQ(folder["isMounted"], false);
  EXPECT_EQ(folder["sizeBytes"], 6144);
  EXPECT_EQ(folder["fileCount"], 2);
  ASSERT_EQ(folder["children"].size(), 2u);
  EXPECT_EQ(folder["children"][0]["name"], "A003C012_220815_R1AB.mov");
  // A path the catalog doesn't hold is an error, not an empty folder.
  tree.path = "/A004";
  EXPECT_THROW(browse_drive_catalog(a, tree, std::nullopt), CatalogLookupError);
}

TEST_F(CatalogIndexVolumes, ChangedRescanReplacesRowsUnchangedOneLeavesThemAndDeleteDropsThem) {
  AgentHarness h;
  CatalogAgent& a = agent(h);
  const std::string path = shoot_volume();
  const std::string slug = a.add_drive("Feature", path)["slug"];
  settle(a);
  // This handle is kept through the rescans and the delete below, and is expected to show each
  // change.
  auto ix = a.catalog_indexer().index();
  const IndexedCatalog first = ix->catalog(slug).value();

  a.scan_drive(slug);
  settle(a);
  const IndexedCatalog same = ix->catalog(slug).value();
  EXPECT_EQ(same.fingerprint, first.fingerprint);
  // The fingerprint would match even if identical rows had been written again; the unchanged time
  // is what tells that they were left alone.
  EXPECT_EQ(same.indexed_at, first.indexed_at);

  // One file goes and another comes, so the searches below tell replaced rows from rows merely
  // added to the old ones.
  fs::remove(path + "/A003/A003C013_220815_R1AB.mov");
  testing::write_test_file(path + "/B001/B001C004_230101_R2CD.mov", 100);
  a.scan_drive(slug);
  settle(a);
  EXPECT_NE(ix->catalog(slug).value().fingerprint, first.fingerprint);
  EXPECT_TRUE(search(a, "C013").empty());
  EXPECT_EQ(search(a, "b001c004").size(), 1u);

  a.delete_drive(slug);
  settle(a);
  EXPECT_FALSE(ix->catalog(slug));
  EXPECT_TRUE(search(a, "220815").empty());
}

// Started on a full disk, the index worker keeps trying, with waits that
// double, and takes the next catalog write as the moment to try at once.
TEST_F(CatalogIndexVolumes, WorkerStartedOnAFullDiskRetriesAndRecoversOnTheNextWrite) {
  AgentHarness h;
  // This agent's own indexer is not started. It only supplies a stored catalog, which the separate
  // indexer below reads while its database sits on the full volume.
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  const std::string slug = a.add_drive("Feature", shoot_volume())["slug"];
  const std::string state = sandbox->mount_volume("State", 1 << 20);
  testing::fill_volume(state);

  // Guards delays and waiting_for_a_write, which the worker's wait callback and the test thread
  // share. All of these are declared before the indexer, so they outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> delays;
  bool waiting_for_a_write = false;
  CatalogIndexer indexer(state + "/catalog_index.sqlite", h.settings.catalog_dir(),
                         [&](double delay, const std::function<void()>& until_woken) {
                           std::unique_lock<std::mutex> lock(mu);
                           delays.push_back(delay);
                           // The first 11 waits return at once; the 12th blocks until the worker
                           // is woken. Really waiting out the listed delays would take 511 + 900 =
                           // 1411 seconds.
                           if (delays.size() < 12) return;  // as if the time had passed
                           waiting_for_a_write = true;
                           cv.notify_all();
                           // Released before blocking, since the test thread needs the mutex to
                           // see the flag and read the delays.
                           lock.unlock();
                           until_woken();
                         });
  indexer.start();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_for_a_write; }))
        << "the worker did not come to wait for a write";
    // Nine doublings from 1 reach 256; the next would be 512 and is capped at 300.
    EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  }
  EXPECT_FALSE(indexer.index());
  EXPECT_TRUE(indexer.behind(slug));

  // Room has to be made before the wake-up: an attempt on a still full disk would fail and ask for
  // a 13th wait.
  fs::remove(state + "/filler");
  indexer.catalog_changed(slug);  // what a successful catalog write notes
  ASSERT_TRUE(indexer.wait_idle(kIndexWaitSeconds)) << "index still busy after " << kIndexWaitSeconds << " s";
  ASSERT_TRUE(indexer.index());
  EXPECT_TRUE(indexer.index()->catalog(slug).has_value());
  EXPECT_FALSE(indexer.behind(slug));
  indexer.stop();
  std::lock_guard<std::mutex> lock(mu);
  // Still 12, so the woken attempt succeeded without asking for another wait.
  EXPECT_EQ(delays.size(), 12u);
}

TEST_F(CatalogIndexVolumes, IndexLostOrDamagedWhileStoppedIsRebuiltAtStartAndAnswersTheSame) {
  AgentHarness h;
  std::vector<std::string> before;
  std::string slug;
  {
    CatalogAgent& a = agent(h);
    slug = a.add_drive("Feature", shoot_volume())["slug"].get<std::string>();
    settle(a);
    before = search(a, "220815");
    ASSERT_EQ(before.size(), 2u);
  }
  // Stopped first, so the index file is damaged while no agent is using it. The reference to the
  // agent above is dead from here, hence its inner scope.
  h.agent.reset();
  const std::string index_file = catalog_index_path(h.settings.STATE_DIR);
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  // Each case starts from the good index the previous round left behind. "kept" is the control: it
  // shows that rebuilt() is not simply true at every start.
  const std::vector<Case> cases = {
      {"kept", [] {}},
      {"deleted", [&] { fs::remove(index_file); }},
      {"overwritten", [&] { write_file_atomic(index_file, std::string(100000, '\x5a')); }},
      {"truncated", [&] { fs::resize_file(index_file, fs::file_size(index_file) / 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    CatalogAgent& a = agent(h);
    EXPECT_EQ(a.catalog_indexer().index()->rebuilt(), std::string(c.what) != "kept");
    EXPECT_EQ(search(a, "220815"), before);
    h.agent.reset();
  }

  // A catalog removed from the store while the agent was stopped loses its
  // rows at start; a catalog added (here: the same one, imported) gains them.
  {
    CatalogAgent& a = agent(h);
    // Exported while the catalog still exists; the backup is what brings it back after the delete
    // below.
    Json backup = a.export_drive_backup(slug);
    h.agent.reset();
    delete_local_catalog_payload(h.settings.catalog_dir(), slug);
    CatalogAgent& b = agent(h);
    EXPECT_TRUE(search(b, "220815").empty());
    // Only the catalog was deleted, not the drive's registration, so the import lands on an
    // existing drive and has to be allowed to overwrite.
    b.import_drive_backup(backup, /*overwrite_existing=*/true);
    settle(b);
    EXPECT_EQ(search(b, "220815"), before);
  }
}

TEST_F(CatalogIndexVolumes, SearchAndBrowseKeepToTheOwnersDrives) {
  AgentHarness h;
  CatalogAgent& a = agent(h);
  const std::string mine = a.add_drive("Mine", shoot_volume(), false, std::string("owner-a"))["slug"];
  const std::string path = sandbox->mount_volume("Theirs");
  // Both drives hold a name containing "c012", so a search that ignored the owner would return two
  // results.
  testing::write_test_file(path + "/A003C012_theirs.mov", 10);
  const std::string theirs = a.add_drive("Theirs", path, false, std::string("owner-b"))["slug"];
  settle(a);
  EXPECT_EQ(search(a, "c012", std::string("owner-a")),
            (std::vector<std::string>{mine + ":/A003/A003C012_220815_R1AB.mov mounted"}));
  EXPECT_EQ(search(a, "c012", std::string("owner-b")),
            (std::vector<std::string>{theirs + ":/A003C012_theirs.mov mounted"}));
  CatalogSearchRequest request;
  request.text = "c012";
  request.drive = theirs;
  // Naming another owner's drive fails outright instead of giving an empty result, and an unknown
  // drive fails with the same error type even without an owner scope.
  EXPECT_THROW(search_drive_catalogs(a, request, std::string("owner-a")), AgentError);
  request.drive = "no-such-drive";
  EXPECT_THROW(search_drive_catalogs(a, request, std::nullopt), AgentError);
  CatalogTreeRequest tree;
  tree.slug = theirs;
  EXPECT_THROW(browse_drive_catalog(a, tree, std::string("owner-a")), AgentError);
  // The same request works for the real owner, so the refusal above comes from the scope and not
  // from the request.
  EXPECT_EQ(browse_drive_catalog(a, tree, std::string("owner-b"))["childCount"], 1);
}

}  // namespace
}  // namespace lumora
