// The disk kind of real volumes: a tmpfs, and an ext4 image on a loop
// device whose queue/rotational the test sets both ways.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/base/platform/disk_kind.h"
#include "agent/catalog/tree.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::VolumeSandbox;

// What a shell command printed (its first line), "" when it failed.
std::string first_line_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  char line[512] = {0};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = ::pclose(p);
  if (!got || rc != 0) return "";
  std::string out = line;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class DiskKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = VolumeSandbox::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    sandbox_ = std::make_unique<VolumeSandbox>();
  }
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    if (!loop_.empty()) std::system(("losetup -d " + loop_ + " 2>/dev/null").c_str());
    if (!image_.empty()) fs::remove(image_);
    sandbox_.reset();
  }

  // Mounts an ext4 image on a fresh loop device at /Volumes/<name>; false
  // (the test skips) when the machine has no loop devices to give.
  bool mount_loop_volume(const std::string& name) {
    image_ = fs::temp_directory_path() / ("lumora-disk-kind-" + std::to_string(::getpid()) + ".img");
    if (std::system(("truncate -s 32M " + image_ + " && mkfs.ext4 -q -F " + image_ + " >/dev/null 2>&1").c_str()) != 0)
      return false;
    loop_ = first_line_of("losetup -f --show " + image_ + " 2>/dev/null");
    if (loop_.empty()) return false;
    mounted_ = VolumeSandbox::root() + "/" + name;
    fs::create_directories(mounted_);
    if (::mount(loop_.c_str(), mounted_.c_str(), "ext4", 0, nullptr) != 0) {
      mounted_.clear();
      return false;
    }
    return true;
  }

  // Sets the loop device's queue/rotational.
  void set_loop_rotational(bool rotational) {
    const std::string queue = "/sys/block/" + fs::path(loop_).filename().string() + "/queue/rotational";
    std::ofstream(queue) << (rotational ? "1" : "0") << "\n";
    std::ifstream back(queue);
    int value = -1;
    back >> value;
    ASSERT_EQ(value, rotational ? 1 : 0) << queue;
  }

  std::unique_ptr<VolumeSandbox> sandbox_;
  std::string image_, loop_, mounted_;
};

TEST_F(DiskKindTest, TmpfsIsNotRotational) {
  const std::string volume = sandbox_->mount_volume("Ram Disk");
  fs::create_directories(volume + "/A001");
  EXPECT_FALSE(volume_is_rotational(volume));
  EXPECT_FALSE(volume_is_rotational(volume + "/A001"));
  EXPECT_EQ(walk_threads_for(0, volume_is_rotational(volume), 12), kMaxWalkThreads);
}

TEST_F(DiskKindTest, LoopDeviceSaysWhatTheKernelSays) {
  if (!mount_loop_volume("Spinning")) GTEST_SKIP() << "no loop device or ext4 image could be made";
  fs::create_directories(mounted_ + "/A001/Clips");
  for (bool rotational : {true, false, true}) {
    set_loop_rotational(rotational);
    EXPECT_EQ(volume_is_rotational(mounted_), rotational);
    EXPECT_EQ(volume_is_rotational(mounted_ + "/A001/Clips"), rotational);
    // One thread on the spinning disk unless the setting says otherwise.
    EXPECT_EQ(walk_threads_for(0, volume_is_rotational(mounted_), 8), rotational ? 1u : kMaxWalkThreads);
    EXPECT_EQ(walk_threads_for(6, volume_is_rotational(mounted_), 8), 6u);
  }
}

}  // namespace
}  // namespace lumora
