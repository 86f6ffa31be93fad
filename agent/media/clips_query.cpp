/*
 * Answers timecode, listing and summary questions about a clips document. list_clips and
 * summarize_clips both walk the path-ordered map through for_each_below and differ in what their
 * visitor collects. Timecode questions concern a single clip: clip_timecode_range turns its start
 * and length into frame numbers, and clip_holds_timecode converts the asked timecode at the same
 * rate and compares.
 */
#include "agent/media/clips_query.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace lumora {

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Calls `visit(path, entry)` for every clip below `folder`, in path order.
template <class Visit>
void for_each_below(const ClipsDocument& doc, std::string_view folder, Visit&& visit) {
  folder = trim_slashes(folder);
  if (folder.empty()) {
    for (const auto& [path, entry] : doc.clips) visit(path, entry);
    return;
  }
  // The added slash keeps "A003" from matching "A0030/other.mxf". Paths with a common prefix are
  // neighbours in the map, so the walk starts at the first possible one and stops at the first
  // that lacks the prefix.
  const std::string prefix = std::string(folder) + "/";
  for (auto it = doc.clips.lower_bound(prefix); it != doc.clips.end() && it->first.starts_with(prefix); ++it)
    visit(it->first, it->second);
}

// A missing codec name becomes "Unknown", so the clip still gets a row and the codec counts add up
// to the clip count.
std::string codec_key(const ClipMedia& m) {
  if (m.kind == "sequence") return "Image sequence";
  if (m.kind == "video") return m.video_codec.empty() ? "Unknown" : m.video_codec;
  return m.audio_codec.empty() ? "Unknown" : m.audio_codec;
}

struct Tally {
  int64_t count = 0;
  double seconds = 0;
};

Json tally_list(const std::map<std::string, Tally>& tallies, const char* key) {
  std::vector<std::pair<std::string, Tally>> rows(tallies.begin(), tallies.end());
  // The rows arrive sorted by name from the map. The sort has to be stable, since it compares
  // counts alone and leaves ties in that name order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  Json out = Json::array();
  // Seconds are rounded to the millisecond here, after summing, so that rounding errors do not add
  // up over many clips.
  for (const auto& [name, t] : rows)
    out.push_back(Json{{key, name}, {"count", t.count}, {"durationSeconds", std::round(t.seconds * 1000) / 1000}});
  return out;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> clip_timecode_range(const ClipMedia& media) {
  const Rational rate = parse_frame_rate(media.frame_rate_exact);
  if (media.start_timecode.empty() || !rate.valid()) return std::nullopt;
  auto first = timecode_to_frames(media.start_timecode, rate);
  if (!first) return std::nullopt;
  // A positive frame count wins. The seconds stand in when it is absent or not positive: 10 s at
  // 25/1 gives 250 frames.
  int64_t length = media.duration_frames.value_or(0);
  if (length <= 0 && media.duration_seconds) length = std::llround(*media.duration_seconds * rate.value());
  if (length <= 0) return std::nullopt;
  return std::make_pair(*first, *first + length);
}

bool clip_holds_timecode(const ClipMedia& media, std::string_view timecode) {
  auto range = clip_timecode_range(media);
  if (!range) return false;
  auto t = timecode_to_frames(timecode, parse_frame_rate(media.frame_rate_exact));
  return t && *t >= range->first && *t < range->second;
}

Json list_clips(const ClipsDocument& doc, std::string_view folder, size_t offset, size_t limit) {
  Json clips = Json::array();
  int64_t total = 0;
  for_each_below(doc, folder, [&](const std::string& path, const ClipEntry& e) {
    // Counted before the page is applied, so the total covers clips outside it too.
    const size_t index = static_cast<size_t>(total++);
    // The first test keeps the subtraction from wrapping below zero, and subtracting avoids offset
    // + limit, which could overflow for a huge limit.
    if (index < offset || index - offset >= limit) return;
    const auto slash = path.rfind('/');
    clips.push_back(Json{{"path", path},
                         {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
                         {"sizeBytes", e.size_bytes},
                         {"media", clip_media_to_json(e.media)}});
  });
  return Json{{"clips", std::move(clips)}, {"total", total}};
}

Json summarize_clips(const ClipsDocument& doc, std::string_view folder) {
  int64_t count = 0;
  double seconds = 0;
  std::map<std::string, Tally> by_codec, by_resolution, by_rate;
  for_each_below(doc, folder, [&](const std::string&, const ClipEntry& e) {
    const ClipMedia& m = e.media;
    if (m.kind.empty()) return;  // not read
    // A clip without a duration still counts, with zero seconds.
    const double d = m.duration_seconds.value_or(0);
    ++count;
    seconds += d;
    auto add = [&](std::map<std::string, Tally>& tallies, const std::string& key) {
      Tally& t = tallies[key];
      ++t.count;
      t.seconds += d;
    };
    add(by_codec, codec_key(m));
    // Clips without a size or rate are left out of these two lists, whose counts can therefore be
    // lower than clipCount.
    if (m.width && m.height) add(by_resolution, std::to_string(*m.width) + "x" + std::to_string(*m.height));
    if (!m.frame_rate.empty()) add(by_rate, m.frame_rate);
  });
  return Json{{"clipCount", count},
              {"totalDurationSeconds", std::round(seconds * 1000) / 1000},
              {"byCodec", tally_list(by_codec, "codec")},
              {"byResolution", tally_list(by_resolution, "resolution")},
              {"byFrameRate", tally_list(by_rate, "frameRate")}};
}

}  // namespace lumora
