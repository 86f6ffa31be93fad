// The inflated text of gzip data as an input range for the JSON reader, read
// a piece at a time with a bound on its total size: a stored or uploaded
// catalog is read without its text ever being held whole.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "agent/catalog/gzip_stream.h"

namespace lumora::broker {

// Thrown when the inflated text passes the bound.
struct InflatedTooLarge {};

// Inflated text a piece at a time, with a running total.
class InflatingSource {
 public:
  InflatingSource(std::string_view gzip, size_t max_bytes) : reader_(gzip), max_bytes_(max_bytes) {}
  // Reads the next piece; false at the end. Throws InflatedTooLarge past
  // the bound, std::runtime_error for corrupt data.
  bool fill() {
    len_ = reader_.read(buf_, sizeof buf_);
    pos_ = 0;
    if (len_ > max_bytes_ - total_) throw InflatedTooLarge{};
    total_ += len_;
    return len_ > 0;
  }
  char current() const { return buf_[pos_]; }
  bool advance() { return ++pos_ < len_ || fill(); }

 private:
  GzipReader reader_;
  const size_t max_bytes_;
  size_t total_ = 0;
  char buf_[1 << 16];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// An input iterator over an InflatingSource, for the JSON reader.
class InflatingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  InflatingIterator() = default;  // the end
  explicit InflatingIterator(InflatingSource* source) : source_(source->fill() ? source : nullptr) {}
  char operator*() const { return source_->current(); }
  InflatingIterator& operator++() {
    if (!source_->advance()) source_ = nullptr;
    return *this;
  }
  bool operator==(const InflatingIterator& other) const { return source_ == other.source_; }
  bool operator!=(const InflatingIterator& other) const { return source_ != other.source_; }

 private:
  InflatingSource* source_ = nullptr;
};

}  // namespace lumora::broker
