/*
 * Turns raw media values into display names and frame counts, and moves a ClipMedia to and from
 * JSON. Both JSON directions walk one field list, for_each_field(), and overload resolution picks
 * the put() or read() for each field's type, so keys and their order are written down once. The
 * public functions that take a rate pass it through reduce() first, which makes every unusable
 * rate the same invalid value. Bad input is answered with an empty string, an empty optional or an
 * invalid Rational.
 */
#include "agent/media/clip_media.h"

#include <cmath>
#include <cstdio>
#include <numeric>

#include "agent/base/text.h"

namespace lumora {

namespace {

// Every field with its key, in the order of the JSON object; `m` is a
// ClipMedia or a const one.
template <class Media, class Visit>
void for_each_field(Media& m, Visit&& visit) {
  // A new member needs a line here to be written and read at all, and its type needs both a put()
  // and a read() overload.
  visit("kind", m.kind);
  visit("container", m.container);
  visit("videoCodec", m.video_codec);
  visit("width", m.width);
  visit("height", m.height);
  visit("frameRate", m.frame_rate);
  visit("frameRateExact", m.frame_rate_exact);
  visit("durationSeconds", m.duration_seconds);
  visit("durationFrames", m.duration_frames);
  visit("startTimecode", m.start_timecode);
  visit("reel", m.reel);
  visit("camera", m.camera);
  visit("clipNumber", m.clip_number);
  visit("audioCodec", m.audio_codec);
  visit("audioChannels", m.audio_channels);
  visit("audioSampleRate", m.audio_sample_rate);
  visit("audioBitDepth", m.audio_bit_depth);
  visit("probeError", m.probe_error);
  visit("firstFrame", m.first_frame);
  visit("lastFrame", m.last_frame);
  visit("frameCount", m.frame_count);
  visit("missingFrames", m.missing_frames);
}

// Empty means unknown, so the key is left out; reading then keeps the default and the round trip
// holds.
void put(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
void put(Json& out, const char* key, const std::optional<int64_t>& value) {
  if (value) out[key] = *value;
}
// Seconds to the millisecond: enough for any clip, and stable text.
void put(Json& out, const char* key, const std::optional<double>& value) {
  if (value) out[key] = std::round(*value * 1000.0) / 1000.0;
}

void put(Json& out, const char* key, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  if (ranges.empty()) return;
  Json list = Json::array();
  for (const auto& [first, last] : ranges) list.push_back(Json::array({first, last}));
  out[key] = std::move(list);
}

// A value of another type leaves `out` as it was, which in a fresh ClipMedia means unknown. The
// other overloads do the same.
void read(const Json& value, std::string& out) {
  if (value.is_string()) out = utf8_prefix(value.get_ref<const std::string&>(), kMaxMediaText);
}
// Whole numbers from 0 to 10^12 (frame counts and sizes of any real clip).
void read(const Json& value, std::optional<int64_t>& out) {
  if (!value.is_number_integer()) return;
  // is_number_integer() holds for unsigned values too, so one above INT64_MAX is refused before
  // the conversion to a signed type that cannot hold it.
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) return;
  const int64_t v = value.get<int64_t>();
  if (v >= 0 && v <= 1'000'000'000'000) out = v;
}
void read(const Json& value, std::optional<double>& out) {
  if (!value.is_number()) return;
  const double d = value.get<double>();
  if (std::isfinite(d) && d >= 0 && d < 1e9) out = d;
}

bool digits(std::string_view s) {
  // Empty text is refused, so "/1" and "25/" are no rates and the number conversions below never
  // get an empty string.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

void read(const Json& value, std::vector<std::pair<int64_t, int64_t>>& out) {
  if (!value.is_array()) return;
  for (const Json& range : value) {
    // Counts the ranges kept, not the entries seen, so malformed entries do not use up the limit.
    if (out.size() >= kMaxMissingRanges) break;
    if (!range.is_array() || range.size() != 2) continue;
    std::optional<int64_t> first, last;
    // Both ends share the bounds of the whole-number reader. An end it refuses stays empty, and
    // [5, 2] fails the order check; either way only that range is dropped.
    read(range[0], first);
    read(range[1], last);
    if (first && last && *first <= *last) out.emplace_back(*first, *last);
  }
}

}  // namespace

Json clip_media_to_json(const ClipMedia& m) {
  // Starts as an object so that a ClipMedia with nothing known gives {} and not null.
  Json out = Json::object();
  for_each_field(m, [&](const char* key, const auto& value) { put(out, key, value); });
  return out;
}

ClipMedia clip_media_from_json(const Json& in) {
  ClipMedia m;
  if (!in.is_object()) return m;
  for_each_field(m, [&](const char* key, auto& value) {
    if (auto it = in.find(key); it != in.end()) read(*it, value);
  });
  return m;
}

Rational reduce(Rational r) {
  // A zero or negative part gives 0/0. Past this check both parts are positive, so the divisor is
  // at least 1.
  if (!r.valid()) return {};
  int64_t g = std::gcd(r.num, r.den);
  return {r.num / g, r.den / g};
}

std::string frame_rate_text(Rational rate, bool drop_frame) {
  rate = reduce(rate);
  if (!rate.valid()) return "";
  std::string text;
  if (rate.den == 1) {
    text = std::to_string(rate.num);
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", rate.value());
    text = buf;
    while (text.back() == '0') text.pop_back();
    // Reached when a fraction rounds to a whole number: 240001/10000 prints as "24.000", is
    // stripped to "24." and ends as "24". The point also stops the loop above from eating zeros of
    // the whole part.
    if (text.back() == '.') text.pop_back();
  }
  if (drop_frame) text += " DF";
  return text;
}

std::string frame_rate_exact_text(Rational rate) {
  rate = reduce(rate);
  if (!rate.valid()) return "";
  return std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

Rational parse_frame_rate(std::string_view text) {
  auto slash = text.find('/');
  std::string_view a = text.substr(0, slash);
  // Without a slash the whole text is the numerator, so "25" reads as 25/1.
  std::string_view b = slash == std::string_view::npos ? "1" : text.substr(slash + 1);
  // Nine digits at most keep std::stoll from overflowing. A zero denominator passes here and
  // becomes no rate in reduce().
  if (!digits(a) || !digits(b) || a.size() > 9 || b.size() > 9) return {};
  return reduce({std::stoll(std::string(a)), std::stoll(std::string(b))});
}

std::optional<std::string> normalize_timecode(std::string_view t) {
  // HH:MM:SS[:;.,]FF, frames of 2 or 3 digits (rates above 100 fps).
  if (t.size() < 11 || t.size() > 12) return std::nullopt;
  // The length check above makes these fixed positions exist, and the digit checks must come
  // before the std::stoi calls, which throw on other text.
  if (!digits(t.substr(0, 2)) || t[2] != ':' || !digits(t.substr(3, 2)) || t[5] != ':' ||
      !digits(t.substr(6, 2)) || !digits(t.substr(9)))
    return std::nullopt;
  const char sep = t[8];
  if (sep != ':' && sep != ';' && sep != '.' && sep != ',') return std::nullopt;
  if (std::stoi(std::string(t.substr(3, 2))) > 59 || std::stoi(std::string(t.substr(6, 2))) > 59)
    return std::nullopt;
  std::string out(t);
  out[8] = (sep == ';' || sep == ',') ? ';' : ':';
  return out;
}

bool timecode_is_drop_frame(std::string_view timecode) {
  return timecode.size() > 8 && timecode[8] == ';';
}

namespace {
// Timecode numbers whole frames per second, so 24000/1001 counts as 24 and 30000/1001 as 30.
int64_t nominal_fps(Rational rate) { return std::llround(rate.value()); }
}  // namespace

std::string timecode_from_seconds(double seconds, Rational rate) {
  rate = reduce(rate);
  // Written as !(seconds >= 0) so that NaN is refused too; the upper bound keeps the casts to
  // int64_t in range.
  if (!rate.valid() || !(seconds >= 0) || seconds > 1e9) return "";
  const int64_t fps = nominal_fps(rate);
  // A valid rate below one half rounds to 0 frames per second.
  if (fps <= 0) return "";
  const int64_t whole = static_cast<int64_t>(std::floor(seconds));
  // Only the part after the whole second is scaled: 3600.5 at 24 gives 0.5 * 24, frame 12.
  // Rounding down keeps the number below fps.
  const int64_t frames = static_cast<int64_t>(std::floor((seconds - double(whole)) * double(fps)));
  char buf[40];
  // Hours wrap at midnight: 90000 seconds are 25 hours and print as 01:00:00:00.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld:%02lld",
                static_cast<long long>((whole / 3600) % 24), static_cast<long long>((whole / 60) % 60),
                static_cast<long long>(whole % 60), static_cast<long long>(frames));
  return buf;
}

std::optional<int64_t> timecode_to_frames(std::string_view timecode, Rational rate) {
  // Normalising first puts every field at a fixed offset and leaves ';' as the one drop-frame mark
  // to test for.
  auto tc = normalize_timecode(timecode);
  rate = reduce(rate);
  if (!tc || !rate.valid()) return std::nullopt;
  const int64_t fps = nominal_fps(rate);
  const int64_t h = std::stoll(tc->substr(0, 2)), m = std::stoll(tc->substr(3, 2)),
                s = std::stoll(tc->substr(6, 2)), f = std::stoll(tc->substr(9));
  // Frame numbers run from 0 to fps - 1. This also refuses a rate that rounds to 0, as f is never
  // negative.
  if (f >= fps) return std::nullopt;
  int64_t frames = ((h * 60 + m) * 60 + s) * fps + f;
  if (timecode_is_drop_frame(*tc)) {
    // Drop-frame numbering skips the first two (four at 59.94) frame numbers
    // of every minute except each tenth.
    const int64_t drop = fps / 30 * 2;
    // 00:10:00;00 at 29.97 is 18000 by plain counting; 10 - 1 minutes skipped two numbers each, so
    // 18 come off and 17982 remain. Below a nominal 30 the drop is 0 and nothing comes off.
    const int64_t minutes = h * 60 + m;
    frames -= drop * (minutes - minutes / 10);
  }
  return frames;
}

std::string prores_name_for_tag(std::string_view tag) {
  static constexpr struct {
    std::string_view tag, name;
  } kTags[] = {
      {"apco", "Apple ProRes 422 Proxy"}, {"apcs", "Apple ProRes 422 LT"},
      {"apcn", "Apple ProRes 422"},       {"apch", "Apple ProRes 422 HQ"},
      {"ap4h", "Apple ProRes 4444"},      {"ap4x", "Apple ProRes 4444 XQ"},
      {"aprn", "Apple ProRes RAW"},       {"aprh", "Apple ProRes RAW HQ"},
  };
  for (const auto& t : kTags)
    if (t.tag == tag) return std::string(t.name);
  return "";
}

std::string dnx_name_for_cid(int cid, double mbps) {
  switch (cid) {
    case 1270: return "Avid DNxHR 444";
    case 1271: return "Avid DNxHR HQX";
    case 1272: return "Avid DNxHR HQ";
    case 1273: return "Avid DNxHR SQ";
    case 1274: return "Avid DNxHR LB";
    case 1256: return "Avid DNxHD 444";
    default: break;
  }
  // Ids listed in the switch have already returned, 1256 among them, so they never get a bit rate
  // class.
  if (cid < 1235 || cid > 1260) return "";
  std::string name = "Avid DNxHD";
  // Avid names DNxHD by the nominal bit rate class at the clip's frame rate,
  // "x" marking the 10-bit ids.
  static constexpr int kClasses[] = {36, 45, 60, 75, 80, 85, 90, 100, 110, 115, 120,
                                     145, 175, 185, 220, 290, 365, 440};
  if (mbps > 0) {
    int best = 0;
    for (int c : kClasses)
      if (best == 0 || std::fabs(c - mbps) < std::fabs(best - mbps)) best = c;
    // The nearest class counts only within 8 percent of itself: 116.3 is 1.3 away from 115, where
    // 9.2 is allowed. 250 is 30 away from 220, where 17.6 is allowed, so the plain family name
    // stays.
    if (std::fabs(best - mbps) <= best * 0.08) {
      name += " " + std::to_string(best);
      if (cid == 1235 || cid == 1241 || cid == 1250) name += "x";
    }
  }
  return name;
}

}  // namespace lumora
