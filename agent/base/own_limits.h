// Failures that are the agent's own: a limit it reached (open files,
// memory) or a call it must repeat, never a fact about a drive or a request.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace lumora {

// EMFILE, ENFILE, ENOMEM, EINTR, EAGAIN: the call may work when repeated
// later, and its failure says nothing about the file it was made for.
inline bool is_own_limit_errno(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR || error == EAGAIN;
}

// A call that failed for a reason of the agent's own is made again this
// many times at most, the waits doubling from 2 ms to at most 100 ms
// (about half a second in all).
inline constexpr int kOwnLimitAttempts = 10;

// Waits before attempt number `attempt` (1 for the first repeat).
inline void wait_before_attempt(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 7), 100)));
}

// `call` (a system call's result: negative with errno on failure), made
// again while it fails with is_own_limit_errno. errno is the last call's.
template <class F>
auto repeat_own_limits(F&& call) {
  auto result = call();
  for (int attempt = 1; result < 0 && is_own_limit_errno(errno) && attempt < kOwnLimitAttempts; ++attempt) {
    wait_before_attempt(attempt);
    result = call();
  }
  return result;
}

// An operation the agent could not carry out for a reason of its own (one
// of the limits above, a state file it cannot read). It changed nothing;
// what() says why, and the HTTP layer answers 503 with it.
struct ServiceUnavailableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace lumora
