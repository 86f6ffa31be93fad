// The list of mounted volumes that the app posts to the agent, its
// signature, and the request body.
//
// The list holds one entry per name in the volumes folder that, trimmed of
// white space and line breaks, is not empty and does not start with ".". Its
// path is "/Volumes/<name>" without trailing "/". Entries are unique by
// lower-cased path (the first in listing order wins) and sorted stably by
// lower-cased name, then lower-cased path, comparing the canonically
// composed (NFC) forms by code point.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumora::menubar {

struct VolumeEntry {
  std::string name;
  std::string path;
  bool isMounted = true;
};

inline constexpr const char* kVolumesFolder = "/Volumes";

// Builds the list from the entry names of the volumes folder in listing
// order; nullopt (the folder could not be listed) gives an empty list.
std::vector<VolumeEntry> build_volume_list(const std::optional<std::vector<std::string>>& names);

// The same over several volume folders: each entry's path is
// "<folder>/<name>"; the lists are merged, then deduplicated and sorted.
struct FolderListing {
  std::string folder;
  std::optional<std::vector<std::string>> names;
};
std::vector<VolumeEntry> build_volume_list(const std::vector<FolderListing>& listings);

// The folders whose entries are volumes on Linux, as the agent takes them
// there: /Volumes where it exists, and /media/<user> and /run/media/<user>
// (the folders Linux desktops mount drives in), so an empty /Volumes hides
// no drive; `configured` (comma-separated, the CATALOG_VOLUME_ROOTS
// setting) replaces them when it names any folder.
std::vector<std::string> volume_folders(const std::string& configured, bool volumes_folder_exists,
                                        const std::string& user);

// The list as JSON with every object's keys sorted; when it cannot be
// serialised (text that is not UTF-8), the entry count in decimal.
std::string volume_list_signature(const std::vector<VolumeEntry>& list);

// Compact JSON {"volumes":[{"name","path","isMounted"}...],"source":"menu-app",
// "event":reason}; nullopt when it cannot be serialised.
std::optional<std::string> volume_sync_body(const std::vector<VolumeEntry>& list, const std::string& reason);

// Trims Unicode white space and line breaks at both ends of UTF-8 text.
std::string trim_space_and_newlines(const std::string& text);

// Full Unicode lower-casing of UTF-8 text (root locale).
std::string unicode_lower(const std::string& text);

}  // namespace lumora::menubar
