/*
 * Text helpers shared by the agent: UTF-8 checking and repair, trimming and white space,
 * lower-casing, splitting, identifiers and display forms. utf8_sequence is the one decoder, on
 * which validation, sanitising and white-space collapsing rest. Lower-casing of non-ASCII text
 * first sanitises it and then uses ICU, and identifier_form builds on that.
 */
#include "agent/base/text.h"

#include <cstdio>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lumora {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed;
// `consumed` is then the length of its maximal subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& consumed, char32_t* cp = nullptr) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  consumed = 1;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  size_t len;
  // These limits apply to the second byte only and are reset after it. They shut out overlong
  // forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    if (t < lo || t > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (t & 0x3F);
    // Counts the bytes accepted so far. For E2 82 41 it stops at 2, so the caller replaces two
    // bytes at once and reads the 41 as "A".
    consumed = k + 1;
  }
  if (cp) *cp = value;
  return len;
}

// Wider than is_ascii_blank: it adds the separators 1C to 1F, the no-break space and other Unicode
// spaces.
bool is_blank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t consumed;
    size_t n = utf8_sequence(text, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_sanitized_utf8(std::string& out, std::string_view text) {
  // start marks the first byte not yet copied, so well-formed stretches are appended whole, only
  // when an ill-formed sequence or the end is reached.
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t consumed;
    size_t n = utf8_sequence(text, i, consumed);
    if (n) {
      i += n;
      continue;
    }
    out.append(text.substr(start, i - start));
    out.append(kReplacement);
    i += consumed;
    start = i;
  }
  out.append(text.substr(start));
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sanitized_utf8(out, text);
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU gets well-formed input, so ill-formed bytes come out as U+FFFD. The root locale keeps the
  // result independent of the system language.
  std::string valid = sanitize_utf8(utf8);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  // A blank is only remembered, and written as one space before the next visible character.
  // Leading and trailing blanks therefore vanish: "  a \t b " becomes "a b".
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    size_t consumed;
    char32_t cp = 0;
    size_t n = utf8_sequence(text, i, consumed, &cp);
    if (n == 0) {
      // Ill-formed bytes are kept as they are; they are no white space.
      if (pending_blank && !out.empty()) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, consumed));
      i += consumed;
      continue;
    }
    if (is_blank(cp)) {
      pending_blank = true;
    } else {
      if (pending_blank && !out.empty()) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The pieces are views into path, whose storage must outlive them. Empty pieces are skipped, so
// "/a//b/" gives "a" and "b"; "." and ".." are not resolved.
std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) pieces.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return pieces;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // Takes "\r\n" as one line end, so it does not produce an extra empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // A final line end adds no empty line: "a\n" gives one line, while "a\n\nb" gives three.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

namespace {

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Returns a view into the argument, so the result must not outlive that text; trim makes an owned
// copy.
std::string_view trim_view(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_ascii_blank(s[b])) ++b;
  while (e > b && is_ascii_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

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
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where the
    // next character starts, so "aéb" with a limit of 2 keeps the three bytes of "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

// Lower-cases, then replaces each run of other characters with one hyphen and strips hyphens from
// both ends: "Studio Mac_2.local" becomes "studio-mac-2-local". Characters in also_kept pass
// through unchanged and are not merged. The length limit counts bytes and is applied last.
std::string identifier_form(std::string_view value, std::string_view also_kept, size_t max_chars) {
  const std::string lowered = unicode_lower(trim(value));
  std::string out;
  bool in_run = false;
  for (char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      (c != '\0' && also_kept.find(c) != std::string_view::npos);
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  const size_t b = out.find_first_not_of('-');
  // Nothing but hyphens, or nothing at all, gives an empty string, which callers such as
  // derive_agent_id must handle.
  if (b == std::string::npos) return "";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  if (out.size() > max_chars) out.resize(max_chars);
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift from giving a negative index for bytes of 0x80 and above.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool is_truthy(std::string_view value) {
  const std::string v = ascii_lower(trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Picks the largest decimal unit that fits, so the table must stay in descending order: 1536 gives
// "1.54 KB". Values below 1000, negative ones included, are printed as plain bytes.
std::string format_bytes(int64_t n) {
  struct Unit {
    double scale;
    const char* name;
  };
  static constexpr Unit units[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
  const double v = static_cast<double>(n);
  for (const Unit& u : units) {
    if (v >= u.scale) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f %s", v / u.scale, u.name);
      return buf;
    }
  }
  return std::to_string(n) + " B";
}

}  // namespace lumora
