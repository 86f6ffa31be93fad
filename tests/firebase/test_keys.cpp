/*
 * Makes one RSA key pair in memory, keeps it for the rest of the process, and writes the JSON text
 * of a service-account file around a given private key.
 */
#include "tests/firebase/test_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "agent/base/json.h"

namespace lumora::testing {

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free; it is
  // not NUL-terminated, hence the explicit length.
  return std::string(data, static_cast<size_t>(len));
}

TestKeyPair generate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // A null cipher writes the private key unencrypted.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  TestKeyPair pair{bio_text(priv), bio_text(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return pair;
}

}  // namespace

const TestKeyPair& test_key_pair() {
  // C++ runs this initialiser once, even with several threads calling.
  static const TestKeyPair pair = generate();
  return pair;
}

std::string service_account_json(const std::string& project_id, const std::string& client_email,
                                 const std::string& token_uri, const std::string& private_pem) {
  Json doc = {{"type", "service_account"},
              {"project_id", project_id},
              {"private_key_id", "test-key-1"},
              {"private_key", private_pem},
              {"client_email", client_email},
              {"client_id", "1234567890"},
              {"token_uri", token_uri}};
  return doc.dump(2);
}

}  // namespace lumora::testing
