// Generic-password items in the user's keychain, through the keychain tool
// (/usr/bin/security on macOS), run as a child process.
//
// Promises: a secret never appears on a command line (it reaches the tool
// on standard input, in the tool's interactive mode), in a log line or in
// an error text. Every operation does nothing and reports failure when the
// account is empty after normalisation or when the tool is not installed.
#pragma once

#include <string>
#include <vector>

namespace lumora {

inline constexpr const char* kKeychainSecurityBin = "/usr/bin/security";

// Outcome of a child process run with captured output.
struct ProcessResult {
  int exit_status = -1;  // -1 when it could not be run or was killed
  std::string out;
};

// Runs argv[0] (an absolute path, no shell) with `input` on standard input
// and standard output captured; standard error is discarded.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input);

class Keychain {
 public:
  // `service`: KEYCHAIN_SERVICE_NAME. `security_bin`: the tool's path;
  // tests point it at a stand-in.
  explicit Keychain(std::string service, std::string security_bin = kKeychainSecurityBin);

  // Stores (or updates in place) the item; true when the tool reported
  // success and the item reads back with the same value.
  bool set_secret(const std::string& account, const std::string& secret) const;
  // The item's value, trimmed; "" when absent or on any failure.
  std::string get_secret(const std::string& account) const;
  // Deletes the item; the outcome is ignored.
  void delete_secret(const std::string& account) const;

  const std::string& service() const { return service_; }

 private:
  bool tool_present() const;
  std::string service_;
  std::string security_bin_;
};

// The account part normalised: trimmed, lower-cased, runs outside
// [a-z0-9._-] replaced by one "-", outer "-" stripped, at most 120
// characters.
std::string _normalize_keychain_account(const std::string& value);

}  // namespace lumora
