/*
 * Turns bytes into Base64 text and back. Decoding is one loop for both alphabets, collecting 6
 * bits per character and giving out a byte whenever 8 are there; encoding goes through OpenSSL.
 * Random tokens are encoded in the standard alphabet first and then rewritten to the URL-safe one.
 */
#include "agent/base/base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

namespace lumora {

std::optional<std::string> base64_decode(std::string_view in, bool url_safe) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One character left over holds 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  const char c62 = url_safe ? '-' : '+';
  const char c63 = url_safe ? '_' : '/';
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == c62) v = 62;
    else if (c == c63) v = 63;
    else return std::nullopt;
    // "TWFu" gives 19, 22, 5, 46, and from them the bytes 77, 97, 110.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // One byte more than the text, for the NUL that EVP_EncodeBlock appends and n does not count.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string random_urlsafe_text(size_t nbytes) {
  std::string bytes(nbytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(nbytes)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  std::string b64 = base64_encode(bytes);
  for (auto& ch : b64) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

}  // namespace lumora
