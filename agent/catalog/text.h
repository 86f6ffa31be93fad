// Text helpers of the catalog engine (UTF-8 aware where names need it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/catalog/tree.h"  // unicode_lower, sanitize_utf8, is_valid_utf8

namespace lumora {

// Every run of white space (ASCII and Unicode blanks) made one " ", trimmed.
std::string collapse_white_space(std::string_view text);
// Lines split at "\n", "\r\n" and "\r" (terminators dropped).
std::vector<std::string> split_lines(std::string_view text);
// Appends `text` to `out` with each ill-formed UTF-8 sequence (maximal
// subpart) replaced by U+FFFD.
void append_sanitized_utf8(std::string& out, std::string_view text);

}  // namespace lumora
