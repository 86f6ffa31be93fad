/*
 * Checks JSON with a state machine that can stop after any byte, so a piece may end inside a
 * number, an escape or a UTF-8 character. feed() acts on the byte at i_ according to mode_;
 * begin_value() opens a value and asks the handler what to do with it, and end_value() picks the
 * mode that follows. Events reach the handler before the rest of the text is checked, so what it
 * collected counts only once finish() has returned a good result. CompressedJsonCheck inflates
 * gzip data into a fixed buffer and passes the text to a JsonFeed without a handler.
 */
#include "broker/json_feed.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "agent/base/json.h"

namespace lumora::broker {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

JsonFeed::JsonFeed(Events* events, size_t max_capture) : events_(events), max_capture_(max_capture) {}

// The first fault wins: later calls return at once, so finish() reports the original cause.
// Captured text is dropped here, since it will not be delivered.
void JsonFeed::fail(JsonCheck why) {
  if (mode_ == Mode::Fault) return;
  mode_ = Mode::Fault;
  fault_ = why;
  capture_.clear();
  capture_.shrink_to_fit();
}

// Cases that break have used up the byte at i_, which is then stepped over below; cases that
// continue have moved i_ themselves or want the same byte read again in the new mode.
void JsonFeed::feed(std::string_view data) {
  chunk_ = data;
  capture_from_ = 0;
  i_ = 0;
  while (i_ < data.size() && mode_ != Mode::Fault) {
    const char c = data[i_];
    switch (mode_) {
      case Mode::String:
        string_run();
        continue;
      case Mode::Value:
      case Mode::ValueOrClose:
        if (is_blank(c)) break;
        if (mode_ == Mode::ValueOrClose && c == ']') {
          close(false);
          break;
        }
        begin_value(c);
        break;
      case Mode::KeyOrClose:
      case Mode::Key:
        if (is_blank(c)) break;
        if (mode_ == Mode::KeyOrClose && c == '}') {
          close(true);
        } else if (c == '"') {
          in_key_ = true;
          // Names in containers that were not entered are checked but not stored, as no value()
          // call will need them.
          key_wanted_ = levels_.back().entered;
          key_.clear();
          mode_ = Mode::String;
        } else {
          fail(JsonCheck::Invalid);
        }
        break;
      case Mode::Colon:
        if (is_blank(c)) break;
        if (c == ':') {
          mode_ = Mode::Value;
        } else {
          fail(JsonCheck::Invalid);
        }
        break;
      case Mode::CommaOrClose:
        if (is_blank(c)) break;
        if (c == ',') {
          // After a comma the closing bracket is no longer accepted, so "[1,]" and "{"a":1,}" are
          // refused although "[]" and "{}" pass.
          mode_ = levels_.back().object ? Mode::Key : Mode::Value;
        } else if (c == '}' || c == ']') {
          close(c == '}');
        } else {
          fail(JsonCheck::Invalid);
        }
        break;
      case Mode::Escape:
      case Mode::Unicode:
      case Mode::LowSurrogate:
        escape_byte(c);
        break;
      case Mode::Number:
        if (num_ == Num::Int || num_ == Num::Frac || num_ == Num::ExpInt) {
          // A run of digits (most of a size or a time) is taken whole.
          size_t j = i_;
          while (j < data.size() && is_digit(data[j])) ++j;
          if (j > i_) {
            // Exactly kMaxNumberBytes are still accepted, the same limit number_byte() applies to
            // single bytes.
            if (number_.size() + (j - i_) > kMaxNumberBytes) {
              fail(JsonCheck::Invalid);
            } else {
              number_.append(data.data() + i_, j - i_);
              i_ = j;
            }
            continue;
          }
        }
        if (!number_byte(c)) continue;  // the number ended before c: read c again
        break;
      case Mode::Literal:
        if (c != literal_[literal_pos_]) {
          // A literal may be split between pieces, as literal_pos_ remembers the place. For "true"
          // the match of 'e' moves it to 4, the terminating zero, which ends the value.
          fail(JsonCheck::Invalid);
        } else if (literal_[++literal_pos_] == '\0') {
          end_value(true);
        }
        break;
      case Mode::End:
        if (!is_blank(c)) fail(JsonCheck::Invalid);
        break;
      case Mode::Fault:
        break;
    }
    ++i_;
  }
  // The piece belongs to the caller and may be gone by the next call, so the part of an unfinished
  // capture that lies in it is copied now.
  if (capturing_ && mode_ != Mode::Fault) keep_captured(data.size());
  chunk_ = {};
}

JsonCheck JsonFeed::finish() {
  chunk_ = {};
  // With no piece left, a captured number that ends here adds an empty range: its digits were
  // already kept at the end of the last feed().
  capture_from_ = i_ = 0;
  // A number has no closing character, so one at the top level, such as "12", can end only here.
  if (mode_ == Mode::Number) end_number();
  if (mode_ == Mode::Fault) return fault_;
  if (mode_ != Mode::End) return JsonCheck::Invalid;  // cut short, or blanks alone
  return top_object_ ? JsonCheck::Object : JsonCheck::NotObject;
}

void JsonFeed::begin_value(char c) {
  blank_ = false;
  // Values are offered at the top or directly inside an entered container. Inside a captured value
  // nothing is offered, because its text is delivered whole.
  const bool offered = events_ && !capturing_ && (levels_.empty() || levels_.back().entered);
  const bool in_object = !levels_.empty() && levels_.back().object;
  Take take = offered ? events_->value(static_cast<int>(levels_.size()), in_object ? key_ : std::string_view(), c)
                      : Take::Skip;
  const bool container = c == '{' || c == '[';
  // An answer that does not fit the value falls back to Skip: Enter for a scalar, or Stream for
  // anything but a string.
  if ((take == Take::Enter && !container) || (take == Take::Stream && c != '"')) take = Take::Skip;
  if (take == Take::Capture) {
    capturing_ = true;
    // The depth is noted before the container is pushed, so that it matches levels_.size() again
    // once close() has popped it.
    capture_depth_ = levels_.size();
    capture_from_ = i_;
  }
  if (levels_.empty() && c == '{') top_object_ = true;
  if (container) {
    if (levels_.size() >= static_cast<size_t>(kMaxJsonDepth)) return fail(JsonCheck::TooDeep);
    levels_.push_back(Level{c == '{', take == Take::Enter});
    mode_ = c == '{' ? Mode::KeyOrClose : Mode::ValueOrClose;
  } else if (c == '"') {
    in_key_ = false;
    streaming_ = take == Take::Stream;
    mode_ = Mode::String;
  } else if (c == '-' || is_digit(c)) {
    number_.assign(1, c);
    num_ = c == '-' ? Num::Sign : c == '0' ? Num::Zero : Num::Int;
    mode_ = Mode::Number;
  } else if (c == 't' || c == 'f' || c == 'n') {
    literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
    // The first letter was matched by choosing the literal.
    literal_pos_ = 1;
    mode_ = Mode::Literal;
  } else {
    fail(JsonCheck::Invalid);
  }
}

// The level is popped before end_value(), which compares the depth with the capture's start and
// picks the next mode from the enclosing container.
void JsonFeed::close(bool object) {
  if (levels_.empty() || levels_.back().object != object) return fail(JsonCheck::Invalid);
  levels_.pop_back();
  end_value(true);
}

void JsonFeed::end_value(bool through_current) {
  // Values nested in the captured one end at a greater depth and are passed by. With {"a":[1]}
  // captured at depth 1, the 1 ends at depth 3 and the array at 2; the closing brace brings the
  // depth back to 1.
  if (capturing_ && levels_.size() == capture_depth_) {
    // A number ends at the byte after it: in "12," i_ stands on the comma, which must stay out of
    // the capture. Other values include the byte at i_.
    keep_captured(through_current ? i_ + 1 : i_);
    capturing_ = false;
    // The last part may have passed max_capture_; the fault must then not be overwritten by the
    // mode set below.
    if (mode_ == Mode::Fault) return;
    events_->captured(std::move(capture_));
    capture_.clear();
  }
  mode_ = levels_.empty() ? Mode::End : Mode::CommaOrClose;
}

void JsonFeed::keep_captured(size_t until) {
  capture_.append(chunk_.substr(capture_from_, until - capture_from_));
  capture_from_ = until;
  if (capture_.size() > max_capture_) fail(JsonCheck::TooLarge);
}

// Reads string characters from i_ on, up to a quotation mark, a backslash
// or a fault.
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each of the eight bytes of `w` that is a quotation mark, a
// backslash, a control character or not ASCII (a byte a string cannot just
// pass over), exact up to the first such byte; bytes after it may be
// flagged too. Zero when there is none.
uint64_t special_bytes(uint64_t w) {
  // XOR turns the wanted character into a zero byte, and (x - kOnes) & ~x sets the high bit of a
  // zero byte. Subtracting 0x20 does the same for bytes below 0x20, and w itself supplies the high
  // bit of non-ASCII bytes. A borrow runs only towards higher bytes, hence false flags only after
  // the first true one.
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  return (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHighs;
}

}  // namespace

void JsonFeed::string_run() {
  const std::string_view data = chunk_;
  size_t j = i_;
  // Long runs of plain ASCII (Base64 text, most names) go eight bytes at a time.
  if (utf8_need_ == 0) {
    uint64_t w;
    while (j + sizeof w <= data.size()) {
      std::memcpy(&w, data.data() + j, sizeof w);
      if (const uint64_t special = special_bytes(w)) {
        // Straight to the first byte that needs a look (most often the
        // closing quotation mark).
        if constexpr (std::endian::native == std::endian::little) j += std::countr_zero(special) / 8;
        break;
      }
      j += sizeof w;
    }
  }
  while (j < data.size()) {
    const auto c = static_cast<unsigned char>(data[j]);
    // utf8_need_ outlives the call, so a character cut by the end of a piece goes on in the next.
    // Until it is complete, a quotation mark or backslash is a fault, not an end.
    if (utf8_need_ > 0) {
      if (c < utf8_lo_ || c > utf8_hi_) break;
      --utf8_need_;
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
    } else if (c >= 0x80) {
      if (!utf8_start(c)) break;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      break;
    }
    ++j;
  }
  // Characters go out before the byte that stopped the run is handled, so piece() precedes
  // string_end(). A piece may end in the middle of a UTF-8 character.
  emit(data.substr(i_, j - i_));
  i_ = j;
  if (j == data.size()) return;
  const char c = data[j];
  if (utf8_need_ == 0 && c == '"') {
    if (in_key_) {
      in_key_ = false;
      mode_ = Mode::Colon;
    } else {
      if (streaming_ && events_) events_->string_end();
      streaming_ = false;
      end_value(true);
    }
    ++i_;
  } else if (utf8_need_ == 0 && c == '\\') {
    ++i_;
    mode_ = Mode::Escape;
  } else {
    fail(JsonCheck::Invalid);
  }
}

// Sets how many continuation bytes must follow and the range of the first one; string_run() widens
// the range to 0x80-0xBF after it. Lone continuation bytes, 0xC0, 0xC1 and anything above 0xF4 are
// refused.
bool JsonFeed::utf8_start(unsigned char c) {
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    utf8_need_ = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    utf8_need_ = 2;
    if (c == 0xE0) utf8_lo_ = 0xA0;  // no overlong forms
    if (c == 0xED) utf8_hi_ = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    utf8_need_ = 3;
    if (c == 0xF0) utf8_lo_ = 0x90;
    if (c == 0xF4) utf8_hi_ = 0x8F;  // nothing past U+10FFFF
  } else {
    return false;
  }
  return true;
}

void JsonFeed::escape_byte(char c) {
  if (mode_ == Mode::LowSurrogate) {
    // A high surrogate must be followed by \u and a low one.
    if (c != (low_step_ == 0 ? '\\' : 'u')) return fail(JsonCheck::Invalid);
    if (++low_step_ == 2) {
      mode_ = Mode::Unicode;
      unicode_ = 0;
      unicode_digits_ = 0;
    }
    return;
  }
  if (mode_ == Mode::Unicode) {
    const int v = hex_value(c);
    if (v < 0) return fail(JsonCheck::Invalid);
    unicode_ = unicode_ * 16 + static_cast<uint32_t>(v);
    if (++unicode_digits_ < 4) return;
    const uint32_t cp = unicode_;
    mode_ = Mode::String;
    if (high_surrogate_ != 0) {
      if (cp < 0xDC00 || cp > 0xDFFF) return fail(JsonCheck::Invalid);
      emit_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00));
      high_surrogate_ = 0;
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      high_surrogate_ = cp;
      low_step_ = 0;
      mode_ = Mode::LowSurrogate;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail(JsonCheck::Invalid);
    } else {
      emit_code_point(cp);
    }
    return;
  }
  char out;
  switch (c) {
    case '"': case '\\': case '/': out = c; break;
    case 'b': out = '\b'; break;
    case 'f': out = '\f'; break;
    case 'n': out = '\n'; break;
    case 'r': out = '\r'; break;
    case 't': out = '\t'; break;
    case 'u':
      mode_ = Mode::Unicode;
      unicode_ = 0;
      unicode_digits_ = 0;
      return;
    default:
      return fail(JsonCheck::Invalid);
  }
  mode_ = Mode::String;
  emit(std::string_view(&out, 1));
}

void JsonFeed::emit(std::string_view chars) {
  if (chars.empty()) return;
  if (in_key_) {
    // The rest of a long name is dropped here but still checked by the callers.
    if (key_wanted_ && key_.size() < kMaxKeyBytes) key_.append(chars.substr(0, kMaxKeyBytes - key_.size()));
  } else if (streaming_ && events_) {
    events_->piece(chars);
  }
}

// Encodes as UTF-8, so escaped characters reach names and pieces in the same form as plain ones:
// U+00E9 becomes 0xC3 0xA9.
void JsonFeed::emit_code_point(uint32_t cp) {
  char out[4];
  size_t n;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  emit(std::string_view(out, n));
}

// False when the number ended before `c` (c is then read again).
bool JsonFeed::number_byte(char c) {
  const bool digit = is_digit(c);
  bool more = true;   // c belongs to the number
  bool valid = true;  // ...and is allowed where it stands
  switch (num_) {
    case Num::Sign:
      valid = digit;
      num_ = c == '0' ? Num::Zero : Num::Int;
      break;
    case Num::Zero:
    case Num::Int:
      if (digit && num_ == Num::Int) {
      } else if (c == '.') {
        num_ = Num::Dot;
      } else if (c == 'e' || c == 'E') {
        num_ = Num::Exp;
      } else {
        // Also taken for a digit after a leading zero: "01" ends the number at 0, and the 1 is
        // then refused where a comma, a bracket or the end is due.
        more = false;
      }
      break;
    case Num::Dot:
      valid = digit;
      num_ = Num::Frac;
      break;
    case Num::Frac:
      if (c == 'e' || c == 'E') {
        num_ = Num::Exp;
      } else if (!digit) {
        more = false;
      }
      break;
    case Num::Exp:
      valid = digit || c == '+' || c == '-';
      num_ = digit ? Num::ExpInt : Num::ExpSign;
      break;
    case Num::ExpSign:
      valid = digit;
      num_ = Num::ExpInt;
      break;
    case Num::ExpInt:
      more = digit;
      break;
  }
  if (!valid) {
    fail(JsonCheck::Invalid);
    return true;
  }
  if (!more) {
    end_number();
    return false;
  }
  if (number_.size() >= kMaxNumberBytes) {
    fail(JsonCheck::Invalid);
    return true;
  }
  number_.push_back(c);
  return true;
}

void JsonFeed::end_number() {
  // number_byte() refuses a wrong byte in these states itself, so this catches text that stops
  // short, such as "-" or "1e", when called from finish().
  if (num_ == Num::Sign || num_ == Num::Dot || num_ == Num::Exp || num_ == Num::ExpSign) {
    return fail(JsonCheck::Invalid);
  }
  // As Json::parse: a number beyond a double's range is refused (an
  // integer too long for 64 bits is read as a double).
  const bool fractional = num_ == Num::Frac || num_ == Num::ExpInt;  // the states after '.' or an exponent
  // An integer of up to 18 characters is surely finite and skips the conversion. "1e400" becomes
  // infinity and is refused; "1e-400" becomes zero and passes.
  if ((fractional || number_.size() > 18) && !std::isfinite(std::strtod(number_.c_str(), nullptr))) {
    return fail(JsonCheck::Invalid);
  }
  end_value(false);
}

CompressedJsonCheck::CompressedJsonCheck(size_t max_inflated_bytes)
    : z_(std::make_unique<z_stream>()), max_bytes_(max_inflated_bytes) {
  // 15 + 32: a gzip or zlib header, told apart by zlib.
  if (inflateInit2(z_.get(), 15 + 32) != Z_OK) throw std::runtime_error("cannot start inflating");
}

// Frees zlib's inner state; the unique_ptr frees only the z_stream itself.
CompressedJsonCheck::~CompressedJsonCheck() { inflateEnd(z_.get()); }

void CompressedJsonCheck::feed(std::string_view gzip) {
  z_stream& z = *z_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  z.avail_in = static_cast<uInt>(gzip.size());
  char out[1 << 16];
  while (!corrupt_ && !too_large_ && !json_.failed()) {
    if (ended_) {
      // The texts of successive members are read as one JSON text. ended_ stays true when no input
      // is left, which finish() relies on.
      if (z.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) corrupt_ = true;
      ended_ = false;
      continue;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = sizeof out - z.avail_out;
    // total_ never exceeds max_bytes_, so the subtraction cannot wrap. With a bound of 100 and 90
    // already read, 11 more bytes are refused before the JSON reader sees them.
    if (made > max_bytes_ - total_) {
      too_large_ = true;
      break;
    }
    total_ += made;
    json_.feed(std::string_view(out, made));
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_BUF_ERROR) {
      break;  // all input taken: more is needed
    } else if (rc != Z_OK) {
      corrupt_ = true;
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      break;
    }
  }
  z.next_in = nullptr;
  z.avail_in = 0;
}

JsonCheck CompressedJsonCheck::finish() {
  if (too_large_) return JsonCheck::TooLarge;
  // Inflating stops at a JSON fault, which can leave ended_ false for sound gzip data; the JSON
  // fault must therefore be reported first.
  if (json_.failed()) return json_.finish();
  // Corrupt, cut short, or no data at all.
  if (corrupt_ || !ended_) return JsonCheck::Invalid;
  return json_.finish();
}

}  // namespace lumora::broker
