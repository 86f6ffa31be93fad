// Small stateless helpers shared by every part of the service.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/core/json.h"

namespace lumora {

// Blanks (space, tab, CR, LF, FF, VT) removed from both ends.
std::string trim(std::string_view s);
// ASCII lower-casing; other bytes are left alone.
std::string ascii_lower(std::string_view s);
// The first `max_chars` characters of UTF-8 text; a multi-byte character is
// never split.
std::string utf8_prefix(std::string_view s, size_t max_chars);

// "1", "on", "yes", "true" after trimming and lower-casing.
bool is_truthy(std::string_view value);
// "firebase" when the value is exactly "firebase", otherwise "basic".
// Callers trim and lower-case first where the setting says so.
std::string normalize_auth_mode(std::string_view value);

// Current UTC time as YYYY-MM-DDTHH:MM:SS.ffffff+00:00; the fraction is left
// out when the microseconds are exactly 0.
std::string now_iso();
// Same form for a given instant (microseconds since the epoch).
std::string format_iso_micros(int64_t micros_since_epoch);
// Seconds since the epoch; 0 for empty or unreadable text. "Z" reads as
// +00:00; a value without an offset is local time.
double parse_iso_timestamp(std::string_view value);

// Decimal units with two decimals ("1.00 KB"); whole bytes below 1000.
std::string format_bytes(int64_t n);

// Integers as they are, numbers truncated, integer text parsed; anything else
// gives the default.
int64_t to_int(const Json& value, int64_t def = 0);

// Reads a record field as text: absent or null gives "", strings are
// trimmed, other values are dumped.
std::string text_field(const Json& record, const char* key);
// Reads a record field as a flag: absent gives `def`; booleans as they are;
// numbers non-zero; strings through is_truthy.
bool flag_field(const Json& record, const char* key, bool def = false);

// Compact JSON with every character outside ASCII written as \uXXXX (the
// form of the service's state files). Invalid UTF-8 is replaced by U+FFFD.
std::string dump_ascii(const Json& value, int indent = -1);

// Deepest nesting of arrays and objects accepted in JSON read from outside
// (request bodies, tokens, answers of peers) or from disk. A catalog tree
// stops at 512 folder levels, two JSON levels each, so real documents stay
// near 1030 levels; the bound keeps the recursive copies and serialisation
// of a value well inside a thread's stack.
inline constexpr int kMaxJsonDepth = 2048;

class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// Json::parse with the nesting bound: throws Json::parse_error for text
// that is not JSON and JsonTooDeep for nesting beyond kMaxJsonDepth, found
// before any part of the value is copied. `filter`, when given, works as
// the callback of Json::parse.
Json parse_json(std::string_view text, const Json::parser_callback_t& filter = nullptr);
Json parse_json(std::istream& in, const Json::parser_callback_t& filter = nullptr);
// The same without exceptions: a discarded value (is_discarded()) for text
// that is not JSON or is nested too deep.
Json parse_json_or_discarded(std::string_view text);

}  // namespace lumora
