// The report's summary read from catalog text: totals counted from the
// tree, folders to the depth asked in tree order with what lies below them,
// and the row limit.
#include "agent/catalog/catalog_summary.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/base/json.h"

namespace lumora {
namespace {

Json file(const std::string& name, int64_t size) { return {{"type", "file"}, {"name", name}, {"sizeBytes", size}}; }
// Sums the direct children alone, which suffices because child folders were built the same way:
// CLIPS with 300 and notes.txt with 5 make A001 305.
Json folder(const std::string& name, Json children) {
  int64_t size = 0;
  for (const Json& c : children) size += c["sizeBytes"].get<int64_t>();
  return {{"type", "folder"}, {"name", name}, {"sizeBytes", size}, {"children", std::move(children)}};
}

std::string document() {
  Json tree = folder("Shoot A", Json::array({
      folder("A001", Json::array({folder("CLIPS", Json::array({file("c1.mov", 100), file("c2.mov", 200)})),
                                  file("notes.txt", 5)})),
      folder("B002", Json::array()),
      file("readme.txt", 7),
  }));
  Json doc = {{"slug", "s"}, {"updatedAt", "2027-01-04T10:00:00+00:00"}, {"codec", "prores"},
              {"drive", {{"totalBytes", 1000}, {"usedBytes", 400}, {"freeBytes", 600}, {"usedPercentage", 40.0}}},
              {"tree", tree}};
  return doc.dump();
}

TEST(CatalogSummaryTest, FoldersToTheDepthWithWhatLiesBelow) {
  struct Case {
    int depth;
    size_t max_rows;
    std::string rows;  // path:size:files:folders, one per folder
    int64_t left_out;
  };
  // Depth 1 hides CLIPS yet still counts it within A001, and a folder hidden by depth is not
  // counted as left out. With 2 rows allowed, A001 and CLIPS fill them in tree order, so B002 is
  // the 1 left out.
  const Case cases[] = {
      {1, 100, "/A001:305:3:1 /B002:0:0:0", 0},
      {2, 100, "/A001:305:3:1 /A001/CLIPS:300:2:0 /B002:0:0:0", 0},
      {2, 2, "/A001:305:3:1 /A001/CLIPS:300:2:0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    std::istringstream in(document());
    const CatalogSummary s = read_catalog_summary(in, c.depth, c.max_rows);
    std::string rows;
    for (const FolderSummaryRow& f : s.folders) {
      rows += (rows.empty() ? "" : " ") + f.path + ":" + std::to_string(f.size_bytes) + ":" +
              std::to_string(f.file_count) + ":" + std::to_string(f.folder_count);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(s.folders_left_out, c.left_out);
    // The totals are the same in each case, since neither depth nor row limit touches them. The
    // sizes 100 + 200 + 5 + 7 give 312, and the 3 folders are A001, CLIPS and B002; the root
    // "Shoot A" is not counted.
    EXPECT_EQ(s.file_count, 4);
    EXPECT_EQ(s.folder_count, 3);
    EXPECT_EQ(s.total_bytes, 312);
    EXPECT_EQ(s.volume_free_bytes, 600);
    EXPECT_EQ(s.volume_used_bytes, 400);
    EXPECT_EQ(s.updated_at, "2027-01-04T10:00:00+00:00");
    EXPECT_EQ(s.codec, "prores");
  }
  // The text stops inside an open array, so the reader must throw rather than return the totals so
  // far.
  std::istringstream broken("{\"tree\": {\"children\": [");
  EXPECT_THROW(read_catalog_summary(broken, 2, 10), std::runtime_error);
}

}  // namespace
}  // namespace lumora
