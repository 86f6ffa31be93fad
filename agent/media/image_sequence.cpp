/*
 * Groups the names of a listing into image sequences in two passes. The first splits each name
 * into prefix, number and extension and collects frames under the prefix and extension; the second
 * sorts each group, drops those with fewer than two distinct numbers, and derives range, gaps and
 * members. Names that no sequence claimed are returned as the others.
 */
#include "agent/media/image_sequence.h"

#include <algorithm>
#include <map>

#include "agent/base/text.h"

namespace lumora {

namespace {

// The views point into the caller's name, as do the group keys made from them, so the listing's
// text has to outlive the grouping.
struct Frame {
  std::string_view prefix;
  std::string_view extension;
  size_t digits = 0;
  int64_t number = 0;
};

// Frame numbers of up to 9 digits (a day of frames at 1000 fps fits).
bool parse_frame(std::string_view name, Frame& out) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  // Lower case serves the lookup alone. The extension is kept as written, so ".dpx" and ".DPX"
  // form separate groups.
  const std::string lower = ascii_lower(ext);
  if (std::find(std::begin(kSequenceExtensions), std::end(kSequenceExtensions), lower) ==
      std::end(kSequenceExtensions))
    return false;
  // Walks back from the dot over the digits: "SH010_comp_v003.1001.exr" splits into
  // "SH010_comp_v003.", four digits and 1001, leaving the earlier numbers in the prefix.
  size_t start = dot;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  const size_t digits = dot - start;
  if (digits == 0 || digits > 9) return false;
  int64_t number = 0;
  for (size_t i = start; i < dot; ++i) number = number * 10 + (name[i] - '0');
  out = {name.substr(0, start), ext, digits, number};
  return true;
}

// Pads but never cuts: 7 at width 4 is "0007", 10000 stays "10000".
std::string padded(int64_t n, size_t width) {
  std::string s = std::to_string(n);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

}  // namespace

std::string ImageSequence::display_name() const {
  return prefix + "[" + padded(first_frame, padding) + "-" + padded(last_frame, padding) + "]" + extension;
}

SequenceGrouping group_image_sequences(const std::vector<std::string_view>& names) {
  struct Group {
    size_t first_seen;
    size_t padding = SIZE_MAX;
    std::vector<std::pair<int64_t, size_t>> frames;  // number, index
  };
  std::map<std::pair<std::string_view, std::string_view>, Group> groups;
  std::vector<bool> grouped(names.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    Frame f;
    if (!parse_frame(names[i], f)) continue;
    auto it = groups.try_emplace({f.prefix, f.extension}, Group{i, SIZE_MAX, {}}).first;
    it->second.padding = std::min(it->second.padding, f.digits);
    it->second.frames.emplace_back(f.number, i);
  }
  SequenceGrouping out;
  for (auto& [key, g] : groups) {
    // Sorts by number, then by listing index. Equal numbers end up side by side, which the
    // distinct count and the gap search both rely on.
    std::sort(g.frames.begin(), g.frames.end());
    int64_t distinct = 0;
    for (size_t k = 0; k < g.frames.size(); ++k)
      if (k == 0 || g.frames[k].first != g.frames[k - 1].first) ++distinct;
    // Skipped before any name is marked as grouped, so "a.1.jpg" and "a.01.jpg" on their own both
    // end up in the others.
    if (distinct < 2) continue;
    ImageSequence seq;
    seq.prefix = std::string(key.first);
    seq.extension = std::string(key.second);
    seq.padding = g.padding;
    seq.first_frame = g.frames.front().first;
    seq.last_frame = g.frames.back().first;
    seq.frame_count = distinct;
    for (size_t k = 0; k < g.frames.size(); ++k) {
      // Equal numbers differ by 0 and neighbours by 1, so neither opens a gap. 1003 followed by
      // 1007 records 1004 to 1006.
      if (k > 0 && g.frames[k].first > g.frames[k - 1].first + 1)
        seq.missing.emplace_back(g.frames[k - 1].first + 1, g.frames[k].first - 1);
      seq.members.push_back(g.frames[k].second);
      grouped[g.frames[k].second] = true;
    }
    out.sequences.push_back(std::move(seq));
  }
  // The map delivered groups by prefix and extension. Members are in frame order, so the earliest
  // listing index has to be searched for; the list is never empty here.
  std::sort(out.sequences.begin(), out.sequences.end(),
            [](const ImageSequence& a, const ImageSequence& b) {
              return *std::min_element(a.members.begin(), a.members.end()) <
                     *std::min_element(b.members.begin(), b.members.end());
            });
  for (size_t i = 0; i < names.size(); ++i)
    if (!grouped[i]) out.others.push_back(i);
  return out;
}

}  // namespace lumora
