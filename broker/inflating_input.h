// The inflated text of gzip data as a stream for the JSON reader, read a
// piece at a time with a bound on its total size: a stored or uploaded
// catalog is read without its text ever being held whole.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string_view>

#include "agent/base/gzip_stream.h"

namespace lumora::broker {

// Thrown when the inflated text passes the bound.
struct InflatedTooLarge {};

// The inflated text of gzip data as a stream, a piece at a time, with a
// running total: InflatedTooLarge past the bound, std::runtime_error for
// corrupt data.
class InflatingBuffer : public std::streambuf {
 public:
  InflatingBuffer(std::string_view gzip, size_t max_bytes) : reader_(gzip), max_bytes_(max_bytes) {}

 protected:
  int_type underflow() override {
    const size_t n = reader_.read(buf_, sizeof buf_);
    if (n > max_bytes_ - total_) throw InflatedTooLarge{};
    total_ += n;
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  GzipReader reader_;
  const size_t max_bytes_;
  size_t total_ = 0;
  char buf_[1 << 16];
};

}  // namespace lumora::broker
