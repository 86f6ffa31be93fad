// AppLogger: the menu-bar app's one log file.
//
// Lines are "<UTC time with milliseconds> | <message>\n", for example
// "2024-03-05T14:07:09.123Z | State updated: ...". `log` never blocks on the
// file: lines are written one at a time, in the order of the calls, by the
// logger's own writer thread (a serial queue), which alone touches the file.
// The first line creates the file atomically; later lines are appended.
// Failures to write are ignored: the line is lost and nothing is reported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lumora::menubar {

// Milliseconds since the Unix epoch, UTC.
using WallClock = std::function<std::int64_t()>;

// "2024-03-05T14:07:09.123Z" for `epoch_ms`.
std::string format_log_timestamp(std::int64_t epoch_ms);

// The logs folder below `home`: Library/Application Support/KeldraAgent/runtime/logs.
std::string logs_directory_for_home(const std::string& home);

class AppLogger {
 public:
  // Creates the folder of `log_path` with its parents (errors ignored).
  explicit AppLogger(std::string log_path, WallClock clock = nullptr);
  ~AppLogger();  // writes every line submitted before, then ends the thread
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  // The one instance of the process, created on first use (thread-safe),
  // writing to "menu-app.log" in the current user's logs folder.
  static AppLogger& shared();

  void log(const std::string& message);

  // Blocks until every line submitted before has been written. For tests and
  // for an orderly exit.
  void flush();

  const std::string& log_path() const { return log_path_; }

 private:
  void run();
  void write_line(const std::string& line);

  const std::string log_path_;
  const WallClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;  // guarded by mu_: lines not yet written
  bool writing_ = false;              // guarded by mu_: a line is being written
  bool stopping_ = false;             // guarded by mu_
  std::thread writer_;
};

}  // namespace lumora::menubar
