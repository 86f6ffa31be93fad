// Image sequences: the numbered frames of one folder ("SH010_comp_v003.1001.exr",
// "SH010_comp_v003.1002.exr", ...) seen as one entry with its first and last
// frame, frame count and missing frames.
//
// Frames are files whose extension is one of kSequenceExtensions (any case)
// and whose name ends, just before it, in a run of digits, the frame number.
// Names with the same text before the number and the same extension form one
// sequence when there are at least two distinct frame numbers. A pure
// function over one folder listing; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora {

inline constexpr std::string_view kSequenceExtensions[] = {".exr", ".dpx", ".tif", ".tiff", ".ari",
                                                           ".dng", ".png", ".jpg"};

struct ImageSequence {
  std::string prefix;  // "SH010_comp_v003."
  std::string extension;  // ".exr", as the names write it
  size_t padding = 0;  // digits of the shortest frame number (4 for "1001")
  int64_t first_frame = 0;
  int64_t last_frame = 0;
  int64_t frame_count = 0;  // distinct frame numbers
  std::vector<std::pair<int64_t, int64_t>> missing;  // inclusive ranges, ascending
  std::vector<size_t> members;  // indices into the listing, in frame order

  // "SH010_comp_v003.[1001-1100].exr"
  std::string display_name() const;
};

struct SequenceGrouping {
  std::vector<ImageSequence> sequences;  // in the order of their first member in the listing
  std::vector<size_t> others;            // indices of the names in no sequence, in listing order
};

SequenceGrouping group_image_sequences(const std::vector<std::string_view>& names);

}  // namespace lumora
