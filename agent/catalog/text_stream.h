// Texts made a piece at a time, for bodies too large to hold as one string
// (a catalog sent to the cloud, a backup sent to the browser).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/catalog/json_stream.h"

namespace lumora {

// A text of `size` bytes. `open` starts a pass over it and returns the
// reader of that pass: it fills up to n bytes and returns how many, 0 at the
// end; it may throw. Every pass gives the same bytes.
struct TextStream {
  using Reader = std::function<size_t(char* out, size_t n)>;
  uint64_t size = 0;
  std::function<Reader()> open;
};

// A reader over pieces that `next` makes when the reader reaches them: it
// fills its argument (emptied before) with the next piece and returns false
// when there is none.
TextStream::Reader piece_reader(std::function<bool(std::string& piece)> next);

// `text` as a stream.
TextStream string_stream(std::string text);
// `head`, then the text of `inner`, then `tail`.
TextStream framed_stream(std::string head, TextStream inner, std::string tail);
// The text that `produce` writes into a sink, made on a thread of its own
// as a pass reads it (a few megabytes wait between the two at most; a
// reader dropped before the end stops the producer, and what the producer
// throws is thrown by the reader). The size is `known_size`, or measured by
// producing the text once into a counter. `produce` must write the same
// bytes every time.
TextStream produced_stream(const std::function<void(ByteSink&)>& produce,
                           std::optional<uint64_t> known_size = std::nullopt);

// The whole text of one pass (tests and small texts).
std::string drain(const TextStream& stream);

}  // namespace lumora
