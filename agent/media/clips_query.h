// Questions asked of a drive's clips document: which clip holds a timecode,
// the clips below a folder, and their summary. Pure functions over a
// document the caller holds; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/base/json.h"
#include "agent/media/clips_document.h"

namespace lumora {

// The frames a clip's timecode covers, [first, end), counted from midnight
// at its frame rate; nullopt without a start timecode, a rate or a length.
// A clip running past midnight ends past 24 hours' worth of frames.
std::optional<std::pair<int64_t, int64_t>> clip_timecode_range(const ClipMedia& media);
// Whether the clip's range holds `timecode` ("HH:MM:SS:FF", ';' for drop
// frame), read at the clip's own rate.
bool clip_holds_timecode(const ClipMedia& media, std::string_view timecode);

// {"clips": [{"path", "name", "sizeBytes", "media"}], "total"}: the clips
// whose path lies below `folder` ("" or "/" for the whole drive, otherwise
// a path below the drive folder, slashes at either end ignored), in path
// order, `limit` of them from `offset`; "total" counts them all.
Json list_clips(const ClipsDocument& doc, std::string_view folder, size_t offset, size_t limit);

// {"clipCount", "totalDurationSeconds", "byCodec", "byResolution",
//  "byFrameRate"} over the clips below `folder` that were read (failed
// probes are left out). Each "by" list holds {"<key>", "count",
// "durationSeconds"} objects (keys "codec", "resolution" as "3840x2160",
// "frameRate"), most clips first, ties by key.
Json summarize_clips(const ClipsDocument& doc, std::string_view folder);

}  // namespace lumora
