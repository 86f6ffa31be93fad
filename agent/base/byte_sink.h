// Where streamed bytes go: the catalog's JSON writer, the compressor and the
// digests write into a ByteSink as they produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const char* data, size_t size) = 0;
};

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(const char* data, size_t size) override { out_.append(data, size); }

 private:
  std::string& out_;
};

// Counts what is written and keeps none of it.
class CountingSink final : public ByteSink {
 public:
  void write(const char*, size_t size) override { count += size; }
  uint64_t count = 0;
};

}  // namespace lumora
