// Finding the codec of a drive's dailies: the first video file (".mov" or
// ".mxf") of the first "dailies" folder met in a top-down walk, probed with
// ffprobe. "Unknown" whenever no codec can be determined.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/base/process.h"

namespace lumora {

inline constexpr const char* kUnknownCodec = "Unknown";
// A probe that has not finished after this long is killed and reads as
// "Unknown", so one hung ffprobe cannot stall a scan forever.
inline constexpr std::chrono::seconds kProbeTimeLimit{60};

// FFPROBE_PATH (read at use, trimmed) when set; else "/usr/local/bin/ffprobe"
// when that file exists; else "ffprobe" (searched on PATH).
std::string get_ffprobe_binary();

// Runs ffprobe on one video file and turns its encoder tag into codec text
// ("Apple ProRes 422 HQ" -> "ProRes 422HQ"; any ".mxf" -> "DNX MXF").
// "Unknown" when ffprobe is missing, fails, times out or prints no stream.
// Throws std::system_error when ffprobe exists but cannot be started.
std::string get_video_codec(const std::string& file);
// Same, with the program run replaced (tests).
std::string get_video_codec(const std::string& file, const CommandRunner& run);

// The pure part of the probe: codec text from ffprobe's JSON output for
// `file` (its extension decides the ".mxf" rule).
std::string codec_from_ffprobe_output(std::string_view file, std::string_view json_text);

// Walks the drive top-down for the first folder named "dailies" (any case,
// the drive folder itself included) and probes the first video in it (walked
// top-down as well). Hidden names follow should_include(); unreadable
// folders are passed over; links to folders are not entered. A folder that
// cannot be read for a reason of the agent's own (is_own_limit_errno, still
// failing when repeated) is not passed over: ServiceUnavailableError.
std::string find_first_dailies_codec(const std::string& drive_path, bool include_hidden = false);
std::string find_first_dailies_codec(const std::string& drive_path, bool include_hidden,
                                     const CommandRunner& run);
// The file find_first_dailies_codec probes; "" when that walk finds none.
std::string find_first_dailies_video(const std::string& drive_path, bool include_hidden = false);

// Codecs of probed files, remembered while the file (device, inode, size,
// change and modification times) and the ffprobe program it was probed with
// stay as they were, so a rescan of an unchanged drive starts no ffprobe.
// Only definite answers are kept: a probe that timed out or found no
// program is made again next time. Safe to use from several threads.
class CodecCache {
 public:
  // The codec of `file` as get_video_codec gives it.
  std::string codec_of(const std::string& file);
  std::string codec_of(const std::string& file, const CommandRunner& run);

 private:
  static constexpr size_t kMaxFiles = 1024;  // one a drive; forgotten all at once past this
  struct Known {
    std::string identity;  // of the file and of the program
    std::string codec;
  };
  std::mutex mu_;
  std::map<std::string, Known> known_;  // by file path; guarded by mu_
};

}  // namespace lumora
