// The reference broker as a child process serving HTTPS, for tests that run
// the real agent against it.
#pragma once

#include <string>

#include "agent/base/json.h"
#include "tests/http/http_support.h"

namespace lumora::testing {

// A throw-away CA trusted by the agent (bound over the system bundle inside
// this test's private mount namespace), and the reference broker serving
// HTTPS with a certificate it signed. Needs ROOT_NS.
class BrokerProcess {
 public:
  explicit BrokerProcess(const TempDir& dir);
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  std::string url() const { return "https://127.0.0.1:" + port_; }
  std::string db() const { return dir_.file("broker.db"); }
  // A pairing key for the account.
  std::string mint(const std::string& owner);
  // The account's drive records as the broker holds them.
  Json drives(const std::string& owner);
  // The drive's catalog as the broker holds it (JSON text), "" when none.
  std::string catalog(const std::string& owner, const std::string& slug);

 private:
  const TempDir& dir_;
  std::string cli_;
  std::string port_;
  int pid_ = -1;
};

}  // namespace lumora::testing
