// The machine's mount table: where file systems are mounted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// Whether the system keeps /Volumes as its folder of mounted volumes, each
// entry a volume (macOS). Elsewhere /Volumes, where it exists, is an ordinary
// folder, and its volumes are the mount points directly below it.
bool volumes_folder_lists_volumes();

// Mount points of every mounted file system, in the table's order; empty
// when the table cannot be read.
std::vector<std::string> mount_points();

// The mount points (fifth field, with the kernel's octal escapes such as
// "\040" for a blank undone) of a Linux mountinfo text.
std::vector<std::string> mountinfo_mount_points(std::string_view mountinfo);

}  // namespace lumora
