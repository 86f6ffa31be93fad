// Looking at the machine's volumes: which are mounted under the volume roots
// (/Volumes on macOS; see volume_roots() for other systems), how
// large and full a volume is, how volume paths and names are normalised for
// comparison and display, and whether a registered drive path is available.
//
// Everything here is stateless and thread-safe. The normalisers and the
// availability test never throw and start no process (the availability test
// runs under the registry lock). Callers holding a JSON value that may not be
// text convert it with volume_value_text() first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/process.h"
#include "agent/base/json.h"

namespace lumora {

inline constexpr size_t kMaxVolumePathLength = 1024;  // characters
inline constexpr size_t kMaxVolumeNameLength = 240;   // characters

// Total, used and free size of a volume in bytes.
struct DiskUsage {
  int64_t total = 0;
  int64_t used = 0;
  int64_t free = 0;
  bool operator==(const DiskUsage&) const = default;
};

// "Any value" as text: absent/null is "", strings as they are, other values
// in their compact JSON form.
std::string volume_value_text(const Json& value);

// Trimmed; every trailing "/" removed unless the text is exactly "/"; cut to
// 1024 characters. "/Volumes/X///" -> "/Volumes/X", "//" -> "".
std::string normalize_volume_path(std::string_view value);
// Last non-empty component of the normalised path, or "".
std::string volume_path_basename(std::string_view value);
// White-space runs collapsed to one blank and trimmed, cut to 240 characters;
// when that is empty, the last component of `fallback_path`, else
// "Mounted volume". Never empty.
std::string normalize_volume_name(std::string_view value, std::string_view fallback_path = {});

inline constexpr const char* kVolumesFolder = "/Volumes";

// The folders whose direct children are volumes. Where the system keeps
// /Volumes as its folder of volumes (`volumes_folder_lists_volumes`, macOS)
// it is the one root. Elsewhere the roots are /Volumes where it exists and
// the folders Linux desktops mount removable and external media in,
// /media/<user> and /run/media/<user>; their volumes come from the mount
// table, so an empty /Volumes adds nothing and hides nothing.
std::vector<std::string> default_volume_roots(bool volumes_folder_lists_volumes, bool volumes_folder_exists,
                                              const std::string& user);
// Configures the roots for the process (the CATALOG_VOLUME_ROOTS setting):
// entries normalised, relative and empty ones dropped; an empty list goes
// back to the default. Thread-safe.
void set_volume_roots(const std::vector<std::string>& roots);
// The configured roots, else the default for this machine as it is now.
std::vector<std::string> volume_roots();

// "<root>/<first component below the root>" for the volume root the path
// lies below (/Volumes or one of volume_roots()), or "".
std::string volume_mount_root(std::string_view value);
// The key of the volume a path lies on: its mount root, else the normalised
// absolute path; "" for empty or relative paths and for a volume root itself.
std::string normalize_mounted_volume_key(std::string_view value);
// True when the path exists (links followed, a leading "~" expanded) and,
// when it lies below a volume root, its <root>/<Name> folder is a mount
// point. A folder left behind under a root after an eject is not available.
bool volume_path_is_available(std::string_view value);

// Rows {"name", "path"} for every visible entry of `volumes_root` (the
// default is the real /Volumes), ordered by lower-cased name, duplicates by
// lower-cased path dropped. Never throws; a listing failure is logged and
// gives an empty list.
std::vector<Json> list_mounted_volumes(const std::string& volumes_root = kVolumesFolder);

// Rows {"name", "path"} for the volumes under `roots`: /Volumes as
// list_mounted_volumes() lists it when `volumes_folder_lists_volumes`; any
// other root (and /Volumes otherwise) gives the entries of `mount_points`
// that lie directly below it (a folder there that is not mounted is not a
// volume). Hidden names skipped, ordered by lower-cased name, duplicates by
// lower-cased path dropped.
std::vector<Json> list_volumes_under_roots(const std::vector<std::string>& roots,
                                           const std::vector<std::string>& mount_points,
                                           bool volumes_folder_lists_volumes);
// The same for volume_roots(), the system's mount table and its rule for
// /Volumes.
std::vector<Json> list_system_volumes();

// File-system statistics of `path` (statvfs): total = blocks x fragment
// size, free = blocks available to unprivileged users x fragment size,
// used = (blocks - free blocks) x fragment size. Throws std::system_error.
DiskUsage statvfs_usage_bytes(const std::string& path);

// Usage of the volume holding `path`. On macOS the `diskutil info` and then
// the `df -kP` figures are preferred; elsewhere (and whenever both tools fail)
// the statvfs figures are used. Throws std::system_error only when the
// statvfs step fails (path gone or unreadable).
DiskUsage disk_usage_bytes(const std::string& path);

// The macOS preference order given the statvfs `fallback`: `diskutil info
// <path>` when it exits 0 and parses, else `df -kP <path>` when it exits 0
// and parses, else `fallback`. `run` runs one command (an argument vector);
// tests pass a fake.
DiskUsage disk_usage_from_tools(const std::string& path, const DiskUsage& fallback,
                                const CommandRunner& run);

// Parses `diskutil info` output: the first "total" line ("Total Size",
// "Volume Total Space", "Container Total Space", "Capacity") and the first
// "free" line ("Free Space", "Volume Free Space", "Container Free Space",
// "Available") with a "(<n> Bytes)" figure at the end of the line.
// nullopt when either is missing. used = total - free, at least 0.
std::optional<DiskUsage> parse_diskutil_usage_bytes(std::string_view text);
// Parses `df -kP` output: the last non-blank line, "<fs> <total> <used>
// <avail> ..." in 1024-byte blocks. nullopt with fewer than two non-blank
// lines or when the last line does not match.
std::optional<DiskUsage> parse_df_disk_usage_bytes(std::string_view text);

}  // namespace lumora
