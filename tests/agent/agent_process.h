// Runs the real agent program as a child process for integration tests.
//
// The child gets a clean environment (only what the test passes plus PATH
// and HOME), its standard error goes to a log file the test can read, and
// the destructor stops it with SIGTERM (SIGKILL after a grace period).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace lumora::testing {

class AgentProcess {
 public:
  // `env` is the child's environment in addition to PATH and HOME.
  explicit AgentProcess(std::map<std::string, std::string> env);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the program; returns once /healthz answers (true) or the child
  // exited or 20 s passed (false).
  bool start();
  // Sends `sig` and waits for the exit; returns the exit status (or 128+n
  // for a signal), -1 on time-out.
  int stop(int sig, double timeout_seconds = 30);
  // Waits for the child to exit by itself; same result as stop().
  int wait(double timeout_seconds);

  std::string log() const;  // standard error so far
  const std::string& log_path() const { return log_path_; }
  pid_t pid() const { return pid_; }

  static std::string program();  // path of the built agent program

 private:
  std::map<std::string, std::string> env_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// GET on 127.0.0.1:8787; returns status (0 when no answer) and body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
HttpAnswer http_get(const std::string& path);

}  // namespace lumora::testing
