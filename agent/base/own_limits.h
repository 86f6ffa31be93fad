// Failures that are the agent's own: a limit it reached (open files,
// memory) or a call it must repeat, never a fact about a drive or a request.
#pragma once

#include <cerrno>
#include <stdexcept>

namespace lumora {

// EMFILE, ENFILE, ENOMEM, EINTR, EAGAIN: the call may work when repeated
// later, and its failure says nothing about the file it was made for.
inline bool is_own_limit_errno(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR || error == EAGAIN;
}

// An operation the agent could not carry out for a reason of its own (one
// of the limits above, a state file it cannot read). It changed nothing;
// what() says why, and the HTTP layer answers 503 with it.
struct ServiceUnavailableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace lumora
