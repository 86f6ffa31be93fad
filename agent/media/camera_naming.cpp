#include "agent/media/camera_naming.h"

#include <algorithm>
#include <regex>

#include "agent/base/text.h"

namespace lumora {

namespace {

// Each scheme: its name, the pattern (matched at the start of the name) and
// which groups hold the camera, the reel and the clip number (0: none).
struct Scheme {
  const char* name;
  const char* pattern;
  int camera, reel, clip;
};

constexpr Scheme kSchemes[] = {
    // A004C010_20100610_R1JL / A001C002_140101_R0AB: reel, clip, date, card id.
    {"ARRI", R"(^(([A-Z])\d{3})(C\d{3})_\d{6}(\d{2})?_[A-Z0-9]{4})", 2, 1, 3},
    // A001_C001_12046M: reel, clip, month/day and a camera id.
    {"RED", R"(^(([A-Z])\d{3})_(C\d{3})_[0-9A-Z]{5,6}(?:_|\.|$))", 2, 1, 3},
    // A001_08221540_C001: reel, month/day/hour/minute, clip.
    {"Blackmagic", R"(^(([A-Z])\d{3})_\d{8}_(C\d{3,4})(?:_|\.|$))", 2, 1, 3},
    // A_0001C001_190325_XY01: camera, reel, clip, date, serial.
    {"Canon", R"(^(([A-Z])_\d{4})(C\d{3})(?:_|\.|$))", 2, 1, 3},
    // C0001 (and C0001M01 sidecars): clip only.
    {"Sony", R"(^(C\d{4})(?:M\d{2})?(?:\.|$))", 0, 0, 1},
};

const std::vector<std::regex>& compiled() {
  static const std::vector<std::regex> all = [] {
    std::vector<std::regex> v;
    for (const auto& s : kSchemes) v.emplace_back(s.pattern, std::regex::ECMAScript | std::regex::optimize);
    return v;
  }();
  return all;
}

bool ends_with_folder_suffix(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size()) return false;
  std::string tail = ascii_lower(std::string(name.substr(name.size() - suffix.size())));
  return tail == suffix;
}

}  // namespace

std::optional<CameraName> parse_camera_name(std::string_view name) {
  if (name.size() > 255) return std::nullopt;
  const std::string text(name);
  const auto& regexes = compiled();
  for (size_t i = 0; i < regexes.size(); ++i) {
    std::smatch m;
    if (!std::regex_search(text, m, regexes[i])) continue;
    const Scheme& s = kSchemes[i];
    auto group = [&](int g) { return g > 0 ? m[g].str() : std::string(); };
    return CameraName{s.name, group(s.camera), group(s.reel), group(s.clip)};
  }
  return std::nullopt;
}

void apply_camera_name(ClipMedia& media, const CameraName& name) {
  if (!name.camera.empty()) media.camera = name.camera;
  if (!name.clip_number.empty()) media.clip_number = name.clip_number;
  if (media.reel.empty()) media.reel = name.reel;
}

bool is_red_magazine_folder(std::string_view name) { return ends_with_folder_suffix(name, ".rdm"); }
bool is_red_clip_folder(std::string_view name) { return ends_with_folder_suffix(name, ".rdc"); }

std::vector<std::string> red_clip_segments(const std::vector<std::string>& names) {
  std::vector<std::pair<long, std::string>> segments;
  for (const auto& n : names) {
    if (!ends_with_folder_suffix(n, ".r3d")) continue;
    const std::string stem = n.substr(0, n.size() - 4);
    const auto us = stem.rfind('_');
    const std::string number = us == std::string::npos ? "" : stem.substr(us + 1);
    long index = -1;
    if (!number.empty() && number.size() <= 6 &&
        number.find_first_not_of("0123456789") == std::string::npos)
      index = std::stol(number);
    segments.emplace_back(index, n);
  }
  std::sort(segments.begin(), segments.end());
  std::vector<std::string> out;
  for (auto& s : segments) out.push_back(std::move(s.second));
  return out;
}

}  // namespace lumora
