// What kind of disk holds a volume: a spinning one, where reading folders
// in parallel makes the heads seek between them, or one without seeks.
#pragma once

#include <optional>
#include <string>

namespace lumora {

// Whether the file system holding `path` lies on a rotational disk. False
// when it cannot be told (no such path, no block device behind it such as
// tmpfs or a network share, a system that does not say): the answer only
// chooses how many threads read the drive, and reading in parallel is right
// for every disk that does not seek.
//
// Linux: the block device of the path's st_dev, found through
// /sys/dev/block/MAJ:MIN; a partition answers for its whole disk, a device
// built over others (device mapper, md RAID: a non-empty "slaves" folder)
// is rotational when any of the devices under it is, a paravirtual disk
// (virtio-blk, Xen's vbd: its driver cannot know the storage behind it, and
// the kernel calls it rotational regardless) tells nothing, and any other
// device (a loop device included) says what its queue/rotational says.
// macOS: the "Medium Type" IOKit reports for the storage device under the
// volume's BSD disk ("Rotational" or "Solid State").
bool volume_is_rotational(const std::string& path);

// The Linux rule above for device MAJ:MIN, read under `sys_root` (/sys, or
// a folder laid out like it in tests); nullopt when the device is unknown
// there or states nothing.
std::optional<bool> block_device_is_rotational(const std::string& sys_root, unsigned major,
                                               unsigned minor);

}  // namespace lumora
