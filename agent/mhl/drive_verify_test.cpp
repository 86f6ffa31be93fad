/*
 * Tests verifying and sealing against real files in a temporary drive. The first test seals two
 * folders, damages one file in each, reads the histories back and verifies them, first together
 * and then one alone. The second seals a folder without writing and checks that the values are
 * returned while the drive stays as it was.
 */
#include "agent/mhl/drive_verify.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/mhl/mhl_test_support.h"
#include "agent/mhl/seal_test_support.h"

namespace lumora::mhl {
namespace {

using namespace lumora::mhl::testing;

// Seconds times 1,000,000, for the microseconds of SealInfo::time_micros. The ll suffix keeps the
// product in 64 bits.
constexpr int64_t kDec1 = 1796120100ll * 1000000;

TEST(DriveVerify, OneJobOverTheChosenFoldersWithResultsPerFolder) {
  TempDir drive;
  write_text(drive.path() + "/A001/Clips/a1.mov", std::string(1000, '1'));
  write_text(drive.path() + "/A001/Clips/a2.mov", std::string(2000, '2'));
  write_text(drive.path() + "/Day 2/B001/b1.mov", std::string(3000, '3'));
  write_text(drive.path() + "/Day 2/B001/b2.mov", std::string(4000, '4'));
  // The overload that takes a folder name comes from the test support, not from drive_verify.h.
  // Each folder gets another format, so the joint job has to mix them.
  seal_folder(drive.path(), "A001", {HashFormat::Xxh64}, kDec1);
  seal_folder(drive.path(), "Day 2/B001", {HashFormat::Xxh3}, kDec1);
  std::filesystem::remove(drive.path() + "/A001/Clips/a2.mov");
  // The size stays 4000, so only the hash can reveal the change.
  write_text(drive.path() + "/Day 2/B001/b2.mov", std::string(3999, '4') + "5");  // one byte flipped

  const std::vector<History> histories = read_histories(drive.path(), {"A001", "Day 2/B001"});
  HashJobProgress progress;
  const DriveVerify all = verify_folders(drive.path(), histories, {}, &progress);
  EXPECT_FALSE(all.cancelled);
  ASSERT_EQ(all.folders.size(), 2u);
  EXPECT_EQ(all.folders[0].path, "A001");
  EXPECT_EQ(all.folders[0].verified, 1);
  EXPECT_EQ(all.folders[0].missing_paths, std::vector<std::string>{"Clips/a2.mov"});
  EXPECT_EQ(all.folders[1].path, "Day 2/B001");
  EXPECT_EQ(all.folders[1].verified, 1);
  EXPECT_EQ(all.folders[1].failed_paths, std::vector<std::string>{"b2.mov"});
  EXPECT_EQ(progress.bytes_total.load(), 10000);  // the whole request, both folders
  // The removed file counts too: 1000 + 2000 + 3000 + 4000 bytes in four files, taken from the
  // recorded sizes.
  EXPECT_EQ(progress.files_total.load(), 4);

  const DriveVerify one = verify_folders(drive.path(), histories, "Day 2/B001");
  ASSERT_EQ(one.folders.size(), 1u);
  EXPECT_EQ(one.folders[0].failed, 1);
  // "Day 2" contains a managed folder but is none itself; `only` must equal a history's path in
  // full.
  EXPECT_THROW(verify_folders(drive.path(), histories, "Day 2"), std::invalid_argument);
}

TEST(DriveVerify, ASealKeptInTheAgentWritesNothing) {
  TempDir drive;
  write_text(drive.path() + "/C001/c.mov", "clip");
  const History h = read_history(drive.path() + "/C001", "C001");
  SealInfo info;
  info.time_micros = kDec1;
  const SealOutcome kept = seal_folder(drive.path(), h, *build_tree(drive.path()).tree, {HashFormat::Xxh128}, info, false);
  ASSERT_EQ(kept.files.size(), 1u);
  EXPECT_EQ(kept.files[0].action, "original");
  EXPECT_EQ(value_of(kept.files[0].hashes, HashFormat::Xxh128), value_of(hash_bytes("clip", {HashFormat::Xxh128}), HashFormat::Xxh128));
  EXPECT_EQ(kept.written.number, 0);
  EXPECT_FALSE(std::filesystem::exists(drive.path() + "/C001/ascmhl"));
}

}  // namespace
}  // namespace lumora::mhl
