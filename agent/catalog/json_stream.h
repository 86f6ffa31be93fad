// Streaming JSON output for catalog documents.
//
// JsonOut buffers bytes and hands them to a sink in large chunks, so a whole
// catalog can be written straight into the compressor or the digest without
// its text ever being held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/base/byte_sink.h"
#include "agent/base/json.h"

namespace lumora {

class JsonOut {
 public:
  explicit JsonOut(ByteSink& sink) : sink_(sink) {}
  ~JsonOut() = default;
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  void raw(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  void raw(std::string_view s);
  // JSON text as it stands, less the white space between its tokens.
  void minified(std::string_view json_text);
  // A JSON string: quotation mark, backslash and the control characters
  // escaped (\b \t \n \f \r, others as \u00xx), everything else as itself.
  // Ill-formed UTF-8 is written as U+FFFD.
  void string(std::string_view s);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  // Shortest round-trip form, as Python's repr writes floats ("50.0").
  void floating(double v);
  void boolean(bool v) { raw(v ? std::string_view("true") : std::string_view("false")); }
  // Any JSON value: keys in their own order (compact form) or sorted by code
  // point (canonical form).
  void value(const Json& v, bool sort_keys);
  void flush();

 private:
  ByteSink& sink_;
  size_t used_ = 0;
  char buf_[1 << 16];
};

}  // namespace lumora
