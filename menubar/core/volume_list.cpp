/*
 * Turns raw directory names into a trimmed, deduplicated and sorted list of volumes, and turns
 * such a list into JSON. volume_folders chooses the folders, build_volume_list merges their
 * listings, and both JSON functions write entries in the order they receive them. Text is
 * converted to ICU strings just for lower-casing and comparing, so names and paths keep their own
 * case and composition.
 */
#include "menubar/core/volume_list.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace lumora::menubar {

namespace {

// U8_NEXT and U8_PREV give a negative value for malformed bytes; rejecting it makes trimming stop
// at such a byte instead of removing it.
bool is_space_or_newline(UChar32 c) {
  return c >= 0 && (u_isUWhiteSpace(c) || c == 0x85 || c == 0x2028 || c == 0x2029);
}

icu::UnicodeString nfc(const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return s;
  icu::UnicodeString out = n->normalize(s, status);
  return U_FAILURE(status) ? s : out;
}

// Sort key: NFC form of the fully lower-cased text.
icu::UnicodeString sort_key(const std::string& text) {
  // fromUTF8 replaces malformed bytes with U+FFFD, so a name that is not UTF-8 still gets a key.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s.toLower(icu::Locale::getRoot());
  return nfc(s);
}

}  // namespace

std::string trim_space_and_newlines(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (!is_space_or_newline(c)) break;
    begin = i;
  }
  // Stepping back is bounded by begin, so text that is all white space leaves end equal to begin
  // and gives an empty result.
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (!is_space_or_newline(c)) break;
    end = i;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string unicode_lower(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::vector<VolumeEntry> build_volume_list(const std::optional<std::vector<std::string>>& names) {
  return build_volume_list(std::vector<FolderListing>{{kVolumesFolder, names}});
}

std::vector<std::string> volume_folders(const std::string& configured, bool volumes_folder_exists,
                                        const std::string& user) {
  std::vector<std::string> folders;
  std::string rest = configured;
  while (!rest.empty()) {
    // Without a comma, npos makes substr take the whole remainder, and rest then becomes empty,
    // which ends the loop.
    const size_t comma = rest.find(',');
    std::string folder = trim_space_and_newlines(rest.substr(0, comma));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Blank and relative pieces are dropped: " /mnt/usb/ , relative" leaves only /mnt/usb.
    if (folder.starts_with('/')) folders.push_back(folder);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  if (!folders.empty()) return folders;
  if (volumes_folder_exists) folders.push_back(kVolumesFolder);
  // A name containing a slash would change the depth of the two paths below, so it adds no folder.
  if (!user.empty() && user.find('/') == std::string::npos) {
    folders.push_back("/media/" + user);
    folders.push_back("/run/media/" + user);
  }
  if (folders.empty()) folders.push_back(kVolumesFolder);
  return folders;
}

std::vector<VolumeEntry> build_volume_list(const std::vector<FolderListing>& listings) {
  std::vector<VolumeEntry> list;
  std::set<std::string> taken;  // lower-cased paths
  for (const FolderListing& listing : listings) {
    if (!listing.names) continue;
    std::string folder = listing.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (const std::string& raw : *listing.names) {
      std::string name = trim_space_and_newlines(raw);
      if (name.empty() || name.front() == '.') continue;
      std::string path = trim_space_and_newlines(folder + "/" + name);
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      // The key is the whole path, so one name in two folders gives two entries, while "b" and "B"
      // in /Volumes both become /volumes/b and only the first is kept.
      if (!taken.insert(unicode_lower(path)).second) continue;
      list.push_back(VolumeEntry{name, path, true});
    }
  }
  // Keys are computed once per entry, and indices are sorted instead of entries so that keys[i]
  // keeps matching list[i]; entries are moved out only after the sort.
  std::vector<std::pair<icu::UnicodeString, icu::UnicodeString>> keys;
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    order[i] = i;
    keys.emplace_back(sort_key(list[i].name), sort_key(list[i].path));
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = keys[a].first.compareCodePointOrder(keys[b].first);
    if (c != 0) return c < 0;
    return keys[a].second.compareCodePointOrder(keys[b].second) < 0;
  });
  std::vector<VolumeEntry> sorted;
  sorted.reserve(list.size());
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  return sorted;
}

std::string volume_list_signature(const std::vector<VolumeEntry>& list) {
  nlohmann::json arr = nlohmann::json::array();  // std::map objects: keys sorted
  for (const VolumeEntry& e : list) {
    // Each inner pair starts with a string, so nlohmann reads the braces as an object and not as
    // an array.
    arr.push_back({{"name", e.name}, {"path", e.path}, {"isMounted", e.isMounted}});
  }
  try {
    return arr.dump();
  } catch (const nlohmann::json::exception&) {
    return std::to_string(list.size());
  }
}

std::optional<std::string> volume_sync_body(const std::vector<VolumeEntry>& list, const std::string& reason) {
  nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
  for (const VolumeEntry& e : list) {
    // ordered_json writes members in insertion order, so the order of these assignments fixes the
    // order in the request body.
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["name"] = e.name;
    row["path"] = e.path;
    row["isMounted"] = e.isMounted;
    volumes.push_back(std::move(row));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["volumes"] = std::move(volumes);
  body["source"] = "menu-app";
  body["event"] = reason;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace lumora::menubar
