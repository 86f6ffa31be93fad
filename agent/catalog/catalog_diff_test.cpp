// Change records: the walk over two stored catalogs, and the drive's history.
#include "agent/catalog/catalog_diff.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/base/fs.h"
#include "agent/base/log.h"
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
    size += n["children"].back()["sizeBytes"].get<int64_t>();
  }
  n["sizeBytes"] = size;
  return n;
}

CatalogDocument document_of(const std::shared_ptr<const CatalogTree>& tree, int64_t files,
                            int64_t folders) {
  BuildResult built{tree, files, folders};
  return make_catalog_document("drive-1", "Demo", "X", "/Volumes/X", false, "2027-01-01T00:00:00+00:00",
                               "Unknown", DiskUsage{}, built);
}

class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() /
            ("change-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(catalogs());
    set_log_sink([this](LogLevel level, const std::string& message) { logs_.push_back({level, message}); });
  }
  void TearDown() override {
    set_log_sink(nullptr);
    fs::remove_all(dir_);
  }
  std::string catalogs() const { return dir_ + "/catalogs"; }

  // Stores a built tree as the catalog of `slug` with the agent's writer.
  void store(const std::string& slug, const Json& children) {
    const Json root = node_json(Json::array({"X", children}));
    write_local_catalog_payload(catalogs(), slug, document_of(tree_from_json(root), 0, 1));
  }
  // Scans a real folder and stores its catalog as `slug`.
  void scan(const std::string& folder, const std::string& slug) {
    BuildResult built = build_tree(folder);
    write_local_catalog_payload(catalogs(), slug, document_of(built.tree, built.file_count, built.folder_count));
  }
  OwnedFd open(const std::string& slug) {
    return open_for_reading(local_catalog_gzip_path(catalogs(), slug));
  }

  // The differences as lines "change type path before after".
  std::vector<std::string> diff_lines(const std::string& before, const std::string& after,
                                      CatalogDiff* out = nullptr) {
    OwnedFd a = before.empty() ? OwnedFd() : open(before);
    OwnedFd b = open(after);
    std::vector<std::string> lines;
    CatalogDiff d = diff_stored_catalogs(before.empty() ? -1 : a.get(), b.get(), [&](const ChangeEntry& e) {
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
    store("before", Json::parse(c.before));
    store("after", Json::parse(c.after));
    EXPECT_EQ(diff_lines("before", "after"), c.expected);
  }
}

TEST_F(ChangeTest, CountsAndTotalsOfARealTree) {
  const std::string drive = dir_ + "/drive";
  auto file = [&](const std::string& path, size_t size) {
    fs::create_directories(fs::path(drive + "/" + path).parent_path());
    std::ofstream(drive + "/" + path, std::ios::binary) << std::string(size, 'x');
  };
  file("A/a.mov", 10);
  file("A/b.mov", 20);
  file("B/c.mov", 5);
  file("top.txt", 1);
  scan(drive, "before");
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
  EXPECT_EQ(d.removed, (ChangeCounts{2, 1, 25}));
  EXPECT_EQ(d.changed, (ChangeCounts{1, 1, 5}));
  EXPECT_EQ(d.before, (CatalogTotals{4, 3, 36}));
  EXPECT_EQ(d.after, (CatalogTotals{3, 4, 23}));

  // No previous catalog: everything is added.
  CatalogDiff first;
  EXPECT_EQ(diff_lines("", "after", &first).size(), 6u);
  EXPECT_EQ(first.added, (ChangeCounts{3, 3, 23}));
  EXPECT_EQ(first.after, d.after);
}

TEST_F(ChangeTest, UnreadableOrDisorderedCatalogsFail) {
  store("good", Json::parse(R"([["a", 1]])"));
  store("disordered", Json::parse(R"([["b", 1], ["a", 1]])"));
  store("files-before-folders", Json::parse(R"([["f", 1], ["D", []]])"));
  const std::string bytes = *read_file(local_catalog_gzip_path(catalogs(), "good"));
  write_file_atomic(local_catalog_gzip_path(catalogs(), "truncated"), bytes.substr(0, bytes.size() - 9));
  write_file_atomic(local_catalog_gzip_path(catalogs(), "not-gzip"), "{\"tree\":{}}");
  write_file_atomic(local_catalog_gzip_path(catalogs(), "not-json"), gzip_compress("{\"tree\":{\"name\""));
  // A folder stating its size after its children cannot be compared in one pass.
  write_file_atomic(local_catalog_gzip_path(catalogs(), "size-late"),
                    gzip_compress(R"({"tree":{"type":"folder","name":"X","children":[],"sizeBytes":0}})"));
  for (const char* slug : {"disordered", "files-before-folders", "truncated", "not-gzip", "not-json", "size-late"}) {
    SCOPED_TRACE(slug);
    EXPECT_THROW(diff_lines("good", slug), CatalogDiffError);
    EXPECT_THROW(diff_lines(slug, "good"), CatalogDiffError);
  }
  std::atomic<bool> cancel{true};
  store("big", [] {
    Json c = Json::array();
    for (int i = 0; i < 10000; ++i) c.push_back(Json::array({"f" + std::to_string(100000 + i), 1}));
    return c;
  }());
  OwnedFd a = open("good"), b = open("big");
  EXPECT_THROW(diff_stored_catalogs(a.get(), b.get(), [](const ChangeEntry&) {}, &cancel), CatalogDiffCancelled);
}

}  // namespace
}  // namespace lumora
