/*
 * Converts between raw values and the text, time, number and JSON forms used elsewhere, without
 * keeping state between calls. Small helpers build up larger ones: trimming and lower-casing feed
 * the flag readers, and the digit reader and day count feed the timestamp parser. Unreadable
 * timestamps, numbers and fields yield a fallback value instead of an error. `parse_json` does
 * throw, and its non-throwing form turns those exceptions into a discarded value.
 */
#include "agent/core/util.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <istream>

namespace lumora {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// civil-from-days inverse).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and the month formula
  // needs no leap case. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep
  // `yoe` within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure `pos` and `out` stay as they were. A further digit after the `n` read is not
  // refused here; the caller's check of the next character does that.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

}  // namespace

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utf8_prefix(std::string_view s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // waits for the start of the next character: with a limit of 1, the bytes C3 A9 61 are cut
    // before 61, keeping both bytes of the first character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

bool is_truthy(std::string_view value) {
  const std::string v = ascii_lower(trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string normalize_auth_mode(std::string_view value) {
  return value == "firebase" ? "firebase" : "basic";
}

std::string format_iso_micros(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division leaves a negative remainder for instants before the epoch, so one second is borrowed:
  // -1 microsecond becomes second -1 with fraction 999999, printed as
  // 1969-12-31T23:59:59.999999+00:00.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  if (frac == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, static_cast<long long>(frac));
  }
  return buf;
}

std::string now_iso() {
  using namespace std::chrono;
  return format_iso_micros(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

double parse_iso_timestamp(std::string_view raw) {
  const std::string s = trim(raw);
  if (s.empty()) return 0;
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  double fraction = 0;
  if (!read_digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-' ||
      !read_digits(s, pos, 2, month) || pos >= s.size() || s[pos++] != '-' ||
      !read_digits(s, pos, 2, day)) {
    return 0;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  bool has_offset = false;
  int offset_seconds = 0;
  // A date alone is accepted and means midnight. After the hour, minutes, seconds and fraction are
  // each optional, but a colon or decimal mark must be followed by digits.
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return 0;
    ++pos;
    if (!read_digits(s, pos, 2, hour)) return 0;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, minute)) return 0;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!read_digits(s, pos, 2, second)) return 0;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          ++pos;
          size_t start = pos;
          double scale = 0.1;
          while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            fraction += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
          }
          if (pos == start) return 0;
        }
      }
    }
    // Hour 24 and second 60 pass and carry over in the arithmetic below, so 24:00:00 is midnight
    // of the next day.
    if (hour > 24 || minute > 59 || second > 60) return 0;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
        has_offset = true;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om = 0;
        if (!read_digits(s, pos, 2, oh)) return 0;
        // The colon and the offset minutes are optional, so +02, +0200 and +02:00 all give 7200
        // seconds.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size() && !read_digits(s, pos, 2, om)) return 0;
        offset_seconds = sign * (oh * 3600 + om * 60);
        has_offset = true;
      } else {
        return 0;
      }
    }
    if (pos != s.size()) return 0;
  }
  if (has_offset) {
    const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0, the
    // same value that unreadable text returns.
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds) +
           fraction;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes `mktime` work out whether daylight saving time applies on that date; 0
  // would force standard time and could shift summer times.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return 0;
  return static_cast<double>(t) + fraction;
}

std::string format_bytes(int64_t n) {
  struct Unit {
    double scale;
    const char* name;
  };
  static constexpr Unit units[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
  const double v = static_cast<double>(n);
  // The table runs from largest to smallest, so the first unit that fits wins: 1500 gives "1.50
  // KB". Negative counts match none and are printed as plain bytes.
  for (const Unit& u : units) {
    if (v >= u.scale) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f %s", v / u.scale, u.name);
      return buf;
    }
  }
  return std::to_string(n) + " B";
}

int64_t to_int(const Json& value, int64_t def) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The limit lies just below the int64_t maximum of about 9.22e18, since casting a double
    // outside the range is undefined. NaN and infinities also give the default.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return def;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string s = trim(value.get_ref<const std::string&>());
    // `from_chars` accepts a minus sign but no plus, so a leading plus is removed first.
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed: " +42 " gives 42, while "12abc" and numbers too large for
    // int64_t give the default.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
  }
  return def;
}

std::string text_field(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  // Strings are taken directly because dumping them would add quotes and escapes.
  if (it->is_string()) return trim(it->get_ref<const std::string&>());
  return trim(it->dump());
}

bool flag_field(const Json& record, const char* key, bool def) {
  if (!record.is_object()) return def;
  auto it = record.find(key);
  if (it == record.end()) return def;
  if (it->is_boolean()) return it->get<bool>();
  // A null that is present counts as false even when `def` is true; only a missing key or a record
  // that is not an object gives `def`.
  if (it->is_null()) return false;
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return is_truthy(it->get_ref<const std::string&>());
  return !it->empty();
}

std::string dump_ascii(const Json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels.") {}

namespace {

template <typename Input>
Json parse_json_bounded(Input&& input, const Json::parser_callback_t& filter) {
  bool too_deep = false;
  // The parser keeps its own stack; only what it builds would be walked
  // recursively later, so containers past the bound are dropped as they
  // start and the whole text is refused afterwards.
  auto bounded = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (too_deep) return false;
    // The outermost container starts at depth 0, so exactly kMaxJsonDepth nested levels pass and
    // the next one is refused. This test comes before `filter`, which therefore never sees a
    // container past the bound.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return filter ? filter(depth, event, parsed) : true;
  };
  Json value = Json::parse(std::forward<Input>(input), bounded);
  // Parsing still runs to the end of the text, so a syntax error after the deep part surfaces as a
  // parse error instead of JsonTooDeep.
  if (too_deep) throw JsonTooDeep();
  return value;
}

}  // namespace

Json parse_json(std::string_view text, const Json::parser_callback_t& filter) {
  return parse_json_bounded(text, filter);
}

Json parse_json(std::istream& in, const Json::parser_callback_t& filter) {
  return parse_json_bounded(in, filter);
}

Json parse_json_or_discarded(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return Json(Json::value_t::discarded);
  }
}

}  // namespace lumora
