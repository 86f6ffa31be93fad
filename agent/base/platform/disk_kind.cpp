#include "agent/base/platform/disk_kind.h"

#include <sys/stat.h>
#include <sys/types.h>

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <DiskArbitration/DiskArbitration.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/storage/IOStorageDeviceCharacteristics.h>
#include <sys/mount.h>
#elif defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace lumora {

namespace {

namespace fs = std::filesystem;

// Devices stacked deeper than this are not followed further.
constexpr int kMaxStackDepth = 8;

// Drivers of paravirtual disks, which learn nothing of the storage behind
// them: their queue says rotational whatever the host holds (a virtual
// machine's virtio disk on flash says 1), so it is no answer.
constexpr std::string_view kUninformedDrivers[] = {"virtio_blk", "vbd"};

// The answer for the device folder `dir` (a /sys/devices/.../block/NAME).
std::optional<bool> rotational_at(const fs::path& dir, int depth) {
  std::error_code ec;
  fs::path device = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // A partition's queue is its disk's: the folder above it.
  if (fs::exists(device / "partition", ec)) device = device.parent_path();
  if (depth < kMaxStackDepth && fs::is_directory(device / "slaves", ec)) {
    bool any = false, rotational = false;
    for (const auto& slave : fs::directory_iterator(device / "slaves", ec)) {
      any = true;
      if (rotational_at(slave.path(), depth + 1).value_or(false)) rotational = true;
    }
    if (any) return rotational;
  }
  const fs::path driver = fs::canonical(device / "device" / "driver", ec);
  if (!ec)
    for (std::string_view uninformed : kUninformedDrivers)
      if (driver.filename() == uninformed) return std::nullopt;
  std::ifstream in(device / "queue" / "rotational");
  int value = -1;
  if (!(in >> value) || (value != 0 && value != 1)) return std::nullopt;
  return value == 1;
}

}  // namespace

std::optional<bool> block_device_is_rotational(const std::string& sys_root, unsigned major,
                                               unsigned minor) {
  const std::string id = std::to_string(major) + ":" + std::to_string(minor);
  return rotational_at(fs::path(sys_root) / "dev" / "block" / id, 0);
}

#if defined(__APPLE__)

namespace {

// Releases a Core Foundation object at the end of its scope.
struct CfRelease {
  CFTypeRef ref;
  ~CfRelease() {
    if (ref) CFRelease(ref);
  }
};

}  // namespace

bool volume_is_rotational(const std::string& path) {
  struct statfs sf;
  if (::statfs(path.c_str(), &sf) != 0) return false;
  DASessionRef session = DASessionCreate(kCFAllocatorDefault);
  CfRelease session_guard{session};
  if (!session) return false;
  // f_mntfromname is "/dev/disk4s1" for a disk's volume; others (network
  // shares, devfs) name no disk and are not rotational.
  DADiskRef disk = DADiskCreateFromBSDName(kCFAllocatorDefault, session, sf.f_mntfromname);
  CfRelease disk_guard{disk};
  if (!disk) return false;
  io_service_t media = DADiskCopyIOMedia(disk);
  if (media == IO_OBJECT_NULL) return false;
  // The storage device above the media (an APFS volume's container, the
  // physical disk's driver) states its characteristics.
  CFTypeRef found = IORegistryEntrySearchCFProperty(
      media, kIOServicePlane, CFSTR(kIOPropertyDeviceCharacteristicsKey), kCFAllocatorDefault,
      kIORegistryIterateRecursively | kIORegistryIterateParents);
  IOObjectRelease(media);
  CfRelease found_guard{found};
  if (!found || CFGetTypeID(found) != CFDictionaryGetTypeID()) return false;
  CFTypeRef medium = CFDictionaryGetValue(static_cast<CFDictionaryRef>(found),
                                          CFSTR(kIOPropertyMediumTypeKey));
  if (!medium || CFGetTypeID(medium) != CFStringGetTypeID()) return false;
  return CFStringCompare(static_cast<CFStringRef>(medium), CFSTR(kIOPropertyMediumTypeRotationalKey),
                         0) == kCFCompareEqualTo;
}

#elif defined(__linux__)

bool volume_is_rotational(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Major 0: no block device (tmpfs, overlay, network file systems).
  if (major(st.st_dev) == 0) return false;
  return block_device_is_rotational("/sys", major(st.st_dev), minor(st.st_dev)).value_or(false);
}

#else
#error "no disk kind for this system"
#endif

}  // namespace lumora
