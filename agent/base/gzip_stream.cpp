/*
 * Compresses text into one gzip member on several threads, and inflates gzip data piece by piece.
 * write() gathers text into blocks, submit() queues each with the text before it as dictionary,
 * and the workers deflate them in whatever order they finish. collect_ready() then appends the
 * results in their original order, and finish() adds the trailer. The queue, the results, the
 * counters the workers touch and the output are guarded by mu_ once threads run. GzipReader goes
 * the other way, from memory, a descriptor or a source function.
 */
#include "agent/base/gzip_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace lumora {

namespace {

constexpr int kLevel = 6;
// Compressed input read from a file at a time.
constexpr size_t kFileChunk = 256 * 1024;

// Lowest byte first: 0x12345678 is appended as 78 56 34 12.
void append_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// One compressor, used for block after block. zlib's state points back to z_, so the object must
// stay where it is and cannot be copied.
class GzipStream::Deflater {
 public:
  Deflater() {
    // Minus 15 asks for raw deflate data with a 32 KiB window: header and trailer are written by
    // GzipStream, once for all blocks.
    if (deflateInit2(&z_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("cannot start gzip compression");
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The block as raw deflate data, primed with its dictionary and ended on
  // a byte boundary (or, for the last block, with the final bit).
  std::string deflate(const Block& b) {
    // The reset must come before the dictionary, and the dictionary before the first input.
    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("cannot start gzip compression");
    if (!b.dictionary.empty() &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(b.dictionary.data()),
                             static_cast<uInt>(b.dictionary.size())) != Z_OK)
      throw std::runtime_error("cannot prime gzip compression");
    const size_t bound = deflateBound(&z_, b.input.size()) + 16;
    if (room_.size() < bound) room_.resize(bound);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.input.data()));
    z_.avail_in = static_cast<uInt>(b.input.size());
    z_.next_out = reinterpret_cast<Bytef*>(room_.data());
    z_.avail_out = static_cast<uInt>(room_.size());
    // A sync flush ends on a whole byte without marking the end of the stream, so the next block's
    // data can simply follow.
    const int mode = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    int rc;
    do {
      if (z_.avail_out == 0) {
        const size_t used = room_.size();
        room_.resize(used * 2);
        // resize() may move the storage, so the output pointer is set anew.
        z_.next_out = reinterpret_cast<Bytef*>(room_.data() + used);
        z_.avail_out = static_cast<uInt>(room_.size() - used);
      }
      rc = ::deflate(&z_, mode);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip compression failed");
    } while (b.last ? rc != Z_STREAM_END : (z_.avail_in != 0 || z_.avail_out == 0));
    return std::string(room_.data(), room_.size() - z_.avail_out);
  }

 private:
  z_stream z_{};
  std::string room_;
};

GzipStream::GzipStream(std::string& out, unsigned workers) : out_(out) {
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // The header zlib itself writes: no name, no time, OS = Unix.
  static const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  out_.append(header, sizeof header);
  crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  pending_.reserve(kBlockSize);
  workers_ = workers;
}

// Called for the first block that does not hold the whole text, so short texts cost no threads.
void GzipStream::start_workers() {
  threads_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
}

// Blocks still queued are deflated before the workers leave, so `out` must outlive this object.
// The lock is released before joining because the workers need it to finish.
GzipStream::~GzipStream() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void GzipStream::write(const char* data, size_t size) {
  while (size) {
    size_t take = std::min(size, kBlockSize - pending_.size());
    pending_.append(data, take);
    data += take;
    size -= take;
    // A text of exactly one block is submitted here as not last; finish() then submits an empty
    // last block.
    if (pending_.size() == kBlockSize) submit(false);
  }
}

void GzipStream::submit(bool last) {
  // window_ is copied before this block's text goes into it: the dictionary is what came before
  // the block. The checksum and length are taken here, on the caller's thread, because they must
  // follow text order.
  Block b{next_index_++, std::move(pending_), window_, last};
  crc_ = static_cast<uint32_t>(
      crc32(crc_, reinterpret_cast<const Bytef*>(b.input.data()), static_cast<uInt>(b.input.size())));
  total_in_ += b.input.size();
  // The next block's dictionary: the last 32 KiB of text so far.
  if (b.input.size() >= kWindow) {
    window_.assign(b.input, b.input.size() - kWindow, kWindow);
  } else {
    window_ += b.input;
    if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
  }
  pending_ = std::string();
  if (last && b.index == 0) {
    // The whole text is one block: no threads needed.
    out_ += Deflater().deflate(b);
    // Lets the wait in finish() pass at once.
    written_ = next_index_;
    return;
  }
  if (threads_.empty()) start_workers();
  std::unique_lock<std::mutex> lock(mu_);
  // Bound memory: wait while enough blocks are queued or unwritten.
  done_cv_.wait(lock, [&] { return in_flight_ < 2 * threads_.size() + 1 || !error_.empty(); });
  // A worker's failure reaches the caller here or in finish().
  if (!error_.empty()) throw std::runtime_error(error_);
  queue_.push_back(std::move(b));
  ++in_flight_;
  // The next block goes into the room of one already deflated.
  if (!last && !spare_.empty()) {
    pending_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  work_cv_.notify_one();
  if (!last && pending_.capacity() < kBlockSize) pending_.reserve(kBlockSize);
}

void GzipStream::work() {
  std::unique_ptr<Deflater> deflater;
  for (;;) {
    Block b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Stopping does not end the wait's work: the loop returns only with an empty queue, which
      // after this wait means stop_ is set.
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string compressed;
    std::string failure;
    try {
      if (!deflater) deflater = std::make_unique<Deflater>();
      compressed = deflater->deflate(b);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failure.empty() && error_.empty()) error_ = failure;
      // A failed block is filed too, with empty data, so that the order still moves on; error_
      // keeps finish() from adding a trailer.
      done_.emplace_back(b.index, std::move(compressed));
      collect_ready();
      // clear() keeps the capacity, which submit() reuses for a later block.
      b.input.clear();
      spare_.push_back(std::move(b.input));
    }
    done_cv_.notify_all();
  }
}

// Called with mu_ held. With written_ at 1, blocks 2 and 3 wait in done_; once 1 arrives, all
// three are appended and written_ becomes 4.
void GzipStream::collect_ready() {
  for (;;) {
    auto it = std::find_if(done_.begin(), done_.end(),
                           [&](const auto& d) { return d.first == written_; });
    if (it == done_.end()) return;
    out_ += it->second;
    done_.erase(it);
    ++written_;
    --in_flight_;
  }
}

void GzipStream::finish() {
  if (finished_) return;
  finished_ = true;
  submit(true);
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [&] { return written_ == next_index_ || !error_.empty(); });
  if (!error_.empty()) throw std::runtime_error(error_);
  append_le32(out_, crc_);
  // The format stores the length modulo 2^32: a text of 2^32 + 5 bytes records 5.
  append_le32(out_, static_cast<uint32_t>(total_in_ & 0xffffffffu));
}

GzipReader::GzipReader(std::string_view data) : z_(std::make_unique<z_stream_s>()), rest_(data) {
  // 15 + 32: a window of 32 KiB and a gzip or zlib header, told apart by zlib.
  if (inflateInit2(z_.get(), 15 + 32) != Z_OK) throw std::runtime_error("cannot start gzip inflation");
}

// The descriptor is read from its current position and not closed here.
GzipReader::GzipReader(int fd)
    : GzipReader([fd](char* out, size_t size) -> size_t {
        for (;;) {
          const ssize_t n = ::read(fd, out, size);
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read gzip data");
        }
      }) {}

GzipReader::GzipReader(Source source) : GzipReader(std::string_view()) {
  source_ = std::move(source);
  chunk_ = std::make_unique<char[]>(kFileChunk);
}

GzipReader::~GzipReader() { inflateEnd(z_.get()); }

// Overwrites chunk_, which rest_ and zlib's input point into, so callers first make sure both are
// used up. After the end the source is dropped and not asked again.
bool GzipReader::refill() {
  if (!source_) return false;
  const size_t n = source_(chunk_.get(), kFileChunk);
  if (n == 0) {
    source_ = nullptr;
    return false;
  }
  rest_ = std::string_view(chunk_.get(), n);
  return true;
}

// For a size above 0, returns 0 only at the end of the data, and may return less than asked before
// it. Empty input counts as truncated.
size_t GzipReader::read(char* out, size_t size) {
  if (ended_) return 0;
  z_stream& z = *z_;
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
  const uInt room = z.avail_out;
  for (;;) {
    if (z.avail_in == 0 && rest_.empty()) refill();
    if (z.avail_in == 0 && !rest_.empty()) {
      // zlib counts input in 32 bits: hand it over in slices.
      const size_t take = std::min<size_t>(rest_.size(), 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest_.data()));
      z.avail_in = static_cast<uInt>(take);
      rest_.remove_prefix(take);
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // The data ends here only if nothing follows this member; otherwise the reset lets the next
      // header be read.
      if (z.avail_in == 0 && rest_.empty() && !refill()) ended_ = true;
      // Another member follows.
      else if (inflateReset(&z) != Z_OK) throw std::runtime_error("corrupt gzip data");
    } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && rest_.empty()) {
      // Out of input: more comes from the source, unless it has ended.
      if (!source_) throw std::runtime_error("truncated gzip data");
    } else if (rc != Z_OK) {
      throw std::runtime_error(std::string("corrupt gzip data: ") + (z.msg ? z.msg : "error"));
    }
    // A call may consume input, such as a header, without producing text; the loop then goes on,
    // since 0 would mean the end.
    const size_t made = room - z.avail_out;
    if (made > 0 || ended_) return made;
  }
}

void append_inflated(std::string_view data, std::string& out) {
  GzipReader in(data);
  char chunk[1 << 16];
  while (size_t n = in.read(chunk, sizeof chunk)) out.append(chunk, n);
}

GzipTextBuffer::int_type GzipTextBuffer::underflow() {
  const size_t n = in_.read(buf_, sizeof buf_);
  if (n == 0) return traits_type::eof();
  setg(buf_, buf_, buf_ + n);
  // to_int_type() keeps a 0xFF byte distinct from eof().
  return traits_type::to_int_type(buf_[0]);
}

std::string gzip_compress(std::string_view data) {
  std::string compressed;
  GzipStream gz(compressed);
  gz.write(data.data(), data.size());
  // Needed before returning: the destructor adds neither the last block nor the trailer.
  gz.finish();
  return compressed;
}

std::string gzip_decompress(std::string_view data) {
  std::string out;
  append_inflated(data, out);
  return out;
}

}  // namespace lumora
