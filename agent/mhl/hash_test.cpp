/*
 * Tests the renderings against values made with other tools, and the helpers around them against
 * hand-picked edge cases. The main test hashes the same sample in uneven pieces and compares every
 * format with a table, which also covers empty input. The rest checks the choice of formats, the
 * padding of c4, the packed storage, and the parsing and normalizing of names and values.
 */
#include "agent/mhl/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace lumora::mhl {
namespace {

// Bytes that no hash implementation would special-case: 3,000,001 of them,
// so that streaming crosses block boundaries of every algorithm.
std::string sample_bytes() {
  std::string s(3000001, '\0');
  // The values depend only on the index, so the sample is the same on each run and the references
  // in kKnown stay valid.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(((i * i + 7 * i) >> 3) & 255);
  return s;
}

// Reference values from Python's hashlib (md5, sha1 and the C4 id made from
// its SHA-512) and from Debian's xxhsum -H0/-H1/-H2/-H3.
struct KnownAnswer {
  HashFormat format;
  const char* empty;
  const char* sample;
};
// For the sample, xxh3 equals the low half of xxh128, but for empty input the two differ, so one
// row cannot stand for the other.
const KnownAnswer kKnown[] = {
    {HashFormat::Md5, "d41d8cd98f00b204e9800998ecf8427e", "f4f7a674ed0c82f1b58492f445e7ed50"},
    {HashFormat::Sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "fc57cffdb0e93f507eec40f0fd2369df0b463c92"},
    {HashFormat::C4,
     "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT",
     "c43X4nSTDic6Yv9yCsh3WWhuxTy7qs52ywx1XrSeoLWB3ZyJjKMYKG5qfDAsDqWz3i6ARki8Wp86rW9HKpz6pGcH51"},
    {HashFormat::Xxh32, "02cc5d05", "06091d75"},
    {HashFormat::Xxh64, "ef46db3751d8e999", "df706e85737c10b0"},
    {HashFormat::Xxh3, "2d06800538d394c2", "a84e099be453f6dc"},
    {HashFormat::Xxh128, "99aa06d3014798d86001c324468d497f", "1eb757805a602ce6a84e099be453f6dc"},
};

HashFormats all_formats() {
  HashFormats all;
  for (auto f : kAllHashFormats) all.add(f);
  return all;
}

TEST(Hash, AllFormatsInOnePassMatchReferenceTools) {
  const std::string sample = sample_bytes();
  const HashValues empty = hash_bytes("", all_formats());
  // Odd chunk sizes: the streaming states must carry partial blocks.
  MultiHasher streamed(all_formats());
  for (size_t at = 0, step = 1; at < sample.size(); at += step, step = step * 3 + 1)
    streamed.update(sample.data() + at, std::min(step, sample.size() - at));
  // The pieces above are 1, 4, 13, 40 bytes and so on, starting at 0, 1, 5 and 18. `at` moves by
  // the old step before the step grows, and the last piece is cut to what is left.
  const HashValues values = streamed.finish();
  for (const auto& k : kKnown) {
    SCOPED_TRACE(std::string(hash_format_name(k.format)));
    EXPECT_EQ(value_of(empty, k.format), k.empty);
    EXPECT_EQ(value_of(values, k.format), k.sample);
    EXPECT_TRUE(is_well_formed_hash(k.format, k.sample));
  }
  EXPECT_EQ(c4_id("abc"), "c45S4rnaTNWonxss1u8LzsaJdEph1AJhWUF4sh2waXKMsutyfAxg4ybUeuXVWS9HdNcEypmeXn8FZGonD4w1rj9DZp");
}

TEST(Hash, OnlyTheChosenFormatsAreComputed) {
  const HashValues v = hash_bytes("abc", {HashFormat::Xxh64, HashFormat::Md5});
  // Walks all formats, so a value computed without being asked for fails as well as one left out.
  for (auto f : kAllHashFormats)
    EXPECT_EQ(value_of(v, f).empty(), f != HashFormat::Xxh64 && f != HashFormat::Md5) << hash_format_name(f);
}

TEST(Hash, C4IsPaddedToNinetyCharacters) {
  unsigned char zero[64] = {};
  EXPECT_EQ(render_c4(zero), "c4" + std::string(88, '1'));
  unsigned char one[64] = {};
  one[63] = 1;
  // The digest has the value 1, whose base58 digit is "2"; the 87 digits before it are zeros,
  // written "1".
  EXPECT_EQ(render_c4(one), "c4" + std::string(87, '1') + "2");
  unsigned char max[64];
  // The largest digest needs all 88 digits, so the length holds without padding.
  std::fill(std::begin(max), std::end(max), 0xFF);
  EXPECT_EQ(render_c4(max).size(), 90u);
}

TEST(Hash, CompactValuesKeepEachFormatApart) {
  const HashValues all = hash_bytes("abc", all_formats());
  const CompactHashes compact(all);
  EXPECT_EQ(compact.expand(), all);
  CompactHashes some;
  EXPECT_TRUE(some.empty());
  some.set(HashFormat::Xxh128, value_of(all, HashFormat::Xxh128));
  // Md5 comes before Xxh128 in the packed string, so adding it must move the value already stored
  // there.
  some.set(HashFormat::Md5, value_of(all, HashFormat::Md5));
  // Setting a value again must replace it, not append to it.
  some.set(HashFormat::Xxh128, value_of(all, HashFormat::Xxh128));
  for (auto f : kAllHashFormats) {
    const bool kept = f == HashFormat::Xxh128 || f == HashFormat::Md5;
    EXPECT_EQ(some.get(f), kept ? value_of(all, f) : "") << hash_format_name(f);
  }
}

TEST(Hash, NamesAndShapes) {
  for (auto f : kAllHashFormats) EXPECT_EQ(parse_hash_format(hash_format_name(f)), f);
  EXPECT_FALSE(parse_hash_format("sha256"));
  EXPECT_EQ(normalize_hash(HashFormat::Xxh64, "  DF706E85737C10B0\n"), "df706e85737c10b0");
  EXPECT_EQ(normalize_hash(HashFormat::C4, " c4AbC "), "c4AbC");
  // One digit short; the next line has the right length but a g in it.
  EXPECT_FALSE(is_well_formed_hash(HashFormat::Xxh64, "df706e85737c10b"));
  EXPECT_FALSE(is_well_formed_hash(HashFormat::Xxh64, "df706e85737c10bg"));
  EXPECT_FALSE(is_well_formed_hash(HashFormat::C4, "c4" + std::string(87, '1') + "0"));  // 0 is no base58 digit
}

}  // namespace
}  // namespace lumora::mhl
