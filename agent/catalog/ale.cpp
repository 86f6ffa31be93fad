/*
 * Turns clip rows into ALE text and does the timecode arithmetic behind the Start, End and
 * Duration columns. Timecodes pass through a plain frame count: parse_timecode() reads text into
 * one, callers add to it, and format_timecode() makes text of the sum, with the drop flag carried
 * along so that the form stays the same. write_ale() settles on one frame rate for all clips
 * before it writes anything, then builds heading, columns and rows. Bad input ends in
 * std::invalid_argument, and no state is kept between calls.
 */
#include "agent/catalog/ale.h"

#include <cstdio>
#include <numeric>

namespace lumora {

namespace {

struct Timecode {
  // For drop frame this counts real frames, not labels: at 30000/1001 the label 00:01:00;02 is
  // frame 1800.
  int64_t frames = 0;  // since 00:00:00:00
  bool drop = false;
};

// The whole frames of a second, rounded (30 for 29.97).
int64_t nominal_fps(int64_t num, int64_t den) { return (num + den / 2) / den; }

// Frames dropped each minute (but every tenth) in drop-frame counting at
// the rate; 0 when the rate is not counted so.
int64_t dropped_per_minute(int64_t num, int64_t den) {
  if (den == 1001 && num == 30000) return 2;
  if (den == 1001 && num == 60000) return 4;
  return 0;
}

Timecode parse_timecode(const std::string& text, int64_t num, int64_t den) {
  const int64_t fps = nominal_fps(num, den);
  if (text.empty()) return {};
  int h = 0, m = 0, s = 0, f = 0, used = 0;
  char sep = 0;
  // %n stores the number of characters read and is not among the five conversions counted, so
  // comparing it with the length refuses trailing text. %2d also accepts a sign, hence the tests
  // for negative parts.
  if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c%3d%n", &h, &m, &s, &sep, &f, &used) != 5 ||
      used != static_cast<int>(text.size()) || (sep != ':' && sep != ';' && sep != '.') || h > 23 || m > 59 ||
      s > 59 || f >= fps || h < 0 || m < 0 || s < 0 || f < 0) {
    throw std::invalid_argument("The timecode \"" + text + "\" does not read at " + ale_fps_text(num, den) + " fps.");
  }
  Timecode tc;
  tc.drop = sep == ';' && dropped_per_minute(num, den) > 0;
  const int64_t minutes = 60 * h + m;
  tc.frames = (static_cast<int64_t>(h) * 3600 + m * 60 + s) * fps + f;
  if (tc.drop) {
    const int64_t drop = dropped_per_minute(num, den);
    if (m % 10 != 0 && s == 0 && f < drop) {
      throw std::invalid_argument("The timecode \"" + text + "\" names a frame that drop-frame counting skips.");
    }
    // Every minute so far skipped its labels except each tenth one. For 00:01:00;02 at 30000/1001
    // the label number is 1802, less 2 * (1 - 0), which gives 1800, the frame right after
    // 00:00:59;29.
    tc.frames -= drop * (minutes - minutes / 10);
  }
  return tc;
}

std::string format_timecode(int64_t frames, bool drop, int64_t num, int64_t den) {
  const int64_t fps = nominal_fps(num, den);
  const int64_t d = drop ? dropped_per_minute(num, den) : 0;
  const int64_t per_day = fps * 86400 - d * (24 * 60 - 24 * 6);
  // The second modulo brings a negative count into the day: -1 at 25 fps becomes 2159999, which is
  // 23:59:59:24.
  frames = ((frames % per_day) + per_day) % per_day;
  if (d > 0) {
    const int64_t per_ten = fps * 600 - d * 9;
    const int64_t per_minute = fps * 60 - d;
    const int64_t tens = frames / per_ten, rest = frames % per_ten;
    // Adds the skipped labels back. The first minute of each ten skips none and so is d frames
    // longer, hence rest - d. At 30000/1001, frame 1800 gives 1798 / 1798 = 1, so 2 is added and
    // it reads 00:01:00;02; frame 1799 gives 0 and stays 00:00:59;29.
    frames += d * 9 * tens + (rest > d ? d * ((rest - d) / per_minute) : 0);
  }
  char out[96];
  std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld%c%02lld", static_cast<long long>(frames / (fps * 3600)),
                static_cast<long long>(frames / (fps * 60) % 60), static_cast<long long>(frames / fps % 60),
                d > 0 ? ';' : ':', static_cast<long long>(frames % fps));
  return out;
}

// A value as one field: tabs and line breaks become spaces.
std::string field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string video_format(const std::vector<AleClip>& clips) {
  // front() needs at least one clip; write_ale() refuses an empty list before calling this.
  const int height = clips.front().height;
  for (const AleClip& c : clips) {
    if (c.height != height) return "CUSTOM";
  }
  switch (height) {
    case 1080: return "1080";
    case 720: return "720";
    case 486:
    case 480: return "NTSC";
    case 576: return "PAL";
    default: return "CUSTOM";
  }
}

std::string audio_format(const std::vector<AleClip>& clips) {
  int rate = 0;
  for (const AleClip& c : clips) {
    if (c.audio_sample_rate == 0) continue;
    if (rate != 0 && rate != c.audio_sample_rate) return "48khz";
    rate = c.audio_sample_rate;
  }
  if (rate == 0 || rate % 1000 != 0) return rate == 44100 ? "44.1khz" : "48khz";
  return std::to_string(rate / 1000) + "khz";
}

}  // namespace

std::string ale_fps_text(int64_t rate_num, int64_t rate_den) {
  if (rate_den <= 0 || rate_num <= 0) return "0";
  if (rate_num % rate_den == 0) return std::to_string(rate_num / rate_den);
  char out[32];
  std::snprintf(out, sizeof out, "%.3f", static_cast<double>(rate_num) / static_cast<double>(rate_den));
  std::string text = out;
  while (text.back() == '0') text.pop_back();
  // The loop above stops at the point, so zeros of the whole part survive: 30.0001 goes from
  // "30.000" to "30." to "30".
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string add_timecode_frames(const std::string& start, int64_t frames, int64_t rate_num, int64_t rate_den) {
  const Timecode tc = parse_timecode(start, rate_num, rate_den);
  return format_timecode(tc.frames + frames, tc.drop, rate_num, rate_den);
}

std::string write_ale(const std::vector<AleClip>& clips) {
  if (clips.empty()) throw std::invalid_argument("There are no clips to export.");
  struct Rate {
    int64_t num, den;
  };
  auto rate_of = [](const AleClip& c) {
    if (c.rate_num <= 0 || c.rate_den <= 0) {
      throw std::invalid_argument("The clip \"" + c.name + "\" has no frame rate; it cannot be logged.");
    }
    // Lowest terms make 50/2 equal to 25/1, and let 60000/2002 meet the exact 30000/1001 test in
    // dropped_per_minute().
    const int64_t g = std::gcd(c.rate_num, c.rate_den);
    return Rate{c.rate_num / g, c.rate_den / g};
  };
  const Rate rate = rate_of(clips.front());
  for (const AleClip& c : clips) {
    const Rate r = rate_of(c);
    if (r.num != rate.num || r.den != rate.den) {
      throw std::invalid_argument("These clips have different frame rates (" + ale_fps_text(rate.num, rate.den) +
                                  " fps for \"" + clips.front().name + "\", " + ale_fps_text(r.num, r.den) +
                                  " fps for \"" + c.name +
                                  "\"); one ALE holds one frame rate, so export the clips of each rate apart.");
    }
  }
  const std::string fps = ale_fps_text(rate.num, rate.den);
  std::string out = "Heading\r\nFIELD_DELIM\tTABS\r\nVIDEO_FORMAT\t" + video_format(clips) + "\r\nAUDIO_FORMAT\t" +
                    audio_format(clips) + "\r\nFPS\t" + fps + "\r\n\r\nColumn\r\n";
  for (size_t i = 0; i < std::size(kAleColumns); ++i) out += (i ? "\t" : "") + std::string(kAleColumns[i]);
  out += "\r\n\r\nData\r\n";
  for (const AleClip& c : clips) {
    Timecode start;
    try {
      start = parse_timecode(c.start_timecode, rate.num, rate.den);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("The clip \"" + c.name + "\": " + e.what());
    }
    // The order must match kAleColumns; a column added there needs its value at the same place
    // here.
    const std::string values[] = {
        c.name,
        c.tape,
        format_timecode(start.frames, start.drop, rate.num, rate.den),
        format_timecode(start.frames + c.duration_frames, start.drop, rate.num, rate.den),
        format_timecode(c.duration_frames, start.drop, rate.num, rate.den),
        c.tracks,
        fps,
        c.source_file,
        c.camroll,
        c.width > 0 && c.height > 0 ? std::to_string(c.width) + "x" + std::to_string(c.height) : std::string(),
        c.codec,
    };
    for (size_t i = 0; i < std::size(values); ++i) out += (i ? "\t" : "") + field(values[i]);
    out += "\r\n";
  }
  return out;
}

}  // namespace lumora
