// The hash formats of media hash lists, computed in one pass over a file.
//
// Renderings: md5 and sha1 as lower-case hex of the digest; xxh32, xxh64 and
// xxh3 (64-bit) as 8 or 16 lower-case hex digits of the value, most
// significant first (seed 0); xxh128 as 32 digits, high half first; c4 as
// "c4" and the SHA-512 digest in base58, left-padded with "1" to 88
// characters (90 in all).
//
// MultiHasher and hash_descriptor() are plain computation: any thread, no
// shared state; they block only on the descriptor they read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::mhl {

enum class HashFormat : uint8_t { Md5, Sha1, C4, Xxh32, Xxh64, Xxh3, Xxh128 };
inline constexpr size_t kHashFormatCount = 7;
inline constexpr HashFormat kAllHashFormats[kHashFormatCount] = {
    HashFormat::Md5,   HashFormat::Sha1, HashFormat::C4,     HashFormat::Xxh32,
    HashFormat::Xxh64, HashFormat::Xxh3, HashFormat::Xxh128};

// The element name: "md5", "sha1", "c4", "xxh32", "xxh64", "xxh3", "xxh128".
std::string_view hash_format_name(HashFormat format);
std::optional<HashFormat> parse_hash_format(std::string_view name);

// A set of formats (a bit per format).
class HashFormats {
 public:
  constexpr HashFormats() = default;
  constexpr HashFormats(std::initializer_list<HashFormat> formats) {
    for (auto f : formats) add(f);
  }
  constexpr void add(HashFormat f) { bits_ |= bit(f); }
  constexpr bool has(HashFormat f) const { return (bits_ & bit(f)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr HashFormats operator|(HashFormats o) const { return from_bits(bits_ | o.bits_); }
  constexpr bool operator==(const HashFormats&) const = default;
  // In the order of kAllHashFormats.
  std::vector<HashFormat> list() const;

 private:
  static constexpr uint8_t bit(HashFormat f) { return static_cast<uint8_t>(1u << static_cast<unsigned>(f)); }
  static constexpr HashFormats from_bits(uint8_t b) {
    HashFormats s;
    s.bits_ = b;
    return s;
  }
  uint8_t bits_ = 0;
};

// One rendered value per format (empty for formats not computed).
using HashValues = std::array<std::string, kHashFormatCount>;
inline const std::string& value_of(const HashValues& v, HashFormat f) { return v[static_cast<size_t>(f)]; }

// The values of a few formats in one allocation, as a file's record keeps
// them (a HashValues holds seven strings whether used or not).
class CompactHashes {
 public:
  CompactHashes() = default;
  explicit CompactHashes(const HashValues& values) { assign(values); }
  std::string_view get(HashFormat f) const {
    const size_t i = static_cast<size_t>(f);
    const size_t begin = i == 0 ? 0 : end_[i - 1];
    return std::string_view(data_).substr(begin, end_[i] - begin);
  }
  void set(HashFormat f, std::string_view value);
  HashValues expand() const;
  bool empty() const { return data_.empty(); }

 private:
  void assign(const HashValues& values);
  std::string data_;
  uint16_t end_[kHashFormatCount] = {};  // where each format's value ends in data_
};
inline std::string_view value_of(const CompactHashes& v, HashFormat f) { return v.get(f); }

// Whether `value` has the shape of a rendering of `format` (length and
// alphabet). Hex renderings are compared lower-cased: normalize_hash()
// lower-cases them and trims white space; c4 is case-sensitive.
bool is_well_formed_hash(HashFormat format, std::string_view value);
std::string normalize_hash(HashFormat format, std::string_view value);

// "c4" + base58 of a SHA-512 digest, padded to 90 characters.
std::string render_c4(const unsigned char (&sha512)[64]);
// The C4 id of `bytes`.
std::string c4_id(std::string_view bytes);

// Feeds the same bytes to every chosen format.
class MultiHasher {
 public:
  explicit MultiHasher(HashFormats formats);
  ~MultiHasher();
  MultiHasher(const MultiHasher&) = delete;
  MultiHasher& operator=(const MultiHasher&) = delete;
  void update(const void* data, size_t size);
  // The renderings; the hasher is spent afterwards.
  HashValues finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

HashValues hash_bytes(std::string_view bytes, HashFormats formats);

}  // namespace lumora::mhl
