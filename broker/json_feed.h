// JSON read as it arrives, a piece at a time, without building it: a
// request body of hundreds of megabytes passes through while only the few
// members a handler asks for are kept.
//
// The text is checked as strictly as Json::parse checks it (grammar, UTF-8,
// escapes and surrogate pairs, numbers that overflow a double) and nested
// no deeper than kMaxJsonDepth. Values are handed to an Events object only
// inside the containers it chose to enter; everything else is read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/json_limits.h"

struct z_stream_s;

namespace lumora::broker {

class JsonFeed {
 public:
  // What to do with a value that begins.
  enum class Take {
    Skip,     // read past it
    Enter,    // an object or array: its own values are offered in turn
    Capture,  // keep its whole text (captured() when it ends)
    Stream,   // a string: its characters go to piece() as they arrive
  };

  class Events {
   public:
    virtual ~Events() = default;
    // A value begins `depth` containers deep (0 for the top value) in a
    // container that was entered; `key` is its member name (empty in an
    // array; names past kMaxKeyBytes are cut there, so they match none of
    // the handler's short names); `first` is its first character.
    virtual Take value(int depth, std::string_view key, char first) = 0;
    virtual void captured(std::string&& /*text*/) {}
    // A streamed string's characters, unescaped, then its end.
    virtual void piece(std::string_view /*chars*/) {}
    virtual void string_end() {}
  };

  static constexpr size_t kMaxKeyBytes = 256;
  // Longest number text read: longer ones are refused (a double needs far
  // fewer digits).
  static constexpr size_t kMaxNumberBytes = 4096;

  // `events` may be null (only checks the text); a captured value longer
  // than `max_capture` bytes ends reading with TooLarge.
  explicit JsonFeed(Events* events = nullptr, size_t max_capture = 0);

  // Reads the next piece; after a fault the rest is ignored.
  void feed(std::string_view data);
  // The end of the text: Object or NotObject for a whole, valid value;
  // Invalid (also for a text of blanks alone, see blank()), TooDeep or
  // TooLarge otherwise.
  JsonCheck finish();
  // Nothing but blanks arrived (so far).
  bool blank() const { return blank_; }
  // A fault was found: the rest of the text needs no reading.
  bool failed() const { return mode_ == Mode::Fault; }

 private:
  enum class Mode : uint8_t {
    Value,         // a value is due (after ':' or ',' in an array, or at the top)
    ValueOrClose,  // after '['
    KeyOrClose,    // after '{'
    Key,           // after ',' in an object
    Colon,
    CommaOrClose,
    String,
    Escape,
    Unicode,        // \u and up to four hex digits
    LowSurrogate,   // a high surrogate was read: '\' then 'u' must follow
    Number,
    Literal,
    End,  // after the top value: blanks only
    Fault,
  };
  enum class Num : uint8_t { Sign, Zero, Int, Dot, Frac, Exp, ExpSign, ExpInt };
  struct Level {
    bool object;
    bool entered;
  };

  void fail(JsonCheck why);
  void begin_value(char c);
  // The value read ends at i_ (through_current: the byte at i_ is its last).
  void end_value(bool through_current);
  void close(bool object);
  void keep_captured(size_t until);
  void string_run();
  bool utf8_start(unsigned char c);
  void escape_byte(char c);
  void emit(std::string_view chars);
  void emit_code_point(uint32_t cp);
  bool number_byte(char c);
  void end_number();

  Events* events_;
  const size_t max_capture_;
  Mode mode_ = Mode::Value;
  JsonCheck fault_ = JsonCheck::Invalid;
  bool blank_ = true;
  bool top_object_ = false;
  std::vector<Level> levels_;

  // The piece being read and the place in it.
  std::string_view chunk_;
  size_t i_ = 0;

  // Capture: the container depth where the captured value began, and where
  // in this piece its text not yet kept starts.
  bool capturing_ = false;
  size_t capture_depth_ = 0;
  size_t capture_from_ = 0;
  std::string capture_;

  // Strings: a member name being read (kept only in entered objects).
  bool in_key_ = false;
  bool key_wanted_ = false;
  bool streaming_ = false;  // a string value whose characters go to piece()
  std::string key_;
  int utf8_need_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
  uint32_t unicode_ = 0;
  int unicode_digits_ = 0;
  uint32_t high_surrogate_ = 0;
  int low_step_ = 0;  // LowSurrogate: 0 wants '\', 1 wants 'u'

  Num num_ = Num::Sign;
  std::string number_;

  const char* literal_ = nullptr;
  size_t literal_pos_ = 0;
};

// check_compressed_json fed the gzip data a piece at a time: the text is
// inflated and read as the data arrives, never held.
class CompressedJsonCheck {
 public:
  explicit CompressedJsonCheck(size_t max_inflated_bytes);
  ~CompressedJsonCheck();
  CompressedJsonCheck(const CompressedJsonCheck&) = delete;
  CompressedJsonCheck& operator=(const CompressedJsonCheck&) = delete;

  void feed(std::string_view gzip);
  JsonCheck finish();

 private:
  std::unique_ptr<z_stream_s> z_;
  JsonFeed json_;
  const size_t max_bytes_;
  size_t total_ = 0;
  bool ended_ = false;  // a gzip member ended, and nothing came after it yet
  bool corrupt_ = false;
  bool too_large_ = false;
};

}  // namespace lumora::broker
