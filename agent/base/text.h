// Text helpers: blanks, case, UTF-8 and display forms. Names on drives may be
// any Unicode; where a rule says "lower-cased" it means unicode_lower.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// Blanks (space, tab, CR, LF, FF, VT) removed from both ends.
std::string trim(std::string_view s);
// The same, as a view into `s` (nothing copied).
std::string_view trim_view(std::string_view s);

// ASCII lower-casing; other bytes are left alone. For protocol words and
// setting values, never for names.
std::string ascii_lower(std::string_view s);

// Full Unicode lower-casing (ICU root locale) with an ASCII fast path. Bytes
// that are not valid UTF-8 are first replaced by U+FFFD.
std::string unicode_lower(std::string_view utf8);

// "1", "on", "yes", "true" after trimming and lower-casing.
bool is_truthy(std::string_view value);

// The first `max_chars` characters of UTF-8 text; a multi-byte character is
// never split.
std::string utf8_prefix(std::string_view s, size_t max_chars);

// `text` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD (unchanged when already valid).
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Appends `text` to `out` with each ill-formed UTF-8 sequence (maximal
// subpart) replaced by U+FFFD.
void append_sanitized_utf8(std::string& out, std::string_view text);

// Every run of white space (ASCII and Unicode blanks) made one " ", trimmed.
std::string collapse_white_space(std::string_view text);

// The identifier form of a name: trimmed, lower-cased (unicode_lower), every
// run of characters other than "a"-"z", "0"-"9" and those in `also_kept`
// replaced by one "-", "-" removed from both ends, then cut to `max_chars`
// (a "-" left at the cut stays). The result is ASCII.
std::string identifier_form(std::string_view value, std::string_view also_kept,
                            size_t max_chars = std::string_view::npos);

// Bytes as lower-case hexadecimal, two digits each.
std::string hex_lower(std::string_view bytes);

// Lines split at "\n", "\r\n" and "\r" (terminators dropped).
std::vector<std::string> split_lines(std::string_view text);

// The non-empty pieces of a path between "/" ("/a//b/" -> "a", "b"); they
// point into `path`.
std::vector<std::string_view> path_pieces(std::string_view path);

// Decimal units with two decimals ("1.00 KB"); whole bytes below 1000.
std::string format_bytes(int64_t n);

}  // namespace lumora
