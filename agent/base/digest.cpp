/*
 * Hashes a buffer with one OpenSSL call and turns as many bytes as the algorithm reports into hex
 * text; the two public functions differ just in the algorithm passed.
 */
#include "agent/base/digest.h"

#include <openssl/evp.h>

#include "agent/base/text.h"

namespace lumora {
namespace {

std::string digest_hex(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
  return hex_lower({reinterpret_cast<const char*>(digest), length});
}

}  // namespace

std::string sha256_hex(std::string_view data) { return digest_hex(data, EVP_sha256()); }
std::string sha1_hex(std::string_view data) { return digest_hex(data, EVP_sha1()); }

}  // namespace lumora
