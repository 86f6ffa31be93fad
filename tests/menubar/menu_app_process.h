// Runs the menu-bar app's Linux stand-in as a child process and talks to it
// through its line commands (standard input) and events (standard output).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumora::testing {

class MenuAppProcess {
 public:
  // Starts the stand-in with `args`; the child's environment is `env` plus
  // PATH. Its standard error goes to `stderr_path`.
  MenuAppProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::string& stderr_path);
  // Closes its input (which asks it to quit) and waits; kills it after 60 s.
  ~MenuAppProcess();
  MenuAppProcess(const MenuAppProcess&) = delete;
  MenuAppProcess& operator=(const MenuAppProcess&) = delete;

  void send(const std::string& command);
  // Waits for an output line, read since the last call that consumed lines,
  // that starts with `prefix`; returns it, or "" after `timeout_seconds`.
  // Lines up to and including the match are consumed.
  std::string wait_for(const std::string& prefix, double timeout_seconds = 20);
  // Every line read so far.
  std::vector<std::string> lines();
  // Waits for the process to exit; its exit status, or -1 on time-out.
  int wait_exit(double timeout_seconds);
  // Sends `command` and collects the answer lines up to the one starting
  // with `end_prefix` (included).
  std::vector<std::string> ask(const std::string& command, const std::string& end_prefix);

 private:
  void read_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int exit_status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  size_t consumed_ = 0;             // guarded by mu_
  bool eof_ = false;                // guarded by mu_
};

}  // namespace lumora::testing
