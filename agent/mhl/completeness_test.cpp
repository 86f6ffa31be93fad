/*
 * Tests how a walked folder tree is compared with the files a history lists. The fixture writes a
 * small drive into a temporary folder and builds the matching History by hand instead of reading
 * it from the manifests on disk, which hold just a bare root element. Each fixture test walks the
 * drive anew with build_tree() and hands the tree to the function under test. The last test needs
 * no drive: it decides from plain strings which paths a folder owns.
 */
#include "agent/mhl/completeness.h"

#include <gtest/gtest.h>

#include "agent/mhl/mhl_test_support.h"

namespace lumora::mhl {
namespace {

using namespace lumora::mhl::testing;

// Lists a path with its size under generation 1, the one SetUp() adds. No hash value is set, as
// the results tested here go by path and size.
void add_known(History& h, const std::string& path, int64_t size) {
  h.files[path].size = size;
  h.files[path].generation = 1;
}

// A drive with card A002 (its own history, a nested one in Sub) and a
// folder without any.
class Completeness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string card = drive_.path() + "/A002";
    write_text(card + "/Clips/C001.mov", std::string(10, 'a'));
    write_text(card + "/Clips/C002.mov", std::string(25, 'b'));  // listed with 20
    write_text(card + "/Clips/C004.mov", std::string(4, 'd'));   // listed nowhere
    write_text(card + "/notes.tmp", "x");                        // ignored by pattern
    write_text(card + "/.hidden/x", "x");
    write_text(card + "/ascmhl/0001_A002_2026-12-01_101500Z.mhl", "<hashlist/>");
    write_text(card + "/ascmhl/ascmhl_chain.xml", "<ascmhldirectory/>");
    write_text(card + "/Sub/S001.mov", "s");  // the nested history's file
    write_text(card + "/Sub/ascmhl/0001_Sub_2026-12-01_101500Z.mhl", "<hashlist/>");
    write_text(drive_.path() + "/Other/file.txt", "o");
    // The name on disk spells its last letter as e plus U+0301, while history_ lists the single
    // character U+00E9. The tests expect the file to be neither missing nor unlisted, so both
    // spellings must meet as one path.
    write_text(card + "/Caf\u0065\u0301.wav", "w");  // stored decomposed, listed composed

    history_.path = "A002";
    Generation g;
    g.number = 1;
    g.ignore_patterns = {".DS_Store", "ascmhl", "ascmhl/", "*.tmp"};
    // history_.nested stays empty, so only the tree can show that Sub/S001.mov belongs to another
    // history and is not an unlisted file of this one.
    history_.generations.push_back(g);
    add_known(history_, "Clips/C001.mov", 10);
    add_known(history_, "Clips/C002.mov", 20);
    add_known(history_, "Clips/C003.mov", 30);
    add_known(history_, ".hidden/x", 1);
    add_known(history_, "Caf\u00e9.wav", 1);
  }
  TempDir drive_;
  History history_;
};

TEST_F(Completeness, MissingResizedAndUnlistedFiles) {
  const auto tree = build_tree(drive_.path()).tree;
  const auto c = check_completeness(*tree, history_, false);
  EXPECT_EQ(c.listed, 5);
  EXPECT_EQ(c.unchecked, 1);  // the hidden file: the walk did not look
  EXPECT_EQ(c.missing, std::vector<std::string>{"Clips/C003.mov"});
  ASSERT_EQ(c.size_mismatch.size(), 1u);
  EXPECT_EQ(c.size_mismatch[0].path, "Clips/C002.mov");
  EXPECT_EQ(c.size_mismatch[0].expected, 20);
  EXPECT_EQ(c.size_mismatch[0].found, 25);
  EXPECT_EQ(c.unlisted, std::vector<std::string>{"Clips/C004.mov"});
  EXPECT_FALSE(c.all_present());

  // With hidden files walked, the hidden one is checked (and present).
  const auto with_hidden = check_completeness(*build_tree(drive_.path(), true).tree, history_, true);
  EXPECT_EQ(with_hidden.unchecked, 0);
  EXPECT_EQ(with_hidden.missing, std::vector<std::string>{"Clips/C003.mov"});

  // A card whose folder is gone misses everything.
  History gone = history_;
  gone.path = "A009";
  // Four and not five: the hidden file is still unchecked, as the walk did not look for it.
  EXPECT_EQ(check_completeness(*tree, gone, false).missing.size(), 4u);
}

TEST_F(Completeness, ManagedFoldersAreFoundAtAnyDepth) {
  const auto tree = build_tree(drive_.path()).tree;
  EXPECT_EQ(find_managed_folders(*tree), (std::vector<std::string>{"A002", "A002/Sub"}));
  const auto files = files_under(*tree, "A002/Sub");
  ASSERT_EQ(files.size(), 2u);
  // Paths are relative to the folder asked for, and the order is not plain byte order, which would
  // put S before a.
  EXPECT_EQ(files[0].path, "ascmhl/0001_Sub_2026-12-01_101500Z.mhl");
  EXPECT_EQ(files[1].path, "S001.mov");
  EXPECT_TRUE(files_under(*tree, "Nothing").empty());
}

TEST(IsOwnFile, HistoryFolderNestedFoldersAndIgnorePatterns) {
  const std::vector<std::string> nested = {"Sub", "Deep/Card"};
  const std::vector<std::string> patterns = {".DS_Store", "*.tmp", "cache/", "Proxies/low/*.mp4"};
  // Near misses stand beside matches: Subway is not below Sub, Clips/ascmhl is not the folder's
  // own history, and a file named cache is kept although the pattern cache/ drops what lies below
  // such a folder.
  struct Case {
    const char* path;
    bool own;
  } cases[] = {
      {"Clips/C001.mov", true},      {"ascmhl/x.mhl", false},        {"Clips/ascmhl", true},
      {"Sub/S001.mov", false},       {"Subway/a.mov", true},         {"Deep/Card/a.mov", false},
      {"Deep/a.mov", true},          {"Clips/.DS_Store", false},     {"a.tmp", false},
      {"Clips/a.tmp.mov", true},     {"cache/a.bin", false},         {"cache", true},
      {"x/cache/a.bin", false},      {"Proxies/low/a.mp4", false},   {"Proxies/low/a.mov", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_file(c.path, nested, patterns), c.own) << c.path;
}

}  // namespace
}  // namespace lumora::mhl
