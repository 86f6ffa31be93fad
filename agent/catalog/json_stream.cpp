/*
 * Turns JSON values into text and passes it to a ByteSink in large pieces. The emitters all end in
 * raw(), which gathers bytes in a fixed 64 KiB buffer, while value() walks a whole document and
 * calls them token by token. The destructor does not flush, so the caller has to call flush()
 * after the last token or the tail never reaches the sink. Commas and colons come from value()
 * alone; code that calls the other emitters directly writes its own.
 */
#include "agent/catalog/json_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/base/text.h"

namespace lumora {

void JsonOut::flush() {
  if (used_) sink_.write(buf_, used_);
  used_ = 0;
}

// A piece that does not fit first pushes out the buffered bytes, which keeps the output in order;
// if it is 64 KiB or more it then skips the buffer. With 65530 bytes held, a 10-byte piece exceeds
// the 6 left, so the buffer is flushed and the piece is copied to its start.
void JsonOut::raw(std::string_view s) {
  if (s.size() > sizeof buf_ - used_) {
    flush();
    if (s.size() >= sizeof buf_) {
      sink_.write(s.data(), s.size());
      return;
    }
  }
  std::memcpy(buf_ + used_, s.data(), s.size());
  used_ += s.size();
}

void JsonOut::minified(std::string_view t) {
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      raw(c);
      // The byte after a backslash is copied along with it, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < t.size()) {
        raw(t[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      raw(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      raw(c);
    }
  }
}

namespace {

// 0: written as itself; 1: short escape; 2: \u00xx.
struct EscapeTable {
  unsigned char kind[256] = {};
  char short_form[256] = {};
  constexpr EscapeTable() {
    // This has to run first: the assignments below override five of these entries with their short
    // forms.
    for (int c = 0; c < 0x20; ++c) kind[c] = 2;
    kind['"'] = 1, short_form['"'] = '"';
    kind['\\'] = 1, short_form['\\'] = '\\';
    kind['\b'] = 1, short_form['\b'] = 'b';
    kind['\t'] = 1, short_form['\t'] = 't';
    kind['\n'] = 1, short_form['\n'] = 'n';
    kind['\f'] = 1, short_form['\f'] = 'f';
    kind['\r'] = 1, short_form['\r'] = 'r';
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void JsonOut::string(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  // Once the text is repaired, s views this string, so it must live until the last raw().
  std::string mended;
  if (!ascii && !is_valid_utf8(s)) {
    mended = sanitize_utf8(s);
    s = mended;
  }
  raw('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char kind = kEscape.kind[c];
    if (!kind) continue;
    // Unescaped bytes go out as one run. For a, newline, b this writes "a", then \n as two
    // characters, and the raw() after the loop writes "b".
    raw(s.substr(start, i - start));
    if (kind == 1) {
      raw('\\');
      raw(kEscape.short_form[c]);
    } else {
      static const char hex[] = "0123456789abcdef";
      char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      raw(std::string_view(u, 6));
    }
    start = i + 1;
  }
  raw(s.substr(start));
  raw('"');
}

void JsonOut::integer(int64_t v) {
  // The longest value, the minimum int64_t, takes 20 characters, so to_chars cannot run out of
  // room.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  raw(std::string_view(tmp, r.ptr - tmp));
}

void JsonOut::unsigned_integer(uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  raw(std::string_view(tmp, r.ptr - tmp));
}

void JsonOut::floating(double v) {
  if (!std::isfinite(v)) {
    raw("null");
    return;
  }
  // Shortest digits in scientific form, then laid out the way Python's
  // repr does: positional for exponents -4..15, else d.ddde+XX.
  char sci[32];
  // 1234.5 gives "1.2345e+03", that is digits "12345" and exponent 3, which is laid out below as
  // "1234" + "." + "5".
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, r.ptr - sci);
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // 0.00012 has digits "12" and exponent -4, so three zeros go between the point and the
      // digits.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      // Whole numbers are padded with zeros up to the units place: 50.0 has digits "5" and
      // exponent 1, so one zero is added and then ".0".
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - static_cast<int>(digits.size())), '0');
      out += ".0";
    } else {
      out += digits.substr(0, exponent + 1);
      out += '.';
      out += digits.substr(exponent + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ex[16];
    std::snprintf(ex, sizeof ex, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ex;
  }
  raw(out);
}

void JsonOut::value(const Json& root, bool sort_keys) {
  // Explicit stack: documents from outside may nest deeply.
  struct Item {
    // The pointers and key views lead into the document, which must not change during the walk.
    const Json* v;
    size_t next;
    std::vector<std::pair<std::string_view, const Json*>> members;  // objects
  };
  auto scalar = [&](const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: raw("null"); break;
      case Json::value_t::boolean: boolean(v.get<bool>()); break;
      case Json::value_t::number_integer: integer(v.get<int64_t>()); break;
      case Json::value_t::number_unsigned: unsigned_integer(v.get<uint64_t>()); break;
      case Json::value_t::number_float: floating(v.get<double>()); break;
      case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
      default: raw("null"); break;  // binary and discarded values do not occur
    }
  };
  auto open = [&](const Json& v, std::vector<Item>& stack) {
    if (v.is_object()) {
      raw('{');
      Item item{&v, 0, {}};
      item.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it)
        item.members.emplace_back(it.key(), &it.value());
      // string_view compares chars as unsigned bytes, which for UTF-8 is code point order.
      if (sort_keys)
        std::sort(item.members.begin(), item.members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
      stack.push_back(std::move(item));
    } else if (v.is_array()) {
      raw('[');
      stack.push_back({&v, 0, {}});
    } else {
      scalar(v);
    }
  };
  std::vector<Item> stack;
  open(root, stack);
  while (!stack.empty()) {
    Item& top = stack.back();
    if (top.v->is_object()) {
      if (top.next == top.members.size()) {
        raw('}');
        stack.pop_back();
        continue;
      }
      if (top.next) raw(',');
      // The pair is copied and next advanced before open(), because a push there may move the
      // stack and leave top dangling.
      auto [key, child] = top.members[top.next++];
      string(key);
      raw(':');
      open(*child, stack);
    } else {
      if (top.next == top.v->size()) {
        raw(']');
        stack.pop_back();
        continue;
      }
      if (top.next) raw(',');
      const Json& child = (*top.v)[top.next++];
      open(child, stack);
    }
  }
}

}  // namespace lumora
