// gzip, written and read as a stream (the catalog documents' compressed
// form, and what the broker reads of them).
//
// GzipStream is a ByteSink whose bytes become one gzip member (RFC 1952,
// deflate level 6, no file name). The text is cut into 1 MiB blocks that
// are deflated on worker threads, each primed with the 32 KiB before it and
// ended on a byte boundary (sync flush), so the blocks join into a single
// deflate stream; the CRC-32 values are combined. A text of one block gives
// exactly the bytes of a one-shot zlib compression. At most a few blocks are
// in flight, so memory stays bounded whatever the document size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <streambuf>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/base/byte_sink.h"

struct z_stream_s;

namespace lumora {

class GzipStream final : public ByteSink {
 public:
  static constexpr size_t kBlockSize = 1u << 20;
  static constexpr size_t kWindow = 32u << 10;

  // `workers` 0 picks one per core (at most 4).
  explicit GzipStream(std::string& out, unsigned workers = 0);
  ~GzipStream() override;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  void write(const char* data, size_t size) override;
  // Ends the member; no writes after this. Throws on a compression failure.
  void finish();

 private:
  struct Block {
    size_t index;
    std::string input;
    std::string dictionary;  // the 32 KiB of text before this block
    bool last;
  };
  // A compressor kept by a worker from block to block, with its output room:
  // neither is made again for each block.
  class Deflater;
  void start_workers();
  void submit(bool last);
  void work();
  void collect_ready();  // appends finished blocks in order; lock held

  std::string& out_;
  std::string pending_;  // text not yet handed to a block
  std::string window_;   // last 32 KiB of text handed out
  size_t next_index_ = 0;
  uint32_t crc_ = 0;
  uint64_t total_in_ = 0;
  bool finished_ = false;
  unsigned workers_ = 1;

  std::mutex mu_;
  std::condition_variable work_cv_;   // guarded by mu_: queue_ or stop_ changed
  std::condition_variable done_cv_;   // guarded by mu_: a block finished
  std::deque<Block> queue_;           // guarded by mu_
  std::vector<std::pair<size_t, std::string>> done_;  // guarded by mu_
  std::vector<std::string> spare_;    // guarded by mu_: inputs deflated, room kept
  size_t written_ = 0;                // guarded by mu_: blocks appended to out_
  size_t in_flight_ = 0;              // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
  std::string error_;                 // guarded by mu_
  std::vector<std::thread> threads_;
};

// GzipReader inflates gzip data (one or more members; a zlib stream is taken
// too) a piece at a time, so a large catalog can be read without its whole
// text in memory. The data it reads must outlive it.
class GzipReader {
 public:
  explicit GzipReader(std::string_view data);
  // Reads the data from an open file instead, from its current offset to its
  // end, a piece at a time; the file stays open (and the caller's) meanwhile.
  // Read errors are thrown from read() as std::system_error.
  explicit GzipReader(int fd);
  // Pulls the data from `source` instead, a piece at a time: it fills up to
  // `size` bytes and returns how many, 0 at the end of the data; what it
  // throws is passed on by read().
  using Source = std::function<size_t(char* out, size_t size)>;
  explicit GzipReader(Source source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Inflates up to `size` (> 0) bytes into `out` and returns how many. 0
  // means the data has ended, every member's checksum and length checked.
  // Throws std::runtime_error on corrupt or truncated data; the text already
  // returned is then not to be trusted.
  size_t read(char* out, size_t size);

 private:
  // Refills rest_ from the source; false at its end.
  bool refill();

  std::unique_ptr<z_stream_s> z_;
  std::string_view rest_;  // input not yet handed to zlib
  Source source_;          // where more input comes from, when any
  std::unique_ptr<char[]> chunk_;
  bool ended_ = false;
};

// The inflated text of gzip data as a stream buffer, so a JSON reader can
// take it a piece at a time. Errors in the data are thrown from underflow()
// (readers that call the buffer directly pass them to their caller). The
// data must outlive it.
class GzipTextBuffer final : public std::streambuf {
 public:
  explicit GzipTextBuffer(std::string_view gz) : in_(gz) {}
  explicit GzipTextBuffer(int fd) : in_(fd) {}

 protected:
  int_type underflow() override;

 private:
  GzipReader in_;
  char buf_[1 << 16];
};

// Appends the whole inflated text of gzip data to `out`; throws as
// GzipReader::read() does.
void append_inflated(std::string_view data, std::string& out);

// gzip level 6 of arbitrary bytes (legacy migration).
std::string gzip_compress(std::string_view data);
// Inflates one or more gzip members; throws std::runtime_error on corrupt
// or truncated input.
std::string gzip_decompress(std::string_view data);

}  // namespace lumora
