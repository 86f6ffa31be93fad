// Avid Log Exchange (ALE) text from clip rows, for editorial: the clips of
// one folder (a card, say) as an editing system imports them.
//
//   Heading            FIELD_DELIM TABS, VIDEO_FORMAT, AUDIO_FORMAT, FPS
//   Column             the column names, tab-delimited
//   Data               one row per clip, tab-delimited
//
// Lines end with CRLF; the sections are separated by an empty line. A tab
// or line break inside a value becomes a space, so every row keeps its
// columns. Pure text in, text out: the caller maps what it knows of a clip
// onto AleClip.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora {

struct AleClip {
  std::string name;            // the clip's name (its file name without extension)
  std::string tape;            // the reel
  std::string start_timecode;  // "HH:MM:SS:FF", or "HH:MM:SS;FF" for drop frame; empty: 00:00:00:00
  int64_t duration_frames = 0;
  std::string tracks;          // "V", "VA1A2", "A1A2" ...
  int64_t rate_num = 0;        // frame rate as a fraction: 24000/1001, 25/1 ...
  int64_t rate_den = 1;
  std::string source_file;     // the file's path
  std::string camroll;
  int width = 0;
  int height = 0;
  std::string codec;
  int audio_sample_rate = 0;   // Hz; 0 when the clip has no audio
};

// The columns of the Data section, in order.
inline constexpr const char* kAleColumns[] = {"Name", "Tape", "Start", "End", "Duration", "Tracks",
                                              "FPS", "Source File", "Camroll", "Resolution", "Codec"};

// The frame rate as an ALE writes it: "23.976", "24", "25", "29.97",
// "59.94" (three decimals at most, trailing zeros left out).
std::string ale_fps_text(int64_t rate_num, int64_t rate_den);

// The timecode `frames` after `start` at the rate (drop frame when `start`
// has ";" before its frames and the rate is 30000/1001 or 60000/1001), in
// the same form, wrapping at 24 hours. Throws std::invalid_argument for a
// timecode that does not read at the rate.
std::string add_timecode_frames(const std::string& start, int64_t frames, int64_t rate_num, int64_t rate_den);

// The ALE of the clips, in the order given. End is the first frame after
// the clip (Start + Duration), Duration a timecode of the same form.
// VIDEO_FORMAT is "1080", "720", "NTSC" or "PAL" when every clip's frame
// height says so, else "CUSTOM"; AUDIO_FORMAT the clips' sample rate
// ("48khz" when they have none or differ). Throws std::invalid_argument,
// with a text for the user, for no clips, a clip without frame rate or
// with an unreadable start timecode, and for clips of different frame
// rates: one ALE holds one rate, so such a folder is exported one rate at
// a time.
std::string write_ale(const std::vector<AleClip>& clips);

}  // namespace lumora
