/*
 * Builds readers that hand out a text a piece at a time, from a string, from a stream framed by
 * two strings, or from a producer that writes into a sink. The first two go through
 * piece_reader(), which turns a "make the next piece" function into a reader of any buffer size. A
 * producer instead runs on its own thread and passes large chunks through a short queue, guarded
 * by one mutex and one condition variable. Calling open() starts an independent pass; drain() runs
 * one to its end and checks the stated size.
 */
#include "agent/catalog/text_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace lumora {

namespace {

// A text written by a producer (into a ByteSink) on a thread of its own and
// read a piece at a time: at most a few chunks wait between the two. A
// reader dropped before the end stops the producer. The chunks are large, so
// the two threads hand over rarely: on a busy machine each handover can wait
// for a turn on a processor.
class ProducedText {
 public:
  using Produce = std::function<void(ByteSink&)>;
  explicit ProducedText(Produce produce) : thread_([this, p = std::move(produce)] { run(p); }) {}
  // Wakes a producer that waits for room and then joins it. The producer notices the flag only
  // when it hands over a chunk, so this blocks until the next handover or the producer's end.
  ~ProducedText() {
    {
      std::lock_guard<std::mutex> g(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ProducedText(const ProducedText&) = delete;
  ProducedText& operator=(const ProducedText&) = delete;

  size_t read(char* out, size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !chunks_.empty() || done_; });
    // Chunks still queued are given out first; only then does a producer's error surface, as a
    // std::runtime_error with its message.
    if (chunks_.empty()) {
      if (!error_.empty()) throw std::runtime_error(error_);
      return 0;
    }
    std::string& front = chunks_.front();
    const size_t take = std::min(n, front.size() - offset_);
    std::memcpy(out, front.data() + offset_, take);
    offset_ += take;
    if (offset_ == front.size()) {
      front.clear();
      spare_ = std::move(front);  // the writer's next chunk goes into its room
      chunks_.pop_front();
      offset_ = 0;
      cv_.notify_all();
    }
    return take;
  }

 private:
  // Not derived from std::exception, so a producer that catches those does not swallow the stop by
  // accident.
  struct Cancelled {};
  class Sink final : public ByteSink {
   public:
    explicit Sink(ProducedText& t) : t_(t) {}
    // Appends the whole write before checking the size, so a chunk can exceed kChunkBytes: one
    // write of 3 MiB becomes one chunk.
    void write(const char* data, size_t size) override {
      if (pending_.capacity() < kChunkBytes) pending_.reserve(kChunkBytes);
      pending_.append(data, size);
      if (pending_.size() >= kChunkBytes) hand_over();
    }
    void hand_over() {
      if (pending_.empty()) return;
      std::unique_lock<std::mutex> g(t_.mu_);
      t_.cv_.wait(g, [&] { return t_.chunks_.size() < kMaxChunks || t_.cancelled_; });
      if (t_.cancelled_) throw Cancelled{};
      t_.chunks_.push_back(std::move(pending_));
      // The spare may have no room, for instance before the reader has finished a first chunk;
      // write() then reserves it anew.
      pending_ = std::move(t_.spare_);
      pending_.clear();
      t_.cv_.notify_all();
    }

   private:
    ProducedText& t_;
    std::string pending_;
  };
  static constexpr size_t kChunkBytes = 1 << 20;
  static constexpr size_t kMaxChunks = 3;

  void run(const Produce& produce) {
    std::string error;
    try {
      Sink sink(*this);
      produce(sink);
      // Sends the last, partly filled chunk; without it the end of the text would be lost.
      sink.hand_over();
    } catch (const Cancelled&) {
    } catch (const std::exception& e) {
      error = e.what();
    }
    // done_ and error_ change under one lock, so a reader that sees the end also sees the error.
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    error_ = error;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;  // guarded by mu_
  std::string spare_;               // guarded by mu_: a chunk read, its room kept
  size_t offset_ = 0;               // read position in chunks_.front()
  bool done_ = false;               // guarded by mu_
  bool cancelled_ = false;          // guarded by mu_
  std::string error_;               // guarded by mu_
  std::thread thread_;              // last: starts once the rest is made
};

}  // namespace


TextStream::Reader piece_reader(std::function<bool(std::string& piece)> next) {
  struct State {
    std::function<bool(std::string&)> next;
    std::string piece;
    size_t at = 0;
    bool ended = false;
  };
  // Shared because a std::function can be copied: copies of the reader continue from one common
  // position.
  auto st = std::make_shared<State>();
  st->next = std::move(next);
  return [st](char* out, size_t n) -> size_t {
    // A loop, since a piece may be empty without being the last, and returning 0 for it would look
    // like the end. A final call that returns false but fills the piece still has its bytes read.
    while (st->at == st->piece.size()) {
      if (st->ended || n == 0) return 0;
      st->piece.clear();
      st->at = 0;
      st->ended = !st->next(st->piece);
    }
    const size_t take = std::min(n, st->piece.size() - st->at);
    std::memcpy(out, st->piece.data() + st->at, take);
    st->at += take;
    return take;
  };
}

TextStream string_stream(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  TextStream stream;
  stream.size = shared->size();
  stream.open = [shared] {
    // A flag of its own for each pass, while the text itself is shared and not copied per open().
    auto done = std::make_shared<bool>(false);
    return piece_reader([shared, done](std::string& piece) {
      if (*done) return false;
      piece = *shared;
      *done = true;
      return true;
    });
  };
  return stream;
}

TextStream framed_stream(std::string head, TextStream inner, std::string tail) {
  auto ends = std::make_shared<const std::pair<std::string, std::string>>(std::move(head), std::move(tail));
  TextStream stream;
  stream.size = ends->first.size() + inner.size + ends->second.size();
  stream.open = [ends, open = std::move(inner.open)] {
    auto step = std::make_shared<int>(0);
    auto read = std::make_shared<TextStream::Reader>(open());
    return piece_reader([ends, step, read](std::string& piece) {
      switch (*step) {
        case 0:
          piece = ends->first;
          *step = 1;
          return true;
        case 1:
          piece.resize(1 << 16);
          // Shrinks the piece to what was read. Zero bytes mean the inner text has ended, and the
          // tail takes the piece's place in the same step.
          piece.resize((*read)(piece.data(), piece.size()));
          if (!piece.empty()) return true;
          piece = ends->second;
          *step = 2;
          return true;
        default:
          return false;
      }
    });
  };
  return stream;
}

std::string drain(const TextStream& stream) {
  std::string out;
  out.reserve(stream.size);
  TextStream::Reader read = stream.open();
  char buf[1 << 16];
  while (size_t n = read(buf, sizeof buf)) out.append(buf, n);
  // Catches a wrong known size or a producer whose output changed since it was measured.
  if (out.size() != stream.size) throw std::runtime_error("stream gave a different size than it stated");
  return out;
}

TextStream produced_stream(const std::function<void(ByteSink&)>& produce, std::optional<uint64_t> known_size) {
  TextStream stream;
  if (known_size) {
    stream.size = *known_size;
  } else {
    CountingSink counter;
    // Without a known size the producer runs in full here, on the caller's thread, and again for
    // each pass.
    produce(counter);
    stream.size = counter.count;
  }
  stream.open = [produce] {
    // Owned by the reader's copies; dropping the last one runs the destructor, which stops the
    // thread.
    auto text = std::make_shared<ProducedText>(produce);
    return TextStream::Reader([text](char* out, size_t n) { return text->read(out, n); });
  };
  return stream;
}

}  // namespace lumora
