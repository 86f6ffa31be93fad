// What a clip is, as the people who edit it name things: the media facts of
// one audio or video file (or one image sequence), and the pure rules that
// turn a container's raw values into those names.
//
// Nothing here reads a file: the probe (media_probe.h, in the worker
// program) fills a ClipMedia, the agent keeps and shows it. Every function is
// pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/json.h"

namespace lumora {

struct ClipMedia {
  std::string kind;               // "video", "audio" or "sequence"; "" unknown
  std::string container;          // "QuickTime", "MPEG-4", "MXF", "WAV", ...
  std::string video_codec;        // "Apple ProRes 422 HQ", "Avid DNxHR HQX", "H.264 High"
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::string frame_rate;         // "23.976", "25", "29.97 DF"
  std::string frame_rate_exact;   // "24000/1001"
  std::optional<double> duration_seconds;
  std::optional<int64_t> duration_frames;
  std::string start_timecode;     // "HH:MM:SS:FF", ';' before the frames when drop-frame
  std::string reel;               // reel or tape name (the file's, else the clip name's)
  std::string camera;             // camera letter from the clip name ("A")
  std::string clip_number;        // clip number from the clip name ("C010")
  std::string audio_codec;        // "PCM", "AAC LC", ...
  std::optional<int64_t> audio_channels;
  std::optional<int64_t> audio_sample_rate;
  std::optional<int64_t> audio_bit_depth;
  std::string probe_error;        // "probe failed: ..." when the file could not be read
  // Image sequences (kind "sequence").
  std::optional<int64_t> first_frame;
  std::optional<int64_t> last_frame;
  std::optional<int64_t> frame_count;
  std::vector<std::pair<int64_t, int64_t>> missing_frames;  // inclusive ranges, ascending

  bool operator==(const ClipMedia&) const = default;
};

// The JSON object of a clip's media facts: keys kind, container, videoCodec,
// width, height, frameRate, frameRateExact, durationSeconds, durationFrames,
// startTimecode, reel, camera, clipNumber, audioCodec, audioChannels,
// audioSampleRate, audioBitDepth, probeError, firstFrame, lastFrame,
// frameCount, missingFrames in this order, each absent when unknown.
// missingFrames is an array of [first, last] ranges (at most
// kMaxMissingRanges are kept).
Json clip_media_to_json(const ClipMedia& media);
// Reads that object back from untrusted text: unknown keys are dropped,
// values of the wrong type or out of range read as unknown, texts are cut to
// kMaxMediaText characters.
ClipMedia clip_media_from_json(const Json& value);
inline constexpr size_t kMaxMediaText = 256;
inline constexpr size_t kMaxMissingRanges = 1000;

// A frame rate as a reduced fraction. Zero numerator or denominator is
// "no rate".
struct Rational {
  int64_t num = 0;
  int64_t den = 0;
  bool valid() const { return num > 0 && den > 0; }
  double value() const { return valid() ? double(num) / double(den) : 0.0; }
};
Rational reduce(Rational r);

// "23.976" for 24000/1001, "25" for 25/1, "29.97" for 30000/1001, "59.94",
// "47.952"; at most three decimals, trailing zeros dropped; " DF" appended
// when `drop_frame`. "" for no rate.
std::string frame_rate_text(Rational rate, bool drop_frame = false);
// "24000/1001", "25/1"; "" for no rate.
std::string frame_rate_exact_text(Rational rate);
// Parses "24000/1001" or "25"; no rate when malformed.
Rational parse_frame_rate(std::string_view text);

// A timecode read from a file ("01:02:03:04", "00:59:59;28", also with '.'
// or ',' before the frames) brought to "HH:MM:SS:FF" / "HH:MM:SS;FF";
// nullopt when the text is no timecode.
std::optional<std::string> normalize_timecode(std::string_view text);
bool timecode_is_drop_frame(std::string_view timecode);

// The timecode of a point `seconds` after midnight at the nominal rate of
// `rate` (24 for 23.976, 30 for 29.97), non-drop; "" for a negative time or
// no rate. Audio files carry their start as a time of day (the broadcast
// wave time reference), not as frames.
std::string timecode_from_seconds(double seconds, Rational rate);

// Frames counted from midnight for a timecode at `rate` (drop-frame
// numbering when the text has ';'); nullopt when malformed.
std::optional<int64_t> timecode_to_frames(std::string_view timecode, Rational rate);

// Video codec names as crews say them, from the decoder's short name
// ("prores", "dnxhd", "h264" as libavcodec names them), the QuickTime sample
// description tag (four characters, "" when none) and the profile text the
// bitstream carries (e.g. "High", "DNXHR HQX" or a DNxHD CID). Unknown codecs
// give `fallback`.
std::string prores_name_for_tag(std::string_view four_cc);  // "" when no ProRes tag
// The DNxHD/DNxHR family name from the compression id of the frame header
// (1271 -> "Avid DNxHR HQX"); "" when the id is unknown. DNxHD ids name the
// family with its nominal bit rate class when `mbps` is known (e.g. "Avid
// DNxHD 175x").
std::string dnx_name_for_cid(int cid, double mbps = 0);

}  // namespace lumora
