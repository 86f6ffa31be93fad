// Change records of real scans of a tmpfs volume: the scan's steps as the
// pipeline takes them (catalog staged, previous one kept, catalog in place,
// record made).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/time.h"
#include "agent/catalog/change_history.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/tree.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::VolumeSandbox;

// Scans a mounted volume, alters its files, scans again and checks the record that ChangeHistory
// makes of the difference. The history and the catalog store share the state_ folder, kept in /tmp
// so that scans of the volume never meet it. Each scan() compares against the catalog that the
// scan before it left there, so the order of the calls in the test matters.
class ChangeRecordVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = VolumeSandbox::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    sandbox_ = std::make_unique<VolumeSandbox>();
    state_ = "/tmp/change-record-state-" + std::to_string(::getpid());
    // Process ids are reused. A catalog left by an earlier run would count as the previous one,
    // and the first scan would no longer be a first catalogue.
    fs::remove_all(state_);
    fs::create_directories(state_ + "/catalogs");
  }
  void TearDown() override {
    sandbox_.reset();
    // state_ is still empty when SetUp skipped.
    if (!state_.empty()) fs::remove_all(state_);
  }

  // Returns the record, or nullopt when the new catalog has the same content as the previous one,
  // even though its scan time is newer.
  std::optional<Json> scan(ChangeHistory& history, const std::string& volume) {
    const BuildResult built = build_tree(volume);
    const CatalogDocument doc = make_catalog_document("shoot-1", "Shoot", "Shoot", volume, false, now_iso(),
                                                      "Unknown", DiskUsage{}, built);
    const std::string compressed = compress_catalog_document(doc);
    StagedFile staged = stage_local_catalog_compressed(state_ + "/catalogs", "shoot-1", compressed);
    // Must come before the commit, which replaces the stored catalog this step keeps. make_record
    // runs after it, when both sides are in place.
    history.keep_previous("shoot-1", kChangeKindScan, stored_catalog_fingerprint(compressed), doc.updatedAt);
    commit_local_catalog_payload(state_ + "/catalogs", "shoot-1", staged);
    return history.make_record("shoot-1");
  }

  std::unique_ptr<VolumeSandbox> sandbox_;
  std::string state_;
};

TEST_F(ChangeRecordVolumeTest, RemovedRenamedResizedAndAddedOnARealVolume) {
  const std::string v = sandbox_->mount_volume("Shoot");
  testing::write_test_file(v + "/Card_B/B001.mov", 1000);
  testing::write_test_file(v + "/DAILIES/Day1/A001.mov", 2000);
  testing::write_test_file(v + "/DAILIES/Day1/A002.mov", 3000);
  testing::write_test_file(v + "/Été/été.wav", 500);
  testing::write_test_file(v + "/clip.mov", 10);

  ChangeHistory history(change_history_dir(state_), state_ + "/catalogs");
  std::optional<Json> first = scan(history, v);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["kind"], "firstCatalogue");
  // The folders are the root, Card_B, DAILIES, Day1 and Été; the bytes are 1000 + 2000 + 3000 +
  // 500 + 10 = 6510.
  EXPECT_EQ((*first)["totalsAfter"].dump(), R"({"files":5,"folders":5,"bytes":6510})");
  EXPECT_EQ(scan(history, v), std::nullopt);  // nothing changed

  fs::remove_all(v + "/Card_B");
  // Renames are not tracked: the old path counts as removed and the new one as added, with
  // everything below it. The change of case in clip.mov further down is treated alike.
  fs::rename(v + "/DAILIES/Day1", v + "/DAILIES/Day01");
  fs::resize_file(v + "/DAILIES/Day01/A002.mov", 3500);
  testing::write_test_file(v + "/Été/Ärger.wav", 700);
  fs::rename(v + "/clip.mov", v + "/Clip.mov");
  std::optional<Json> r = scan(history, v);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["kind"], "scan");
  // Bytes count files only: 2000 + 3500 + 700 + 10 = 6210 added and 1000 + 2000 + 3000 + 10 = 6010
  // removed.
  EXPECT_EQ((*r)["added"].dump(), R"({"files":4,"folders":1,"bytes":6210})");
  EXPECT_EQ((*r)["removed"].dump(), R"({"files":4,"folders":2,"bytes":6010})");
  // No file counts as changed, because the resized A002.mov also has a new path. The two folders
  // are DAILIES and Été; the root is not counted.
  EXPECT_EQ((*r)["changed"].dump(), R"({"files":0,"folders":2,"bytes":0})");
  EXPECT_EQ((*r)["totalsBefore"].dump(), R"({"files":5,"folders":5,"bytes":6510})");
  // 6510 + 6210 - 6010 = 6710 bytes, and 5 + 1 - 2 = 4 folders.
  EXPECT_EQ((*r)["totalsAfter"].dump(), R"({"files":5,"folders":4,"bytes":6710})");

  auto lines = [&](std::optional<ChangeKind> kind) {
    std::vector<std::string> out;
    const std::optional<ChangeHistory::EntryPage> page = history.entries("shoot-1", (*r)["id"], 0, 100, kind);
    for (const Json& e : page->entries) {
      // A null size means the entry did not exist on that side, shown as "-".
      auto size = [](const Json& s) { return s.is_null() ? std::string("-") : s.dump(); };
      out.push_back(e["change"].get<std::string>() + " " + e["type"].get<std::string>() + " " +
                    e["path"].get<std::string>() + " " + size(e["sizeBefore"]) + " " + size(e["sizeAfter"]));
    }
    return out;
  };
  // Each folder is followed by its contents, and folders come before files, so /Été precedes
  // /clip.mov.
  EXPECT_EQ(lines(std::nullopt), (std::vector<std::string>{
                                     "removed folder /Card_B 1000 -",
                                     "removed file /Card_B/B001.mov 1000 -",
                                     "changed folder /DAILIES 5000 5500",
                                     "added folder /DAILIES/Day01 - 5500",
                                     "added file /DAILIES/Day01/A001.mov - 2000",
                                     "added file /DAILIES/Day01/A002.mov - 3500",
                                     "removed folder /DAILIES/Day1 5000 -",
                                     "removed file /DAILIES/Day1/A001.mov 2000 -",
                                     "removed file /DAILIES/Day1/A002.mov 3000 -",
                                     "changed folder /Été 500 1200",
                                     "added file /Été/Ärger.wav - 700",
                                     "removed file /clip.mov 10 -",
                                     "added file /Clip.mov - 10",
                                 }));
  EXPECT_EQ(lines(ChangeKind::Removed).size(), 6u);
  // Two records from three scans: the unchanged one left none.
  EXPECT_EQ(history.records("shoot-1", 0, 10).total, 2u);
}

}  // namespace
}  // namespace lumora
