#pragma once

#include <string>

namespace lumora::testing {

// Writes a test CA (ca.pem, ca.key) and a server certificate for 127.0.0.1
// and localhost signed by it (server.pem, server.key) into `dir`, with
// openssl. Throws std::runtime_error with openssl's output on failure.
void make_test_pki(const std::string& dir, const std::string& ca_name);

}  // namespace lumora::testing
