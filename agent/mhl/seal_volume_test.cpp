// Sealing on real tmpfs volumes (a private mount namespace, as root).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agent/mhl/mhl_test_support.h"
#include "agent/mhl/seal_test_support.h"
#include "tests/support/volumes.h"

namespace lumora::mhl {
namespace {

using namespace lumora::mhl::testing;

// Mounts a fresh volume for each test and puts one card folder with two clips on it, one of 1 MiB
// and one of 8 bytes. When no sandbox is available, GTEST_SKIP returns from SetUp early and the
// test body does not run, so no test works with an empty `volume_`.
class SealVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = lumora::testing::VolumeSandbox::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    sandbox_ = std::make_unique<lumora::testing::VolumeSandbox>();
    volume_ = sandbox_->mount_volume("Shoot Day 1");
    write_text(volume_ + "/A002R2EC/Clips/A002C001.mov", std::string(1 << 20, 'v'));
    write_text(volume_ + "/A002R2EC/Clips/A002C002.mov", "clip two");
  }
  std::unique_ptr<lumora::testing::VolumeSandbox> sandbox_;
  std::string volume_;
};

TEST_F(SealVolume, ASealWrittenToAVolumeReadsBack) {
  const SealResult r = seal_folder(volume_, "A002R2EC", {HashFormat::Xxh64, HashFormat::Xxh128}, 1796120100ll * 1000000);
  const History h = read_history(volume_ + "/A002R2EC", "A002R2EC");
  // The streamed front() is evaluated only when the check fails, so it is not called on an empty
  // list.
  EXPECT_TRUE(h.problems.empty()) << h.problems.front();
  ASSERT_EQ(h.generations.size(), 1u);
  EXPECT_EQ(h.generations[0].file_name, r.file_name);
  EXPECT_EQ(h.generations[0].c4, r.c4);
  // Keys are relative to the sealed folder, not the volume, hence no A002R2EC in front of Clips.
  ASSERT_EQ(h.files.size(), 2u);
  EXPECT_EQ(value_of(h.files.at("Clips/A002C002.mov").hashes, HashFormat::Xxh128),
            value_of(hash_bytes("clip two", {HashFormat::Xxh128}), HashFormat::Xxh128));
  // Nothing but the two files in ascmhl/: no temporary file left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(volume_ + "/A002R2EC/ascmhl"), {}), 2);
}

TEST_F(SealVolume, AReadOnlyVolumeRefusesTheSealAndKeepsNothing) {
  // The single quotes make the shell take a path with spaces, as in the name Shoot Day 1, as one
  // argument.
  ASSERT_EQ(std::system(("mount -o remount,ro '" + volume_ + "'").c_str()), 0);
  try {
    seal_folder(volume_, "A002R2EC", {HashFormat::Xxh64}, 1796120100ll * 1000000);
    FAIL() << "sealed a read-only volume";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EROFS) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(volume_ + "/A002R2EC/ascmhl"));
}

}  // namespace
}  // namespace lumora::mhl
