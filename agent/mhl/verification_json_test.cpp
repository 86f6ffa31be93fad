/*
 * Checks the JSON forms and the summary line against a folder that was really sealed on disk, and
 * against hand-made histories. The fixture writes three clips and seals them before each of its
 * tests; history() and completeness() then read the drive again on each call, so a test may change
 * files first and see the effect. The SealSummary cases need no drive and build their inputs in
 * memory.
 */
#include "agent/mhl/verification_json.h"

#include <gtest/gtest.h>

#include "agent/mhl/mhl_test_support.h"
#include "agent/mhl/seal_test_support.h"

namespace lumora::mhl {
namespace {

using namespace lumora::mhl::testing;

// Microseconds since the epoch: 1796120100 seconds is 2026-12-01T10:15:00Z, the time the expected
// texts below spell out.
constexpr int64_t kDec1 = 1796120100ll * 1000000;

class VerificationJson : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(drive_.path() + "/A002R2EC/Clips/C001.mov", std::string(100, 'a'));
    write_text(drive_.path() + "/A002R2EC/Clips/C002.mov", std::string(200, 'b'));
    write_text(drive_.path() + "/A002R2EC/Clips/C003.mov", std::string(300, 'c'));
    seal_folder(drive_.path(), "A002R2EC", {HashFormat::Xxh64, HashFormat::Md5}, kDec1);
  }
  History history() { return read_history(drive_.path() + "/A002R2EC", "A002R2EC"); }
  Completeness completeness(const History& h) {
    return check_completeness(*build_tree(drive_.path()).tree, h, false);
  }
  TempDir drive_;
};

TEST_F(VerificationJson, AHistoryKeptAsJsonReadsBackAndServesTheNextScan) {
  const History h = history();
  // Goes through dump() and parse() so that the text form is tested too, not just the Json value
  // in memory.
  const History back = history_from_json(Json::parse(history_to_json(h).dump()));
  EXPECT_EQ(history_to_json(back), history_to_json(h));
  EXPECT_EQ(back.signature, h.signature);
  EXPECT_EQ(back.hash_formats, h.hash_formats);
  ASSERT_EQ(back.generations.size(), 1u);
  EXPECT_EQ(back.generations[0].host, "sealing-host");
  EXPECT_EQ(back.files.at("Clips/C002.mov").size, 200);
  EXPECT_EQ(back.files.at("Clips/C002.mov").hashes.get(HashFormat::Md5), h.files.at("Clips/C002.mov").hashes.get(HashFormat::Md5));

  // The stored history is the last scan's: an unchanged card is not read again.
  std::vector<History> previous = {back};
  // No manifest on the drive lists "marker". If read_histories() read the folder afresh the entry
  // would be gone, so finding it below shows that the previous history was reused.
  previous[0].files["marker"].size = 1;
  const auto now = read_histories(drive_.path(), {"A002R2EC"}, {}, &previous);
  EXPECT_TRUE(now[0].files.count("marker"));

  // Lenient: junk reads as empty, bad values are dropped.
  const History junk = history_from_json(Json::parse(R"({"path": 5, "files": [{"path": "a", "hashes": {"xxh64": "zz", "md4": "00"}}, {"size": 3}]})"));
  EXPECT_EQ(junk.path, "");
  ASSERT_EQ(junk.files.size(), 1u);
  EXPECT_TRUE(junk.files.at("a").hashes.empty());
  EXPECT_EQ(junk.files.at("a").size, -1);
}

TEST_F(VerificationJson, TheFolderAnswerAndItsSummary) {
  // One finding of each kind: C003 is gone, C002 shrinks from 200 to 5 bytes and C004 is not in
  // the manifest. The seal itself is untouched, so three files stay listed.
  std::filesystem::remove(drive_.path() + "/A002R2EC/Clips/C003.mov");
  write_text(drive_.path() + "/A002R2EC/Clips/C002.mov", "short");
  write_text(drive_.path() + "/A002R2EC/Clips/C004.mov", "new");
  const History h = history();
  const Completeness c = completeness(h);
  // Made by hand; no hash job runs here, so the values only need to reappear in the answer.
  LastVerify last{"2026-12-02T08:00:00+00:00", {"A002R2EC", 1, 1, 1, {"Clips/C002.mov"}, {"Clips/C003.mov"}}};
  const Json j = folder_verification_json(h, c, &last);
  const Json expected = Json::parse(R"({
    "path": "A002R2EC",
    "generations": [{"number": 1, "createdAt": "2026-12-01T10:15:00+00:00", "tool": "Lumora Agent",
                     "toolVersion": "9.9", "host": "sealing-host", "authors": [], "process": "in-place"}],
    "lastSealedAt": "2026-12-01T10:15:00+00:00", "tool": "Lumora Agent", "hashFormats": ["md5", "xxh64"],
    "listedFiles": 3, "missing": ["Clips/C003.mov"], "sizeMismatch": ["Clips/C002.mov"],
    "unlisted": ["Clips/C004.mov"], "manifestError": null,
    "lastVerify": {"finishedAt": "2026-12-02T08:00:00+00:00", "verified": 1, "failed": 1, "missing": 1,
                   "failedPaths": ["Clips/C002.mov"], "missingPaths": ["Clips/C003.mov"]}})");
  EXPECT_EQ(j, expected) << j.dump(2);
  EXPECT_FALSE(folder_verification_json(h, c).contains("lastVerify"));
  // C004 is unlisted, yet the line says nothing of it.
  EXPECT_EQ(seal_summary("A002R2EC", h, c), "A002R2EC: 3 files sealed 2026-12-01 by Lumora Agent; 1 missing, 1 of another size");
}

TEST(SealSummary, Cases) {
  History sealed;
  Generation g;
  g.creation_date = "2026-12-01T10:15:00+00:00";
  g.tool = "OffloadTool";
  sealed.generations.push_back(g);
  Completeness present;
  present.listed = 412;
  Completeness three_missing = present;
  three_missing.missing = {"a", "b", "c"};
  Completeness resized = present;
  resized.size_mismatch = {{"a", 1, 2}};
  History changed = sealed;
  changed.problems = {"changed manifest: 0001_A_2026-12-01_101500Z.mhl does not match its C4 id in ascmhl_chain.xml"};
  // A problem and no generation, which is what turns "not sealed" into "unreadable manifest".
  History broken;
  broken.problems = {"unreadable manifest: 0001_A_2026-12-01_101500Z.mhl: line 1: junk"};
  // The members are references, and some rows bind them to temporaries. Brace initialization of an
  // aggregate extends their lives to that of `cases`; a constructor added to Case would leave them
  // dangling.
  struct Case {
    const History& h;
    const Completeness& c;
    const char* text;
  } cases[] = {
      {sealed, present, "A002R2EC: 412 files sealed 2026-12-01 by OffloadTool; all present"},
      {sealed, three_missing, "A002R2EC: 412 files sealed 2026-12-01 by OffloadTool; 3 missing"},
      {sealed, resized, "A002R2EC: 412 files sealed 2026-12-01 by OffloadTool; 1 of another size"},
      {changed, present, "A002R2EC: 412 files sealed 2026-12-01 by OffloadTool; all present; changed manifest"},
      {History{}, Completeness{}, "A002R2EC: not sealed"},
      {broken, Completeness{}, "A002R2EC: unreadable manifest"},
  };
  for (const auto& c : cases) EXPECT_EQ(seal_summary("A002R2EC", c.h, c.c), c.text);
}

}  // namespace
}  // namespace lumora::mhl
