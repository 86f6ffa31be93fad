/*
 * Turns instants into ISO text and back, keeping no state between calls. Formatting goes through
 * gmtime_r and ends in +00:00. Parsing walks the trimmed text once from left to right and checks
 * the numbers against the calendar and the clock. Text with an offset is then worked out by day
 * arithmetic, while text without one goes to mktime and so depends on the process time zone. A
 * refusal is the value 0, which is also what the epoch itself reads as.
 */
#include "agent/base/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "agent/base/text.h"

namespace lumora {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// civil-from-days inverse).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, so the leap day ends the
  // counted year. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years too; plain division would round toward zero and leave yoe below
  // 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure both pos and out keep their old values.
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

// The month must be 1 to 12, as it indexes the table; parse_iso_timestamp tests it earlier in the
// same condition. February has 28 days in 1900 and 29 in 2000.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A time of day that exists: 24:00:00 (the end of a day) and a leap second
// at 23:59:60 included.
bool valid_time_of_day(int hour, int minute, int second, double fraction) {
  if (hour == 24) return minute == 0 && second == 0 && fraction == 0;
  if (second == 60) return hour == 23 && minute == 59;
  return hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace

std::string format_iso_micros(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder: -1
  // becomes second -1 with fraction 999999, printed as 1969-12-31T23:59:59.999999.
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
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return 0;
  bool has_offset = false;
  int offset_seconds = 0;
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
    if (!valid_time_of_day(hour, minute, second, fraction)) return 0;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
        has_offset = true;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om = 0;
        if (!read_digits(s, pos, 2, oh)) return 0;
        // The colon and the minutes are optional: +0530 and +05 are read as well as +05:30.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size() && !read_digits(s, pos, 2, om)) return 0;
        if (oh > 23 || om > 59) return 0;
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
    // Hour 24 and second 60 carry over in the sum: 2023-12-31T24:00:00Z gives 1704067200, the
    // first second of 2024.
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
  // -1 leaves it to mktime to decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return 0;
  return static_cast<double>(t) + fraction;
}

}  // namespace lumora
