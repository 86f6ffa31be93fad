// Change records: the walk over two stored catalogs, and the drive's history.
#include "agent/catalog/catalog_diff.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/catalog/change_history.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/tree.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// A tree written compactly: a folder is [name, [children...]], a file
// [name, size]; children in the order given (the catalog's order, unless a
// case is about disorder). Folder sizes are summed.
Json node_json(const Json& spec) {
  // The second element alone decides the kind: an array makes a folder, anything else is taken as
  // a file's size. An empty folder therefore has to be written ["E", []].
  Json n = Json::object();
  const bool folder = spec[1].is_array();
  n["type"] = folder ? "folder" : "file";
  n["name"] = spec[0];
  if (!folder) {
    n["sizeBytes"] = spec[1];
    return n;
  }
  int64_t size = 0;
  n["children"] = Json::array();
  for (const Json& c : spec[1]) {
    n["children"].push_back(node_json(c));
    // The child comes back with its own sum already in place, so one level of adding is enough.
    // For ["Day1", [["sub", [["y.mov", 4]]], ["x.mov", 3]]], sub returns 4 and Day1 becomes 4 + 3
    // = 7.
    size += n["children"].back()["sizeBytes"].get<int64_t>();
  }
  n["sizeBytes"] = size;
  return n;
}

// Wraps a tree in a document with fixed drive details, so that two documents differ by their tree
// and by the counts passed in.
CatalogDocument document_of(const std::shared_ptr<const CatalogTree>& tree, int64_t files,
                            int64_t folders) {
  BuildResult built{tree, files, folders};
  return make_catalog_document("drive-1", "Demo", "X", "/Volumes/X", false, "2027-01-01T00:00:00+00:00",
                               "Unknown", DiskUsage{}, built);
}

// Gives each test its own directory with a catalogs folder in it, captures the log, and turns
// short JSON specs into stored catalogs that can be compared by slug.
class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests that run at the same time in separate
    // processes out of each other's files.
    dir_ = (fs::temp_directory_path() /
            ("change-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // Process ids are reused, so a directory left by a run that died may have the same name. It is
    // cleared before use.
    fs::remove_all(dir_);
    fs::create_directories(catalogs());
    // The sink captures this fixture, so TearDown has to unset it before the object goes away.
    set_log_sink([this](LogLevel level, const std::string& message) { logs_.push_back({level, message}); });
  }
  void TearDown() override {
    set_log_sink(nullptr);
    fs::remove_all(dir_);
  }
  std::string catalogs() const { return dir_ + "/catalogs"; }

  // Stores a built tree as the catalog of `slug` with the agent's writer.
  void store(const std::string& slug, const Json& children) {
    // Children go in exactly as written, without sorting here, which is what lets a test store a
    // catalog in the wrong order. The document's own counts are fixed at 0 files and 1 folder; the
    // totals the tests expect from a diff come from the walk, not from these.
    const Json root = node_json(Json::array({"X", children}));
    write_local_catalog_payload(catalogs(), slug, document_of(tree_from_json(root), 0, 1));
  }
  // Scans a real folder and stores its catalog as `slug`.
  void scan(const std::string& folder, const std::string& slug) {
    // Here the counts come from the scan itself, unlike in store().
    BuildResult built = build_tree(folder);
    write_local_catalog_payload(catalogs(), slug, document_of(built.tree, built.file_count, built.folder_count));
  }
  OwnedFd open(const std::string& slug) {
    return open_for_reading(local_catalog_gzip_path(catalogs(), slug));
  }

  // The differences as lines "change type path before after".
  std::vector<std::string> diff_lines(const std::string& before, const std::string& after,
                                      CatalogDiff* out = nullptr) {
    // An empty `before` leaves this descriptor unopened, and -1 is passed below to stand for no
    // previous catalog. Both owners are locals of this method, so the descriptors stay open until
    // the walk has returned.
    OwnedFd a = before.empty() ? OwnedFd() : open(before);
    OwnedFd b = open(after);
    std::vector<std::string> lines;
    CatalogDiff d = diff_stored_catalogs(before.empty() ? -1 : a.get(), b.get(), [&](const ChangeEntry& e) {
      // An absent size prints as "-", which keeps it apart from a real size of 0: an empty folder
      // that was added reads "added folder /E - 0".
      auto size = [](const std::optional<int64_t>& s) { return s ? std::to_string(*s) : std::string("-"); };
      lines.push_back(std::string(change_kind_name(e.change)) + " " + std::string(entry_kind_name(e.type)) +
                      " " + e.path + " " + size(e.size_before) + " " + size(e.size_after));
    });
    if (out) *out = d;
    return lines;
  }

  std::string dir_;
  std::vector<std::pair<LogLevel, std::string>> logs_;
};

TEST_F(ChangeTest, DifferencesOfBuiltTrees) {
  // The order of the expected lines matters as much as their content. In the file that became a
  // folder, the added folder /B comes before the removed file /B because folders sort ahead of
  // files. In the non-ASCII case z (U+007A) sorts before á (U+00E1), and that before ä (U+00E4),
  // so Zoë.mov precedes ábc.mov and Äpfel.mov.
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing changed", R"([["A", [["a.mov", 1]]], ["t.txt", 2]])", R"([["A", [["a.mov", 1]]], ["t.txt", 2]])", {}},
      {"renamed folder: removed and added, whole subtrees",
       R"([["Day1", [["sub", [["y.mov", 4]]], ["x.mov", 3]]]])",
       R"([["Day2", [["sub", [["y.mov", 4]]], ["x.mov", 3]]]])",
       {"removed folder /Day1 7 -", "removed folder /Day1/sub 4 -", "removed file /Day1/sub/y.mov 4 -",
        "removed file /Day1/x.mov 3 -", "added folder /Day2 - 7", "added folder /Day2/sub - 4",
        "added file /Day2/sub/y.mov - 4", "added file /Day2/x.mov - 3"}},
      {"non-ASCII names in lower-cased code point order, case-only rename",
       R"([["clip.mov", 1], ["Zoë.mov", 2], ["ábc.mov", 3]])",
       R"([["Clip.mov", 1], ["Zoë.mov", 2], ["ábc.mov", 5], ["Äpfel.mov", 4]])",
       {"removed file /clip.mov 1 -", "added file /Clip.mov - 1", "changed file /ábc.mov 3 5",
        "added file /Äpfel.mov - 4"}},
      {"siblings equal in lower case, listed in another order",
       R"([["Day1", [["a.mov", 1]]], ["DAY1", [["b.mov", 2]]]])",
       R"([["DAY1", [["b.mov", 3]]], ["day1", [["c.mov", 1]]]])",
       {"removed folder /Day1 1 -", "removed file /Day1/a.mov 1 -", "changed folder /DAY1 2 3",
        "changed file /DAY1/b.mov 2 3", "added folder /day1 - 1", "added file /day1/c.mov - 1"}},
      {"a file that became a folder", R"([["B", 5]])", R"([["B", [["B", 5]]]])",
       {"added folder /B - 5", "added file /B/B - 5", "removed file /B 5 -"}},
      {"a deep change and an empty folder added",
       R"([["A", [["B", [["C", [["z.exr", 9]]]]]]], ["top", 1]])",
       R"([["A", [["B", [["C", [["z.exr", 8]]]]]]], ["E", []], ["top", 1]])",
       {"changed folder /A 9 8", "changed folder /A/B 9 8", "changed folder /A/B/C 9 8",
        "changed file /A/B/C/z.exr 9 8", "added folder /E - 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both slugs are written again for each case, so no case sees the catalogs of the one before.
    store("before", Json::parse(c.before));
    store("after", Json::parse(c.after));
    EXPECT_EQ(diff_lines("before", "after"), c.expected);
  }
}

TEST_F(ChangeTest, CountsAndTotalsOfARealTree) {
  // The scanned folder lies beside the catalogs folder, not above it, so the stored catalogs do
  // not turn up in the scan.
  const std::string drive = dir_ + "/drive";
  auto file = [&](const std::string& path, size_t size) {
    fs::create_directories(fs::path(drive + "/" + path).parent_path());
    // Opening the stream truncates an existing file, so a second call with the same path replaces
    // the content: A/a.mov goes from 10 to 15 bytes further down.
    std::ofstream(drive + "/" + path, std::ios::binary) << std::string(size, 'x');
  };
  // Before: 4 files of 10 + 20 + 5 + 1 = 36 bytes, in the root, A and B.
  file("A/a.mov", 10);
  file("A/b.mov", 20);
  file("B/c.mov", 5);
  file("top.txt", 1);
  scan(drive, "before");
  // After: A/a.mov with 15, C/d.mov with 7 and top.txt with 1 make 3 files and 23 bytes, in the
  // root, A, C and the empty E. top.txt stays as it was and so must not appear among the
  // differences.
  file("A/a.mov", 15);
  fs::remove(drive + "/A/b.mov");
  fs::remove_all(drive + "/B");
  file("C/d.mov", 7);
  fs::create_directories(drive + "/E");
  scan(drive, "after");

  CatalogDiff d;
  EXPECT_EQ(diff_lines("before", "after", &d),
            (std::vector<std::string>{"changed folder /A 30 15", "changed file /A/a.mov 10 15",
                                      "removed file /A/b.mov 20 -", "removed folder /B 5 -",
                                      "removed file /B/c.mov 5 -", "added folder /C - 7",
                                      "added file /C/d.mov - 7", "added folder /E - 0"}));
  EXPECT_EQ(d.added, (ChangeCounts{1, 2, 7}));
  // Folder B adds to the folder count but not to the bytes: 20 for b.mov and 5 for c.mov make 25,
  // and B's own size of 5 is not added again.
  EXPECT_EQ(d.removed, (ChangeCounts{2, 1, 25}));
  // The 5 bytes are a.mov's growth from 10 to 15. Folder A shrank from 30 to 15, but a folder's
  // difference stays out of the sum.
  EXPECT_EQ(d.changed, (ChangeCounts{1, 1, 5}));
  EXPECT_EQ(d.before, (CatalogTotals{4, 3, 36}));
  EXPECT_EQ(d.after, (CatalogTotals{3, 4, 23}));

  // No previous catalog: everything is added.
  CatalogDiff first;
  // Folders A, C and E and files a.mov, d.mov and top.txt make six. The root is no entry, which is
  // why 3 folders are added while the totals count 4.
  EXPECT_EQ(diff_lines("", "after", &first).size(), 6u);
  EXPECT_EQ(first.added, (ChangeCounts{3, 3, 23}));
  EXPECT_EQ(first.after, d.after);
}

// Catalogs of many read-ahead batches and text chunks, compared while
// both are still being read.
TEST_F(ChangeTest, LargeCatalogs) {
  // Builds 100 folders of 300 files. The changed version leaves out F050 and makes each file whose
  // number ends in 007 one byte larger.
  auto tree = [](bool changed) {
    Json folders = Json::array();
    for (int f = 0; f < 100; ++f) {
      if (changed && f == 50) continue;
      Json files = Json::array();
      for (int j = 0; j < 300; ++j) {
        // A file's number runs on across the folders and is also its size, so the expected sums
        // below are plain arithmetic series.
        const int i = f * 300 + j;
        char name[32];
        // Zero padding makes the order by name the same as the order by number, as the walk needs
        // sorted siblings.
        std::snprintf(name, sizeof name, "clip_%05d.mov", i);
        files.push_back(Json::array({name, i + (changed && i % 1000 == 7 ? 1 : 0)}));
      }
      char name[8];
      std::snprintf(name, sizeof name, "F%03d", f);
      folders.push_back(Json::array({name, files}));
    }
    return folders;
  };
  store("before", tree(false));
  store("after", tree(true));
  CatalogDiff d;
  const std::vector<std::string> lines = diff_lines("before", "after", &d);
  // Thirty numbers below 30000 end in 007, but 15007 lies in the dropped F050 (15000 to 15299),
  // which leaves 29. They are 1000 apart and a folder spans 300, so each falls in a folder of its
  // own: 29 files, 29 folders, and one byte more per file.
  EXPECT_EQ(d.changed, (ChangeCounts{29, 29, 29}));
  // F050 holds sizes 15000 to 15299, so the bytes are 300 * 15000 plus the sum of 0 to 299,
  // 4544850 in all.
  EXPECT_EQ(d.removed, (ChangeCounts{300, 1, 300 * 15000 + 300 * 299 / 2}));
  EXPECT_EQ(d.added, ChangeCounts{});
  EXPECT_EQ(d.before, (CatalogTotals{30000, 101, 29999LL * 30000 / 2}));
  // Each changed file brings its folder's line with it, 29 * 2, and the removed folder gives one
  // line for itself and 300 for its files.
  ASSERT_EQ(lines.size(), 29u * 2 + 301);
  // The sizes 0 to 299 add up to 44850, and clip_00007.mov grows by one byte.
  EXPECT_EQ(lines[0], "changed folder /F000 44850 44851");
  EXPECT_EQ(lines[1], "changed file /F000/clip_00007.mov 7 8");
  // File 29007 is in folder 29007 / 300 = 96. The last three folders are equal on both sides and
  // add no lines.
  EXPECT_EQ(lines.back(), "changed file /F096/clip_29007.mov 29007 29008");
}

TEST_F(ChangeTest, UnreadableOrDisorderedCatalogsFail) {
  store("good", Json::parse(R"([["a", 1]])"));
  store("disordered", Json::parse(R"([["b", 1], ["a", 1]])"));
  // Each group is in order by itself here; what breaks the catalog order is a file ahead of a
  // folder.
  store("files-before-folders", Json::parse(R"([["f", 1], ["D", []]])"));
  const std::string bytes = *read_file(local_catalog_gzip_path(catalogs(), "good"));
  // A gzip stream ends in an 8-byte trailer of checksum and length. Cutting 9 bytes takes that and
  // the last byte of the compressed data too.
  write_file_atomic(local_catalog_gzip_path(catalogs(), "truncated"), bytes.substr(0, bytes.size() - 9));
  write_file_atomic(local_catalog_gzip_path(catalogs(), "not-gzip"), "{\"tree\":{}}");
  // This one inflates without error, so the failure has to come from the JSON ending in the middle
  // of an object.
  write_file_atomic(local_catalog_gzip_path(catalogs(), "not-json"), gzip_compress("{\"tree\":{\"name\""));
  // A folder stating its size after its children cannot be compared in one pass.
  write_file_atomic(local_catalog_gzip_path(catalogs(), "size-late"),
                    gzip_compress(R"({"tree":{"type":"folder","name":"X","children":[],"sizeBytes":0}})"));
  for (const char* slug : {"disordered", "files-before-folders", "truncated", "not-gzip", "not-json", "size-late"}) {
    SCOPED_TRACE(slug);
    // Each bad catalog is tried on both sides, since an error in the previous catalog must stop
    // the walk just as one in the new catalog does.
    EXPECT_THROW(diff_lines("good", slug), CatalogDiffError);
    EXPECT_THROW(diff_lines(slug, "good"), CatalogDiffError);
  }
  // The flag is set before the call starts, so the outcome does not depend on how fast the walk
  // runs.
  std::atomic<bool> cancel{true};
  store("big", [] {
    Json c = Json::array();
    // Counting from 100000 gives all names the same number of digits, which keeps them in catalog
    // order.
    for (int i = 0; i < 10000; ++i) c.push_back(Json::array({"f" + std::to_string(100000 + i), 1}));
    return c;
  }());
  OwnedFd a = open("good"), b = open("big");
  EXPECT_THROW(diff_stored_catalogs(a.get(), b.get(), [](const ChangeEntry&) {}, &cancel), CatalogDiffCancelled);
}


// Adds a change history next to the catalogs and plays the steps of a scan one by one, so that a
// test can stop between them.
class HistoryTest : public ChangeTest {
 protected:
  std::string changes() const { return dir_ + "/changes"; }
  // The drive is fixed: the scan helpers below use "drive-1" both as the catalog's slug and as the
  // history's folder name.
  std::string drive_file(const std::string& name) const { return changes() + "/drive-1/" + name; }

  // One scan of `slug` as the scan pipeline does it, up to the catalog being
  // in place: the record is not made yet.
  void scan_without_record(ChangeHistory& h, const Json& children, std::string_view kind = kChangeKindScan) {
    const Json root = node_json(Json::array({"X", children}));
    const CatalogDocument doc = document_of(tree_from_json(root), 0, 1);
    const std::string compressed = compress_catalog_document(doc);
    // The order of the next three steps matters. The new bytes are staged first without touching
    // the catalog in place, keep_previous() then runs while the old catalog is still there, and
    // the commit comes last. Committing earlier would replace the old catalog before it was kept.
    // The fingerprint is taken from the same compressed bytes that are committed.
    StagedFile staged = stage_local_catalog_compressed(catalogs(), "drive-1", compressed);
    // The day is a single digit from 1 to 9, so the date stays valid however many scans a test
    // makes. The first scan gets 02, the eighth 09 and the ninth 01 again, so the times do not
    // rise steadily.
    h.keep_previous("drive-1", kind, stored_catalog_fingerprint(compressed), "2027-01-0" + std::to_string(++scans_ % 9 + 1) + "T00:00:00+00:00");
    commit_local_catalog_payload(catalogs(), "drive-1", staged);
  }
  std::optional<Json> scan_with_record(ChangeHistory& h, const Json& children) {
    // Returns nullopt when the scan changed nothing, since make_record() then makes no record.
    scan_without_record(h, children);
    return h.make_record("drive-1");
  }
  static std::vector<std::string> paths(const ChangeHistory::EntryPage& page) {
    std::vector<std::string> out;
    for (const Json& e : page.entries) out.push_back(e["change"].get<std::string>() + " " + e["path"].get<std::string>());
    return out;
  }
  size_t entries_files() const {
    // The drive's folder must exist already, as iterating over a missing directory throws.
    size_t n = 0;
    for (const auto& f : fs::directory_iterator(changes() + "/drive-1"))
      n += f.path().string().ends_with(".entries.gz");
    return n;
  }
  int scans_ = 0;
};

TEST_F(HistoryTest, RecordsOfScansNewestFirstWithPagedEntries) {
  ChangeHistory h(changes(), catalogs());
  std::optional<Json> first = scan_with_record(h, Json::parse(R"([["A", [["a.mov", 10], ["b.mov", 20]]], ["t", 1]])"));
  ASSERT_TRUE(first);
  // The scan was announced with the kind for an ordinary scan; with no catalog in place before it,
  // the record says firstCatalogue instead.
  EXPECT_EQ((*first)["kind"], "firstCatalogue");
  EXPECT_EQ((*first)["added"].dump(), R"({"files":3,"folders":1,"bytes":31})");
  // With no previous catalog even the root is not counted, so folders is 0 here, while the totals
  // after count the root and A.
  EXPECT_EQ((*first)["totalsBefore"].dump(), R"({"files":0,"folders":0,"bytes":0})");
  EXPECT_EQ((*first)["totalsAfter"].dump(), R"({"files":3,"folders":2,"bytes":31})");
  EXPECT_EQ(h.entries("drive-1", (*first)["id"], 0, 50)->total, 0);  // the catalog lists them

  // Nothing changed: no record, nothing kept.
  EXPECT_EQ(scan_with_record(h, Json::parse(R"([["A", [["a.mov", 10], ["b.mov", 20]]], ["t", 1]])")), std::nullopt);
  EXPECT_FALSE(fs::exists(drive_file("previous.json.gz")));
  EXPECT_FALSE(fs::exists(drive_file("pending.json")));

  // Against the catalog before: a.mov grows from 10 to 12, b.mov (20) and t (1) go, c.mov (5) and
  // Neu with ü.wav (3) come. That gives 8 bytes added, 21 removed and 2 changed, and 12 + 5 + 3 =
  // 20 in all.
  std::optional<Json> second =
      scan_with_record(h, Json::parse(R"([["A", [["a.mov", 12], ["c.mov", 5]]], ["Neu", [["ü.wav", 3]]]])"));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["kind"], "scan");
  EXPECT_EQ((*second)["added"].dump(), R"({"files":2,"folders":1,"bytes":8})");
  EXPECT_EQ((*second)["removed"].dump(), R"({"files":2,"folders":0,"bytes":21})");
  EXPECT_EQ((*second)["changed"].dump(), R"({"files":1,"folders":1,"bytes":2})");
  EXPECT_EQ((*second)["totalsAfter"].dump(), R"({"files":3,"folders":3,"bytes":20})");
  EXPECT_FALSE(fs::exists(drive_file("previous.json.gz")));

  ChangeHistory::RecordPage page = h.records("drive-1", 0, 10);
  // Three scans but two records, as the scan without changes left none.
  ASSERT_EQ(page.total, 2u);
  EXPECT_EQ(page.records[0]["id"], (*second)["id"]);
  EXPECT_EQ(page.records[1]["id"], (*first)["id"]);
  EXPECT_EQ(h.records("drive-1", 1, 10).records.at(0)["id"], (*first)["id"]);

  const std::string id = (*second)["id"];
  auto all = h.entries("drive-1", id, 0, 50);
  EXPECT_EQ(all->total, 7);
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"changed /A", "changed /A/a.mov", "removed /A/b.mov",
                                                   "added /A/c.mov", "added /Neu", "added /Neu/ü.wav",
                                                   "removed /t"}));
  // A size that does not apply is written as null; the key is still there.
  EXPECT_EQ(all->entries[2].dump(), R"({"path":"/A/b.mov","change":"removed","type":"file","sizeBefore":20,"sizeAfter":null})");
  EXPECT_EQ(paths(*h.entries("drive-1", id, 2, 2)), (std::vector<std::string>{"removed /A/b.mov", "added /A/c.mov"}));
  // The filter applies before the paging. Three entries are added, c.mov, Neu and ü.wav; offset 1
  // skips c.mov, and the total still counts all three.
  auto added = h.entries("drive-1", id, 1, 5, ChangeKind::Added);
  EXPECT_EQ(added->total, 3);
  EXPECT_EQ(paths(*added), (std::vector<std::string>{"added /Neu", "added /Neu/ü.wav"}));
  // An offset past the end gives an empty page, not nullopt. Nullopt stands for a record that is
  // not there, as with the two ids below.
  EXPECT_EQ(h.entries("drive-1", id, 9, 5, ChangeKind::Removed)->entries.size(), 0u);
  EXPECT_EQ(h.entries("drive-1", "0123456789abcdef", 0, 5), std::nullopt);
  EXPECT_EQ(h.entries("drive-1", "../history", 0, 5), std::nullopt);
}

TEST_F(HistoryTest, ImportsAndConversionsAreRecordedAsSuch) {
  ChangeHistory h(changes(), catalogs());
  scan_without_record(h, Json::parse(R"([["a", 1]])"), kChangeKindImport);
  std::optional<Json> imported = h.make_record("drive-1");
  ASSERT_TRUE(imported);
  // Unlike a scan, an import keeps its own kind even when there was no catalog before it.
  EXPECT_EQ((*imported)["kind"], "import");
  EXPECT_EQ((*imported)["added"].dump(), R"({"files":1,"folders":0,"bytes":1})");
  EXPECT_EQ(h.entries("drive-1", (*imported)["id"], 0, 10)->total, 0);  // nothing to compare with

  scan_without_record(h, Json::parse(R"([["a", 2]])"), kChangeKindLegacyConversion);
  std::optional<Json> converted = h.make_record("drive-1");
  ASSERT_TRUE(converted);
  EXPECT_EQ((*converted)["kind"], "legacyConversion");
  EXPECT_EQ(paths(*h.entries("drive-1", (*converted)["id"], 0, 10)), (std::vector<std::string>{"changed /a"}));

  // Callers may not pass firstCatalogue, which the history sets by itself, nor a kind it does not
  // know.
  for (std::string_view kind : {kChangeKindFirstCatalogue, std::string_view("rescan")}) {
    EXPECT_THROW(h.keep_previous("drive-1", kind, "f", "t"), std::invalid_argument);
  }
  EXPECT_THROW(h.keep_previous("../drive-1", kChangeKindScan, "f", "t"), std::invalid_argument);
  // The refused calls must leave no marker behind, or a later recover() would take them for an
  // interrupted scan.
  EXPECT_FALSE(fs::exists(drive_file("pending.json")));
}

TEST_F(HistoryTest, KeepsTheLastRecordsOnly) {
  ChangeHistory h(changes(), catalogs());
  std::vector<std::string> ids;
  for (size_t i = 0; i < kDefaultChangeHistoryRecords + 5; ++i) {
    // The size differs in each round, because a scan without changes would make no record.
    std::optional<Json> r = scan_with_record(h, Json::array({Json::array({"clip.mov", i + 1})}));
    ASSERT_TRUE(r);
    ids.push_back((*r)["id"]);
  }
  ChangeHistory::RecordPage page = h.records("drive-1", 0, 1000);
  ASSERT_EQ(page.total, kDefaultChangeHistoryRecords);
  EXPECT_EQ(page.records.front()["id"], ids.back());
  // Five records more than the limit were made, so ids[0] to ids[4] are dropped and ids[5] is the
  // oldest one left.
  EXPECT_EQ(page.records.back()["id"], ids[5]);
  EXPECT_EQ(entries_files(), kDefaultChangeHistoryRecords);  // those of dropped records are gone
  EXPECT_EQ(h.record("drive-1", ids[4]), std::nullopt);

  // Opening the same history with a lower limit takes effect with the next record, which cuts the
  // list to 3 in one go, entries files included.
  ChangeHistory small(changes(), catalogs(), 3);
  ASSERT_TRUE(scan_with_record(small, Json::array({Json::array({"clip.mov", 1000})})));
  EXPECT_EQ(small.records("drive-1", 0, 1000).total, 3u);
  EXPECT_EQ(entries_files(), 3u);
}

TEST_F(HistoryTest, RecoveryAfterAKillBetweenCatalogAndRecord) {
  const Json v1 = Json::parse(R"([["A", [["a.mov", 1]]]])");
  const Json v2 = Json::parse(R"([["A", [["a.mov", 2]]], ["B", []]])");
  const Json v3 = Json::parse(R"([["C", []]])");

  // A real kill: the child stores the new catalog and dies before the record.
  {
    ChangeHistory h(changes(), catalogs());
    ASSERT_TRUE(scan_with_record(h, v1));
    // The child works on its own copy of `h` but on the same files, so what it wrote before dying
    // is what the parent finds.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      scan_without_record(h, v2);
      ::raise(SIGKILL);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells the kill from a normal end: had the child got as far as _exit(0), this would be false.
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  ASSERT_TRUE(fs::exists(drive_file("pending.json")));
  ChangeHistory after(changes(), catalogs());
  std::vector<Json> made = after.recover();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["kind"], "scan");
  EXPECT_FALSE(made[0].contains("missing"));
  // From v1 to v2 the empty folder B is added, and a.mov grows from 1 to 2, which changes A as
  // well.
  EXPECT_EQ(made[0]["added"].dump(), R"({"files":0,"folders":1,"bytes":0})");
  EXPECT_EQ(made[0]["changed"].dump(), R"({"files":1,"folders":1,"bytes":1})");
  EXPECT_EQ(after.records("drive-1", 0, 10).total, 2u);
  EXPECT_FALSE(fs::exists(drive_file("pending.json")));
  EXPECT_FALSE(fs::exists(drive_file("previous.json.gz")));
  // Recovery clears what it acted on, so running it a second time makes no second record.
  EXPECT_TRUE(after.recover().empty());

  struct Case {
    const char* name;
    // Leaves the files as a kill at that point would; the history object it is given is destroyed
    // before recovery starts.
    std::function<void(ChangeHistory&)> interrupted;
    bool record;   // a record is made
    bool missing;  // ... and marked missing
  } cases[] = {
      {"killed before the catalog went in place",
       [&](ChangeHistory& h) {
         const CatalogDocument doc = document_of(tree_from_json(node_json(Json::array({"X", v3}))), 0, 1);
         // The marker names a catalog that is never committed. The old catalog is still in place,
         // so nothing changed and no record is due.
         h.keep_previous("drive-1", kChangeKindScan, stored_catalog_fingerprint(compress_catalog_document(doc)), "t");
       },
       false, false},
      {"another catalog went in place meanwhile",
       [&](ChangeHistory& h) {
         scan_without_record(h, v3);
         // The catalog in place is now neither the kept one nor the one the marker names, so the
         // differences of that scan cannot be worked out. The record is still made, marked
         // missing.
         store("drive-1", Json::parse(R"([["D", []]])"));
       },
       true, true},
      {"the kept previous catalog was lost",
       [&](ChangeHistory& h) {
         scan_without_record(h, v3);
         fs::remove(drive_file("previous.json.gz"));
       },
       true, true},
      {"the marker is damaged",
       [&](ChangeHistory& h) {
         scan_without_record(h, v3);
         std::ofstream(drive_file("pending.json")) << "{\"id\":";
       },
       true, true},
      {"killed after the marker was dropped, before the kept catalog was",
       [&](ChangeHistory& h) {
         scan_without_record(h, v3);
         ASSERT_TRUE(h.make_record("drive-1"));
         // Without a marker the kept catalog means nothing, so its content does not matter:
         // recovery deletes it and makes no record.
         write_file_atomic(drive_file("previous.json.gz"), "left over");
       },
       false, false},
      {"killed after the record, before the marker was dropped",
       [&](ChangeHistory& h) {
         scan_without_record(h, v3);
         // Marker and kept catalog are saved and put back after the record is made, which gives
         // the state just before the cleanup. Recovery must not record the same scan twice.
         const std::string marker = *read_file(drive_file("pending.json"));
         const std::string kept = *read_file(drive_file("previous.json.gz"));
         ASSERT_TRUE(h.make_record("drive-1"));
         write_file_atomic(drive_file("pending.json"), marker);
         write_file_atomic(drive_file("previous.json.gz"), kept);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ChangeHistory h(changes(), catalogs());
      c.interrupted(h);
    }
    // Counted after the interruption, so a record the case made itself is already included and
    // only what recovery adds shows up below.
    const size_t before = after.records("drive-1", 0, 1000).total;
    ChangeHistory restarted(changes(), catalogs());
    std::vector<Json> r = restarted.recover();
    ASSERT_EQ(r.size(), c.record ? 1u : 0u);
    if (c.record) {
      // A record without the "missing" key counts as not missing.
      EXPECT_EQ(r[0].value("missing", false), c.missing);
    }
    EXPECT_EQ(after.records("drive-1", 0, 1000).total, before + (c.record ? 1 : 0));
    EXPECT_FALSE(fs::exists(drive_file("pending.json")));
    EXPECT_FALSE(fs::exists(drive_file("previous.json.gz")));
    // The next scan compares with the catalog in place, whatever happened.
    store("drive-1", v1);
  }
}

TEST_F(HistoryTest, ALostOrDamagedHistoryLosesNothingElse) {
  ChangeHistory h(changes(), catalogs());
  ASSERT_TRUE(scan_with_record(h, Json::parse(R"([["a", 1]])")));
  std::optional<Json> r = scan_with_record(h, Json::parse(R"([["a", 2], ["b", 1]])"));
  ASSERT_TRUE(r);
  const std::string catalog = *read_file(local_catalog_gzip_path(catalogs(), "drive-1"));

  // Damaged entries: that record's entries are unavailable, the rest reads.
  write_file_atomic(drive_file(std::string((*r)["id"]) + ".entries.gz"), "not gzip");
  // The record itself is kept in history.json, apart from its entries, so the list below still has
  // both records.
  EXPECT_THROW(h.entries("drive-1", (*r)["id"], 0, 10), std::runtime_error);
  EXPECT_EQ(h.records("drive-1", 0, 10).total, 2u);

  // Damaged history: logged, starts afresh with the next record.
  std::ofstream(drive_file("history.json")) << "{\"records\":[{";
  // A history that does not parse reads as empty and does not throw; the log message is the sign
  // that something was lost.
  EXPECT_EQ(h.records("drive-1", 0, 10).total, 0u);
  EXPECT_GE(logs_.size(), 1u);
  std::optional<Json> next = scan_with_record(h, Json::parse(R"([["a", 3], ["b", 1]])"));
  ASSERT_TRUE(next);
  EXPECT_EQ(h.records("drive-1", 0, 10).total, 1u);
  // One entry, for a going from 2 to 3. The comparison uses the catalog in place, so losing the
  // history does not turn this scan into a first catalogue.
  EXPECT_EQ(h.entries("drive-1", (*next)["id"], 0, 10)->total, 1);
  // The entries file of the lost record, which nothing refers to any more, is gone as well.
  EXPECT_EQ(entries_files(), 1u);
  EXPECT_NE(*read_file(local_catalog_gzip_path(catalogs(), "drive-1")), catalog);  // the new one, unharmed

  // The whole history lost.
  fs::remove_all(changes());
  // A drive without a history folder reads as having no records, and the next record creates the
  // folder again.
  EXPECT_EQ(h.records("drive-1", 0, 10).total, 0u);
  EXPECT_TRUE(scan_with_record(h, Json::parse(R"([["a", 4], ["b", 1]])")));
  EXPECT_EQ(h.records("drive-1", 0, 10).total, 1u);
  h.remove_drive("drive-1");
  // Removing a drive here takes its history only; the stored catalog must survive it.
  EXPECT_FALSE(fs::exists(changes() + "/drive-1"));
  EXPECT_TRUE(fs::exists(local_catalog_gzip_path(catalogs(), "drive-1")));
}

}  // namespace
}  // namespace lumora
