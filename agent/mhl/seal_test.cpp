/*
 * Seals small cards in temporary folders and checks what comes back. The first test covers
 * rendering alone, without a drive; the others go through seal_folder() and change the card
 * between two calls. Results are read with the project's own parser and, for the two-generation
 * case, also with a separate Python script, so that a mistake shared by writer and parser can show
 * up. The refusal test also checks that the history folder stays as it was.
 */
#include "agent/mhl/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "agent/catalog/tree.h"
#include "agent/mhl/mhl_test_support.h"
#include "agent/mhl/seal_test_support.h"

namespace lumora::mhl {
namespace {

using namespace lumora::mhl::testing;

TEST(Seal, RendersTheFormatsNamesAndTimes) {
  // The ll suffix keeps the product in 64 bits. The extra quarter second shows that fractions are
  // dropped from both time formats.
  const int64_t t = 1796120100ll * 1000000 + 250000;  // 2026-12-01T10:15:00.25Z
  EXPECT_EQ(manifest_time(t), "2026-12-01T10:15:00+00:00");
  EXPECT_EQ(generation_file_name(3, "A002R2EC", t), "0003_A002R2EC_2026-12-01_101500Z.mhl");
  // The folder name holds an underscore itself, the character that also separates the parts of the
  // file name.
  EXPECT_EQ(parse_generation_name(generation_file_name(12, "Day_1", t)).number, 12);

  // What the writer escapes reads back as it was.
  SealInfo info;
  // Markup characters and quotes go through an attribute here; the path below takes them through
  // element text.
  info.tool_version = "1.0 <beta> & \"more\"";
  info.host = "host";
  info.time_micros = t;
  SealedFile f{"Clips/A & B <1>.mov", 3, hash_bytes("abc", {HashFormat::Xxh64}), "original"};
  const Generation g = parse_generation(render_generation(info, {f}));
  EXPECT_EQ(g.tool_version, info.tool_version);
  ASSERT_EQ(g.files.size(), 1u);
  EXPECT_EQ(g.files[0].path, f.path);
  EXPECT_EQ(g.files[0].hashes[0].hash_date, "2026-12-01T10:15:00+00:00");

  // Two names hold control characters (bell and tab), two have an outer space; each must be
  // refused by itself.
  for (const char* name : {"bell\a.mov", "tab\t.mov", " lead.mov", "trail.mov "}) {
    f.path = name;
    EXPECT_THROW(render_generation(info, {f}), SealError) << name;
  }
  EXPECT_EQ(SealInfo().host, host_name());
}

TEST(Seal, SealsAnUnsealedFolderThenVerifiesItInTwoGenerations) {
  TempDir drive;
  const std::string card = drive.path() + "/A003";
  write_text(card + "/Clips/C001.mov", std::string(300000, 'a'));
  write_text(card + "/Clips/C002.mov", "second clip");
  write_text(card + "/.DS_Store", "finder");
  const HashFormats formats = {HashFormat::Md5, HashFormat::Sha1, HashFormat::C4};

  const SealResult first = seal_folder(drive.path(), "A003", formats, 1796120100ll * 1000000);
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.file_name, "0001_A003_2026-12-01_101500Z.mhl");
  History h = read_history(card, "A003");
  EXPECT_TRUE(h.problems.empty()) << h.problems.front();
  ASSERT_EQ(h.generations.size(), 1u);
  EXPECT_EQ(h.generations[0].process, "in-place");
  EXPECT_EQ(h.generations[0].tool, "Lumora Agent");
  EXPECT_EQ(h.generations[0].tool_version, "9.9");
  EXPECT_EQ(h.generations[0].host, "sealing-host");
  EXPECT_EQ(h.hash_formats, formats);
  ASSERT_EQ(h.files.size(), 2u);  // .DS_Store is ignored, ascmhl never listed
  EXPECT_EQ(h.files.at("Clips/C001.mov").size, 300000);
  // Compares with the hash of the text written above, so the recorded value belongs to the file's
  // content.
  EXPECT_EQ(value_of(h.files.at("Clips/C002.mov").hashes, HashFormat::Md5),
            value_of(hash_bytes("second clip", formats), HashFormat::Md5));

  // One byte flipped, one file added: generation 2 says so.
  write_text(card + "/Clips/C002.mov", "second clip!");
  write_text(card + "/Clips/C003.mov", "third");
  // 86400 seconds after the first sealing, so the second manifest carries the next day's date in
  // its name.
  seal_folder(drive.path(), "A003", formats, 1796206500ll * 1000000);
  h = read_history(card, "A003");
  EXPECT_TRUE(h.problems.empty()) << h.problems.front();
  ASSERT_EQ(h.generations.size(), 2u);
  ASSERT_EQ(h.chain.size(), 2u);
  EXPECT_EQ(h.chain[1].c4, h.generations[1].c4);
  // A changed file does not stop the sealing: the generation is written and records the failure,
  // while the untouched C001 stays good.
  EXPECT_TRUE(h.files.at("Clips/C002.mov").last_failed);
  EXPECT_FALSE(h.files.at("Clips/C001.mov").last_failed);
  EXPECT_EQ(h.files.at("Clips/C003.mov").generation, 2);

  // The second reader: its own XML parser, its own hashes and C4 ids.
  const std::string script = std::string(std::getenv("LUMORA_SOURCE_DIR")) + "/agent/mhl/testdata/second_reader.py";
  std::string out;
  // The paths are in single quotes for the shell. Only standard output is captured, and python3
  // must be on the PATH.
  FILE* p = ::popen(("python3 '" + script + "' '" + card + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose() waits for the script and returns its exit status; the output is added to the message
  // to explain a failure.
  ASSERT_EQ(::pclose(p), 0) << out;
  const auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["problems"], nlohmann::json::array()) << out;
  ASSERT_EQ(doc["generations"].size(), 2u);
  const auto& g1 = doc["generations"][0];
  EXPECT_EQ(g1["file"], first.file_name);
  EXPECT_EQ(g1["process"], "in-place");
  EXPECT_EQ(g1["tool"], "Lumora Agent");
  EXPECT_EQ(g1["host"], "sealing-host");
  EXPECT_EQ(g1["creationdate"], "2026-12-01T10:15:00+00:00");
  const auto& files2 = doc["generations"][1]["files"];
  // All three clips are listed, changed and new ones included, but not .DS_Store.
  EXPECT_EQ(files2.size(), 3u);
  // Entry 1 of each hash is its action. C001 matched generation 1, C002 differed, and C003 had no
  // earlier value.
  EXPECT_EQ(files2["Clips/C001.mov"]["hashes"]["c4"][1], "verified");
  EXPECT_EQ(files2["Clips/C002.mov"]["hashes"]["md5"][1], "failed");
  // "second clip" has 11 bytes and the added "!" makes 12: the new size is recorded, not the one
  // from generation 1.
  EXPECT_EQ(files2["Clips/C002.mov"]["size"], 12);
  EXPECT_EQ(files2["Clips/C003.mov"]["hashes"]["sha1"][1], "original");
}

TEST(Seal, RefusesWhatWouldHideAProblem) {
  TempDir drive;
  const std::string card = drive.path() + "/A004";
  write_text(card + "/a.mov", "a");
  write_text(card + "/b.mov", "b");
  seal_folder(drive.path(), "A004", {HashFormat::Xxh64}, 1796120100ll * 1000000);
  // Kept to show at the end that neither refusal touched the chain.
  const std::string before = read_text(card + "/ascmhl/ascmhl_chain.xml");

  // A recorded file gone: no new generation.
  std::filesystem::remove(card + "/b.mov");
  // The inner catch checks the message, which EXPECT_THROW cannot do, and throws again so that the
  // outer macro still sees the type.
  EXPECT_THROW(
      {
        try {
          seal_folder(drive.path(), "A004", {HashFormat::Xxh64}, 1796206500ll * 1000000);
        } catch (const SealError& e) {
          EXPECT_STREQ(e.what(), "1 recorded file is missing (b.mov)");
          throw;
        }
      },
      SealError);
  // A changed manifest: never sealed over.
  write_text(card + "/b.mov", "b");
  const std::string gen = card + "/ascmhl/0001_A004_2026-12-01_101500Z.mhl";
  // A trailing space leaves the XML well formed but changes the bytes, so they no longer match the
  // C4 id in the chain. b.mov is back with its old content, so a missing file cannot be the cause
  // this time.
  write_text(gen, read_text(gen) + " ");
  EXPECT_THROW(seal_folder(drive.path(), "A004", {HashFormat::Xxh64}, 1796206500ll * 1000000), SealError);
  EXPECT_EQ(read_text(card + "/ascmhl/ascmhl_chain.xml"), before);
  // Two entries are the first manifest and the chain: no second generation and no staged file
  // remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(card + "/ascmhl"), {}), 2);
}

}  // namespace
}  // namespace lumora::mhl
