/*
 * Builds streams whose text is produced as the consumer asks for it. piece_reader() turns a
 * producer of whole pieces into a reader that fills buffers of whatever size it is given, and the
 * string and framed streams are both made on top of it. Their fixed text is shared between passes,
 * while the position is created inside open(), so every pass starts from the beginning.
 */
#include "agent/catalog/text_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace lumora {

TextStream::Reader piece_reader(std::function<bool(std::string& piece)> next) {
  struct State {
    std::function<bool(std::string&)> next;
    std::string piece;
    size_t at = 0;
    bool ended = false;
  };
  // Copies of a std::function reader share this state, so they continue one pass rather than
  // starting their own.
  auto st = std::make_shared<State>();
  st->next = std::move(next);
  return [st](char* out, size_t n) -> size_t {
    // Loops because a piece may be empty without being the last: an empty head in framed_stream()
    // must not look like the end.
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
          // A read of 0 shrinks the piece to nothing, which is the signal to move on to the tail.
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
  // The stated size is added up beforehand, so a stream that gives more or fewer bytes is caught
  // only here.
  if (out.size() != stream.size) throw std::runtime_error("stream gave a different size than it stated");
  return out;
}

}  // namespace lumora
