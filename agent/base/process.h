// Running a helper program (ffprobe, df, diskutil) with captured output.
//
// The program is started from an argument vector with posix_spawn, never
// through a shell, so no argument is ever interpreted. Output is read
// concurrently from both pipes; a run that outlives its time limit is killed
// (SIGKILL) and reported as timed out, so a hung helper cannot stall a scan.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

struct CommandResult {
  int exit_status = -1;    // exit code; 128 + signal number when killed
  bool timed_out = false;  // killed at the time limit
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs argv[0] (searched on PATH when it has no "/") with the arguments.
// Returns nullopt when the program does not exist (ENOENT); throws
// std::system_error for any other failure to start it. Standard input is
// /dev/null. Each of out/err is capped at `max_output` bytes (the rest is
// read and dropped).
std::optional<CommandResult> run_command(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds time_limit,
                                         size_t max_output = 16u << 20);

// A helper program that runs on beside the service and talks to it over a
// local socket: its standard input and output are one end of a socket pair,
// fd() the other; its standard error is /dev/null. Writes to fd() never
// raise SIGPIPE (use send_no_sigpipe). Destroyed while running, the program
// is killed (SIGKILL) and reaped.
class SocketChild {
 public:
  // nullopt when the program does not exist (ENOENT); throws
  // std::system_error for any other failure to start it.
  static std::optional<SocketChild> start(const std::vector<std::string>& argv);
  SocketChild(SocketChild&& other) noexcept;
  SocketChild& operator=(SocketChild&&) = delete;
  ~SocketChild();

  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }
  // Kills the program (when it still runs), reaps it and closes fd();
  // returns its exit status as CommandResult counts it (128 + signal when
  // killed), the first call's answer on later calls.
  int kill_and_wait();

 private:
  SocketChild(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
};

// The seam callers take so tests can replace the program runs.
using CommandRunner =
    std::function<std::optional<CommandResult>(const std::vector<std::string>& argv)>;

// This process's heap. The allocator is told once, at start, to keep few
// arenas (a thread pool would otherwise keep one per thread, each holding
// freed memory) and to map large blocks on their own, so freeing a
// catalog-sized buffer returns it at once. After a large piece of work
// (a scan, a backup) the free memory still held is handed back to the
// system. Neither changes what the program does.
void tune_memory_allocator();
void return_free_memory();

}  // namespace lumora
