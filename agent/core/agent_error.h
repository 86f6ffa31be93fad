// How the agent's operations refuse, and the owner scope they take.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace lumora {

enum class AgentErrorKind {
  NotFound,         // carries the slug; 404
  Forbidden,        // carries the slug; 403
  InvalidInput,     // carries a message; 400
  AlreadyExists,    // carries a message; 409
  OperationFailed,  // carries a message; 400
  Cancelled,        // carries a message; 409 (a scan stopped by request)
};

class AgentError : public std::runtime_error {
 public:
  AgentError(AgentErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  AgentErrorKind kind() const { return kind_; }

 private:
  AgentErrorKind kind_;
};

// Absent: no scoping, every drive is accessible. Otherwise an account id.
using OwnerScope = std::optional<std::string>;

}  // namespace lumora
