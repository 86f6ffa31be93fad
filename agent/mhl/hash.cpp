/*
 * Computes up to seven digests over one stream of bytes and renders them as text. MultiHasher
 * starts a state for each chosen format, update() feeds the same bytes to every started state, and
 * finish() renders the digests into a HashValues array indexed by the enum; a pointer that is not
 * null marks a chosen format. OpenSSL supplies MD5, SHA-1 and the SHA-512 behind c4, and xxHash
 * the rest. CompactHashes packs such an array into one string for storage.
 */
#include "agent/mhl/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lumora::mhl {

namespace {

// Indexed by the enum value, so the order must follow HashFormat; parse_hash_format() searches the
// same table.
constexpr std::string_view kNames[kHashFormatCount] = {"md5", "sha1", "c4", "xxh32", "xxh64", "xxh3", "xxh128"};
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// The largest 512-bit number needs 88 base58 digits, since 58^87 is about 2^509.6 and thus too
// small.
constexpr size_t kC4DigitCount = 88;

size_t index_of(HashFormat f) { return static_cast<size_t>(f); }

// The length of a rendering: hex digits, or the whole c4 text.
size_t rendered_length(HashFormat f) {
  switch (f) {
    case HashFormat::Md5: return 32;
    case HashFormat::Sha1: return 40;
    case HashFormat::C4: return 2 + kC4DigitCount;
    case HashFormat::Xxh32: return 8;
    case HashFormat::Xxh64:
    case HashFormat::Xxh3: return 16;
    case HashFormat::Xxh128: return 32;
  }
  return 0;
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// Writes the low `digits` / 2 bytes of v, most significant first. `digits` must be even and at
// most 16: with 8, the value 0x02cc5d05 fills b[4] to b[7] and gives "02cc5d05", leading zero
// kept.
std::string hex_u64(uint64_t v, int digits) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  return hex(b + (8 - digits / 2), static_cast<size_t>(digits / 2));
}

struct EvpDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, EvpDeleter>;

EvpContext evp_start(const EVP_MD* md) {
  EvpContext ctx(EVP_MD_CTX_new());
  // ctx already owns the context here, so the throw frees it.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("cannot start a digest");
  return ctx;
}

}  // namespace

std::string_view hash_format_name(HashFormat format) { return kNames[index_of(format)]; }

std::optional<HashFormat> parse_hash_format(std::string_view name) {
  for (auto f : kAllHashFormats)
    if (kNames[index_of(f)] == name) return f;
  return std::nullopt;
}

std::vector<HashFormat> HashFormats::list() const {
  std::vector<HashFormat> out;
  for (auto f : kAllHashFormats)
    if (has(f)) out.push_back(f);
  return out;
}

bool is_well_formed_hash(HashFormat format, std::string_view value) {
  // Testing the length first also guarantees that the c4 checks below have two characters to
  // compare and 88 to scan.
  if (value.size() != rendered_length(format)) return false;
  if (format == HashFormat::C4) {
    if (value.substr(0, 2) != "c4") return false;
    return value.find_first_not_of(kBase58, 2) == std::string_view::npos;
  }
  // Upper-case hex passes here, but values are compared as text, so normalize_hash() has to run
  // before a comparison.
  return value.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string normalize_hash(HashFormat format, std::string_view value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  value = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
  std::string out(value);
  // Only A to Z are changed, whatever the locale. In c4 upper and lower case are different digits,
  // so it is left alone.
  if (format != HashFormat::C4)
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

void CompactHashes::assign(const HashValues& values) {
  data_.clear();
  for (size_t i = 0; i < kHashFormatCount; ++i) {
    // Renderings are at most 90 characters; anything longer is cut.
    data_.append(values[i].substr(0, 255));
    // Ends are running totals, and an empty value repeats the end before it. With only md5 and
    // xxh128 present the ends are 32 six times and then 64. At most 7 * 255 = 1785 characters fit
    // well into 16 bits.
    end_[i] = static_cast<uint16_t>(data_.size());
  }
  data_.shrink_to_fit();
}

void CompactHashes::set(HashFormat f, std::string_view value) {
  // A new length would shift all later ends, so everything is unpacked and packed again. `value`
  // is copied before assign() clears data_, so it may even be a view from get() on this same
  // object.
  HashValues all = expand();
  all[static_cast<size_t>(f)] = std::string(value);
  assign(all);
}

HashValues CompactHashes::expand() const {
  HashValues out;
  for (auto f : kAllHashFormats) out[static_cast<size_t>(f)] = std::string(get(f));
  return out;
}

std::string render_c4(const unsigned char (&sha512)[64]) {
  // The digest as a big-endian number, divided by 58 over and over; the
  // remainders are the digits, least significant first.
  unsigned char number[64];
  std::memcpy(number, sha512, sizeof number);
  std::string digits;
  digits.reserve(kC4DigitCount);
  size_t start = 0;
  while (start < sizeof number) {
    unsigned remainder = 0;
    for (size_t i = start; i < sizeof number; ++i) {
      // The remainder is at most 57, so acc is at most 57 * 256 + 255 = 14847 and the quotient at
      // most 255, which fits the byte it replaces.
      const unsigned acc = remainder * 256 + number[i];
      number[i] = static_cast<unsigned char>(acc / 58);
      remainder = acc % 58;
    }
    // One digit is written before leading zero bytes are skipped, so an all-zero digest yields one
    // "1" here and 87 more from the padding.
    digits.push_back(kBase58[remainder]);
    while (start < sizeof number && number[start] == 0) ++start;
  }
  while (digits.size() < kC4DigitCount) digits.push_back('1');
  // Padding was added at the most significant end, which becomes the front only with this
  // reversal.
  std::reverse(digits.begin(), digits.end());
  return "c4" + digits;
}

// value_of() refers into the temporary array; returning by value copies the string before that
// array is destroyed.
std::string c4_id(std::string_view bytes) { return value_of(hash_bytes(bytes, {HashFormat::C4}), HashFormat::C4); }

struct MultiHasher::State {
  HashFormats formats;
  EvpContext md5, sha1, sha512;
  XXH32_state_t* xxh32 = nullptr;
  XXH64_state_t* xxh64 = nullptr;
  XXH3_state_t* xxh3 = nullptr;    // 64-bit XXH3
  XXH3_state_t* xxh128 = nullptr;  // 128-bit XXH3

  // The xxHash states are raw pointers and are freed here. This also runs when the MultiHasher
  // constructor throws halfway, because state_ is complete by then.
  ~State() {
    if (xxh32) XXH32_freeState(xxh32);
    if (xxh64) XXH64_freeState(xxh64);
    if (xxh3) XXH3_freeState(xxh3);
    if (xxh128) XXH3_freeState(xxh128);
  }
};

MultiHasher::MultiHasher(HashFormats formats) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.formats = formats;
  if (formats.has(HashFormat::Md5)) s.md5 = evp_start(EVP_md5());
  if (formats.has(HashFormat::Sha1)) s.sha1 = evp_start(EVP_sha1());
  if (formats.has(HashFormat::C4)) s.sha512 = evp_start(EVP_sha512());
  auto check = [](bool ok) {
    if (!ok) throw std::runtime_error("cannot start an xxHash state");
  };
  // The pointer is stored in State before it is tested, so a failed reset still leaves it to be
  // freed.
  if (formats.has(HashFormat::Xxh32)) check((s.xxh32 = XXH32_createState()) && XXH32_reset(s.xxh32, 0) == XXH_OK);
  if (formats.has(HashFormat::Xxh64)) check((s.xxh64 = XXH64_createState()) && XXH64_reset(s.xxh64, 0) == XXH_OK);
  if (formats.has(HashFormat::Xxh3)) check((s.xxh3 = XXH3_createState()) && XXH3_64bits_reset(s.xxh3) == XXH_OK);
  if (formats.has(HashFormat::Xxh128))
    check((s.xxh128 = XXH3_createState()) && XXH3_128bits_reset(s.xxh128) == XXH_OK);
}

// Defined where State is complete, as the unique_ptr needs the full type to delete it.
MultiHasher::~MultiHasher() = default;

void MultiHasher::update(const void* data, size_t size) {
  auto& s = *state_;
  // An empty string_view may carry a null pointer, which is thus not handed to the libraries.
  if (size == 0) return;
  if (s.md5) EVP_DigestUpdate(s.md5.get(), data, size);
  if (s.sha1) EVP_DigestUpdate(s.sha1.get(), data, size);
  if (s.sha512) EVP_DigestUpdate(s.sha512.get(), data, size);
  if (s.xxh32) XXH32_update(s.xxh32, data, size);
  if (s.xxh64) XXH64_update(s.xxh64, data, size);
  if (s.xxh3) XXH3_64bits_update(s.xxh3, data, size);
  if (s.xxh128) XXH3_128bits_update(s.xxh128, data, size);
}

HashValues MultiHasher::finish() {
  auto& s = *state_;
  HashValues out;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest that fails leaves its value empty here and in the two steps below; the loop at the
  // end turns that into an exception, so a chosen format does not come back without a value.
  if (s.md5 && EVP_DigestFinal_ex(s.md5.get(), digest, &length) == 1)
    out[index_of(HashFormat::Md5)] = hex(digest, length);
  if (s.sha1 && EVP_DigestFinal_ex(s.sha1.get(), digest, &length) == 1)
    out[index_of(HashFormat::Sha1)] = hex(digest, length);
  if (s.sha512 && EVP_DigestFinal_ex(s.sha512.get(), digest, &length) == 1 && length == 64) {
    unsigned char sha512[64];
    std::memcpy(sha512, digest, 64);
    out[index_of(HashFormat::C4)] = render_c4(sha512);
  }
  if (s.xxh32) out[index_of(HashFormat::Xxh32)] = hex_u64(XXH32_digest(s.xxh32), 8);
  if (s.xxh64) out[index_of(HashFormat::Xxh64)] = hex_u64(XXH64_digest(s.xxh64), 16);
  if (s.xxh3) out[index_of(HashFormat::Xxh3)] = hex_u64(XXH3_64bits_digest(s.xxh3), 16);
  if (s.xxh128) {
    const XXH128_hash_t h = XXH3_128bits_digest(s.xxh128);
    out[index_of(HashFormat::Xxh128)] = hex_u64(h.high64, 16) + hex_u64(h.low64, 16);
  }
  for (auto f : kAllHashFormats)
    if (s.formats.has(f) && value_of(out, f).empty()) throw std::runtime_error("a digest could not be finished");
  return out;
}

HashValues hash_bytes(std::string_view bytes, HashFormats formats) {
  MultiHasher h(formats);
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

}  // namespace lumora::mhl
