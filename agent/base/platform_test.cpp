// The machine seams: usable CPUs under an affinity mask, and the disk kind
// rule over a folder laid out like /sys.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/base/platform/cpus.h"
#include "agent/base/platform/disk_kind.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

#if defined(__linux__)
// usable_cpu_count() in a child pinned to the first `count` CPUs of this
// process's mask; -1 when the mask has fewer.
int count_when_pinned_to(int count) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < count) return -1;
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) _exit(255);
    _exit(static_cast<int>(std::min(usable_cpu_count(), 254u)));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(UsableCpus, FollowTheAffinityMask) {
  for (int count : {1, 2, 3}) {
    const int seen = count_when_pinned_to(count);
    if (seen == -1) continue;  // a machine with fewer CPUs
    EXPECT_EQ(seen, count) << "pinned to " << count;
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&mine)));
}
#endif

// A folder laid out like /sys: devices under devices/, dev/block/MAJ:MIN
// links to them.
class FakeSys {
 public:
  FakeSys() : root_(fs::temp_directory_path() / ("lumora-sys-" + std::to_string(getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "dev" / "block");
  }
  ~FakeSys() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

  // A device folder (relative to devices/) with a queue/rotational value
  // ("" for none), linked as MAJ:MIN.
  void device(const std::string& where, const std::string& id, const std::string& rotational) {
    const fs::path dir = root_ / "devices" / where;
    fs::create_directories(dir);
    if (!rotational.empty()) {
      fs::create_directories(dir / "queue");
      std::ofstream(dir / "queue" / "rotational") << rotational << "\n";
    }
    fs::create_directory_symlink(fs::path("../../devices") / where, root_ / "dev" / "block" / id);
  }
  void partition(const std::string& where, const std::string& id) {
    device(where, id, "");
    std::ofstream(root_ / "devices" / where / "partition") << "1\n";
  }
  // The device's driver link (device/driver) to a driver folder `driver`.
  void driver(const std::string& where, const std::string& driver) {
    const fs::path drivers = root_ / "bus" / "drivers" / driver;
    fs::create_directories(drivers);
    fs::create_directories(root_ / "devices" / where / "device");
    fs::create_directory_symlink(drivers, root_ / "devices" / where / "device" / "driver");
  }
  // `upper` is built over `lower` (device-mapper's slaves/ links).
  void slave(const std::string& upper, const std::string& lower) {
    const fs::path slaves = root_ / "devices" / upper / "slaves";
    fs::create_directories(slaves);
    fs::create_directory_symlink(root_ / "devices" / lower, slaves / fs::path(lower).filename());
  }

 private:
  fs::path root_;
};

TEST(DiskKind, BlockDeviceRule) {
  FakeSys sys;
  sys.device("pci0/block/sda", "8:0", "1");
  sys.partition("pci0/block/sda/sda1", "8:1");
  sys.device("pci1/block/nvme0n1", "259:0", "0");
  sys.partition("pci1/block/nvme0n1/nvme0n1p2", "259:2");
  sys.device("virtual/block/loop3", "7:3", "1");
  sys.device("virtual/block/loop4", "7:4", "0");
  // A mapped device over a spinning partition says 0 of itself.
  sys.device("virtual/block/dm-0", "253:0", "0");
  sys.slave("virtual/block/dm-0", "pci0/block/sda/sda1");
  // One over the solid-state partition only.
  sys.device("virtual/block/dm-1", "253:1", "1");
  sys.slave("virtual/block/dm-1", "pci1/block/nvme0n1/nvme0n1p2");
  // A mirror of both: any spinning member makes it rotational.
  sys.device("virtual/block/md0", "9:0", "0");
  sys.slave("virtual/block/md0", "pci1/block/nvme0n1/nvme0n1p2");
  sys.slave("virtual/block/md0", "pci0/block/sda/sda1");
  sys.device("virtual/block/odd", "7:9", "yes");
  // A virtual machine's virtio disk says 1 whatever backs it; a SATA disk's
  // driver is believed.
  sys.device("pci2/virtio1/block/vda", "254:0", "1");
  sys.driver("pci2/virtio1/block/vda", "virtio_blk");
  sys.partition("pci2/virtio1/block/vda/vda1", "254:1");
  sys.driver("pci0/block/sda", "sd");
  sys.device("virtual/block/dm-2", "253:2", "1");
  sys.slave("virtual/block/dm-2", "pci2/virtio1/block/vda/vda1");

  const struct {
    unsigned major, minor;
    std::optional<bool> expected;
  } cases[] = {
      {8, 0, true},      {8, 1, true},  {259, 0, false}, {259, 2, false},      {7, 3, true},
      {7, 4, false},     {253, 0, true}, {253, 1, false}, {9, 0, true},        {7, 9, std::nullopt},
      {8, 7, std::nullopt}, {254, 0, std::nullopt}, {254, 1, std::nullopt}, {253, 2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(block_device_is_rotational(sys.root(), c.major, c.minor), c.expected)
        << c.major << ":" << c.minor;
}

TEST(DiskKind, PathsWithoutADisk) {
  EXPECT_FALSE(volume_is_rotational("/proc"));
  EXPECT_FALSE(volume_is_rotational("/no/such/path"));
}

}  // namespace
}  // namespace lumora
