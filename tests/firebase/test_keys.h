// A fresh RSA key pair and service-account files for tests.
#pragma once

#include <string>

namespace lumora::testing {

struct TestKeyPair {
  std::string private_pem;  // PKCS#8
  std::string public_pem;
};

// One 2048-bit pair per process (generation is slow under sanitizers).
const TestKeyPair& test_key_pair();

// The JSON text of a service-account file.
std::string service_account_json(const std::string& project_id, const std::string& client_email,
                                 const std::string& token_uri, const std::string& private_pem);

}  // namespace lumora::testing
