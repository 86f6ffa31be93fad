/*
 * Checks the copy search first on hand-made files and then on a real index file in a temporary
 * directory. The first test fixes the matching rules, the totals and the paging, the second the
 * size limit and the refusal of late files. The last one sends small catalogs through compression
 * and the index, and compares the resulting paths and JSON text. Expected values are written out
 * in full, so a change in list order or JSON key order fails as well.
 */
#include "agent/catalog/copies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/catalog/catalog_index.h"
#include "agent/catalog/document.h"

namespace lumora {
namespace {

constexpr int64_t MiB = 1 << 20;

TEST(CopyFinder, CopiesAcrossThreeDrives) {
  // No size is given, so the default limit of 1 MiB applies and both small.xml rows are dropped.
  CopyFinder finder;
  const uint32_t a = finder.add_drive("a"), b = finder.add_drive("b"), c = finder.add_drive("c");
  // The rows cover one case each: a name on all drives, a name on one drive, a name twice on the
  // same drive, hashes that differ, a size one byte off and a name in other case. The refs are
  // unique across drives, so a listing shows exactly which file was matched.
  struct File {
    uint32_t drive;
    const char* name;
    int64_t size;
    const char* hash;
    int64_t ref;
  } files[] = {
      {a, "clip1.mov", 2 * MiB, "", 1},      {a, "clip2.mov", 3 * MiB, "", 2},
      {a, "only_a.mov", 5 * MiB, "", 3},     {a, "small.xml", 100, "", 4},
      {a, "dup.mov", 4 * MiB, "", 5},        {a, "dup.mov", 4 * MiB, "", 6},
      {b, "clip1.mov", 2 * MiB, "", 11},     {b, "clip2.mov", 3 * MiB, "h1", 12},
      {b, "dup.mov", 4 * MiB, "", 13},       {b, "small.xml", 100, "", 14},
      {c, "clip1.mov", 2 * MiB, "", 21},     {c, "clip2.mov", 3 * MiB, "h2", 22},
      {c, "clip1.mov", 2 * MiB + 1, "", 23}, {c, "CLIP1.mov", 2 * MiB, "", 24},
  };
  for (const File& f : files) finder.add_file(f.drive, f.name, f.size, f.hash, f.ref);
  finder.finish();

  // For drive a the kept sizes are 2 + 3 + 5 + 4 + 4 = 18 MiB, where both dup.mov files count, and
  // only only_a.mov with 5 MiB has no copy. On drive c the file one byte longer and CLIP1.mov
  // stand alone, which makes 2 MiB + 1 and 2 MiB, so 4 MiB + 1.
  struct Expected {
    uint32_t drive;
    int64_t files, bytes, single_files, single_bytes;
  } totals[] = {
      {a, 5, 18 * MiB, 1, 5 * MiB},
      {b, 3, 9 * MiB, 0, 0},
      {c, 4, 9 * MiB + 1, 2, 4 * MiB + 1},  // a name differing in case is another file
  };
  for (const Expected& e : totals) {
    SCOPED_TRACE(finder.slug(e.drive));
    const DriveCopyTotals& t = finder.totals()[e.drive];
    EXPECT_EQ(t.files, e.files);
    EXPECT_EQ(t.bytes, e.bytes);
    EXPECT_EQ(t.single_copy_files, e.single_files);
    EXPECT_EQ(t.single_copy_bytes, e.single_bytes);
  }

  // Each file with its copies, as "ref:count:drive/ref,...".
  auto listing = [&](uint32_t drive, bool only_single, size_t offset = 0, size_t limit = 100) {
    std::vector<std::string> out;
    for (const CopyFinder::FileCopies& f : finder.files_of(drive, only_single, offset, limit).files) {
      std::string line = std::to_string(f.ref) + ":" + std::to_string(f.copy_count) + ":";
      // Each copy ends in a comma, the last one too, so a file without copies reads "3:0:".
      for (const CopyFinder::Copy& c : f.copies) line += finder.slug(c.drive) + "/" + std::to_string(c.ref) + ",";
      out.push_back(line);
    }
    return out;
  };
  // Unknown hashes match any; two known hashes must agree.
  EXPECT_EQ(listing(a, false), (std::vector<std::string>{"1:2:b/11,c/21,", "2:2:b/12,c/22,", "3:0:", "5:1:b/13,",
                                                         "6:1:b/13,"}));
  // Ref 12 has hash h1 and ref 22 has h2, so they miss each other while both match ref 2, which
  // has no hash. Ref 13 shows that the count is of drives and the list is of files: one drive, but
  // a/5 and a/6.
  EXPECT_EQ(listing(b, false), (std::vector<std::string>{"11:2:a/1,c/21,", "12:1:a/2,", "13:1:a/5,a/6,"}));
  EXPECT_EQ(listing(c, false), (std::vector<std::string>{"21:2:a/1,b/11,", "22:1:a/2,", "23:0:", "24:0:"}));
  EXPECT_EQ(listing(c, true), (std::vector<std::string>{"23:0:", "24:0:"}));
  // Offset 1 skips ref 1 and limit 2 stops after ref 3, out of the five files of the drive.
  EXPECT_EQ(listing(a, false, 1, 2), (std::vector<std::string>{"2:2:b/12,c/22,", "3:0:"}));
  // A limit of 0 returns no files but still the full total, here only_a.mov.
  EXPECT_EQ(finder.files_of(a, true, 0, 0).total, 1u);
}

TEST(CopyFinder, MinimumSizeIsASetting) {
  CopyFinder finder(1000);
  const uint32_t a = finder.add_drive("a"), b = finder.add_drive("b");
  // One byte under the limit is dropped and exactly the limit is kept, so drive a ends with one
  // file.
  finder.add_file(a, "x", 999, "", 1);
  finder.add_file(a, "y", 1000, "", 2);
  finder.add_file(b, "y", 1000, "", 3);
  finder.finish();
  EXPECT_EQ(finder.totals()[a].files, 1);
  EXPECT_EQ(finder.totals()[a].single_copy_files, 0);
  // The file is large enough to be kept, so the throw comes from finish() having run.
  EXPECT_THROW(finder.add_file(a, "z", 5000, "", 4), std::logic_error);
}

// The project's drives read from the catalog index, paths resolved only for
// the files listed.
TEST(CopyFinder, FromTheCatalogIndex) {
  // mkdtemp replaces the X characters in place, so this must be a writable array, and `dir` is
  // copied from it only after the call.
  char tmpl[] = "/tmp/copies-index-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // The index lives in this inner block so that it is destroyed before the directory is removed.
    CatalogIndex ix(dir + "/catalog_index.sqlite3", CatalogIndex::Mode::ReadWrite);
    // c1.mov lies in a different folder on each drive, which shows that the path plays no part in
    // matching. c1.xml, at 10 bytes, falls under the limit of 1000 used below.
    const char* trees[] = {
        R"({"type":"folder","name":"A","sizeBytes":0,"children":[
             {"type":"folder","name":"Day1","sizeBytes":0,"children":[
               {"type":"file","name":"c1.mov","sizeBytes":2000},{"type":"file","name":"c1.xml","sizeBytes":10}]},
             {"type":"file","name":"only.mov","sizeBytes":5000}]})",
        R"({"type":"folder","name":"B","sizeBytes":0,"children":[{"type":"file","name":"c1.mov","sizeBytes":2000}]})",
        R"({"type":"folder","name":"C","sizeBytes":0,"children":[
             {"type":"folder","name":"Backup","sizeBytes":0,"children":[{"type":"file","name":"c1.mov","sizeBytes":2000}]}]})",
    };
    const char* slugs[] = {"drive-a", "drive-b", "drive-c"};
    for (int i = 0; i < 3; ++i) {
      const std::string gz = compress_catalog_document(Json{{"slug", slugs[i]}, {"tree", Json::parse(trees[i])}});
      ix.replace_catalog(slugs[i], gz, stored_catalog_fingerprint(gz));
    }

    // drive-x was never put into the index. It still gets number 3 and a row of zeros in the
    // summary.
    CopyFinder finder = find_copies_in_index(ix, {slugs[0], slugs[1], slugs[2], "drive-x"}, 1000);
    EXPECT_FALSE(ix.files_at_least("drive-x", 1000, [](int64_t, int64_t, std::string_view) {}));
    EXPECT_EQ(finder.totals()[0].files, 2);
    EXPECT_EQ(finder.totals()[0].single_copy_bytes, 5000);
    EXPECT_EQ(finder.totals()[2].single_copy_files, 0);

    const CopyFinder::Page page = finder.files_of(0, false, 0, 10);
    ASSERT_EQ(page.files.size(), 2u);
    EXPECT_EQ(ix.entry_path("drive-a", page.files[0].ref), "/Day1/c1.mov");
    EXPECT_EQ(page.files[0].copy_count, 2);
    std::vector<std::string> where;
    for (const CopyFinder::Copy& c : page.files[0].copies) {
      where.push_back(finder.slug(c.drive) + ":" + ix.entry_path(finder.slug(c.drive), c.ref).value_or("?"));
    }
    EXPECT_EQ(where, (std::vector<std::string>{"drive-b:/c1.mov", "drive-c:/Backup/c1.mov"}));
    EXPECT_EQ(ix.entry_path("drive-a", page.files[1].ref), "/only.mov");
    EXPECT_EQ(page.files[1].copy_count, 0);
    EXPECT_EQ(ix.entry_path("drive-b", page.files[1].ref), std::nullopt);  // another drive's row

    EXPECT_EQ(copies_summary_json(finder).dump(),
              R"({"drives":[{"slug":"drive-a","files":2,"bytes":7000,"singleCopyFiles":1,"singleCopyBytes":5000},)"
              R"({"slug":"drive-b","files":1,"bytes":2000,"singleCopyFiles":0,"singleCopyBytes":0},)"
              R"({"slug":"drive-c","files":1,"bytes":2000,"singleCopyFiles":0,"singleCopyBytes":0},)"
              R"({"slug":"drive-x","files":0,"bytes":0,"singleCopyFiles":0,"singleCopyBytes":0}]})");
    // One file is asked for, but the total stays 2, the number of files on the drive that match
    // the filter.
    EXPECT_EQ(copies_page_json(finder, ix, 0, false, 0, 1).dump(),
              R"({"files":[{"path":"/Day1/c1.mov","sizeBytes":2000,"copyCount":2,"copies":[)"
              R"({"slug":"drive-b","path":"/c1.mov"},{"slug":"drive-c","path":"/Backup/c1.mov"}]}],"total":2})");
    EXPECT_EQ(copies_page_json(finder, ix, 0, true, 0, 10).dump(),
              R"({"files":[{"path":"/only.mov","sizeBytes":5000,"copyCount":0,"copies":[]}],"total":1})");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumora
