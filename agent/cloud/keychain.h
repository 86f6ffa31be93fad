// Generic-password items in the user's keychain, through the keychain tool
// (/usr/bin/security on macOS), run as a child process.
//
// Promises: a secret never appears on a command line (it reaches the tool
// on standard input, in the tool's interactive mode), in a log line or in
// an error text. Every operation does nothing and reports failure when the
// account is empty after normalisation or when the tool is not installed.
//
// The tool reads its interactive commands a line at a time, so a secret or
// service name holding a line break or another control character is refused
// before the tool runs (the caller then keeps the secret in its 0600 file).
//
// Every run of the tool has a time limit (kKeychainToolTimeout). The store
// calls it under the credential lock, so a tool that hangs (a keychain
// prompt nobody answers, a locked keychain) would otherwise stall the
// session refresh and the pairing endpoints for good. On expiry the tool and
// its children are killed and the operation counts as failed: a store
// reports false (the token stays in the 0600 file and moves into the
// keychain on a later read), a read gives "" (the token counts as missing),
// a delete is skipped; a warning is logged.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lumora {

inline constexpr const char* kKeychainSecurityBin = "/usr/bin/security";
inline constexpr std::chrono::milliseconds kKeychainToolTimeout{10000};

// Outcome of a child process run with captured output.
struct ProcessResult {
  int exit_status = -1;  // -1 when it could not be run or was killed
  bool timed_out = false;
  std::string out;
};

// Runs argv[0] (an absolute path, no shell) with `input` on standard input
// and standard output captured; standard error is discarded. The child runs
// in its own process group; when it has not exited within `timeout`, the
// whole group is killed (SIGKILL) and reaped, and the result says timed_out.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout);

class Keychain {
 public:
  // `service`: KEYCHAIN_SERVICE_NAME. `security_bin`: the tool's path;
  // tests point it at a stand-in; `timeout` bounds each run of it.
  explicit Keychain(std::string service, std::string security_bin = kKeychainSecurityBin,
                    std::chrono::milliseconds timeout = kKeychainToolTimeout);

  // Stores (or updates in place) the item; true when the tool reported
  // success and the item reads back with the same value. False without
  // running the tool when the secret or the service holds a control
  // character.
  bool set_secret(const std::string& account, const std::string& secret) const;
  // The item's value, trimmed; "" when absent or on any failure.
  std::string get_secret(const std::string& account) const;
  // Deletes the item; the outcome is ignored.
  void delete_secret(const std::string& account) const;

  const std::string& service() const { return service_; }

 private:
  bool tool_present() const;
  // Runs the tool with the time limit; logs when it had to be stopped.
  ProcessResult run_tool(const char* what, const std::vector<std::string>& args,
                         const std::string& input) const;
  std::string service_;
  std::string security_bin_;
  std::chrono::milliseconds timeout_;
};

// The account part normalised: trimmed, lower-cased, runs outside
// [a-z0-9._-] replaced by one "-", outer "-" stripped, at most 120
// characters.
std::string _normalize_keychain_account(const std::string& value);

}  // namespace lumora
