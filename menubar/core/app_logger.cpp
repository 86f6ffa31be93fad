/*
 * Queues messages from any thread and lets one writer thread put them into a file. log() appends
 * to pending_ under mu_ and wakes run(), which takes one message at a time, releases the mutex,
 * stamps it and hands it to write_line(). The one condition variable serves both directions: it
 * tells the writer about work and flush() about progress. The destructor sets stopping_, and run()
 * returns once the queue is empty as well.
 */
#include "menubar/core/app_logger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace lumora::menubar {

namespace {

std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string current_home() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string format_log_timestamp(std::int64_t epoch_ms) {
  std::int64_t secs = epoch_ms / 1000;
  int ms = static_cast<int>(epoch_ms % 1000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder: -1 gives
  // secs 0 and ms -1, corrected to secs -1 and ms 999, which prints 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string logs_directory_for_home(const std::string& home) {
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Library/Application Support/KeldraAgent/runtime/logs";
}

AppLogger::AppLogger(std::string log_path, WallClock clock)
    : log_path_(std::move(log_path)), clock_(clock ? std::move(clock) : WallClock(system_now_ms)) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(log_path_).parent_path(), ec);
  // Started last, when the other members exist, because run() uses them at once.
  writer_ = std::thread([this] { run(); });
}

AppLogger::~AppLogger() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

AppLogger& AppLogger::shared() {
  static AppLogger* instance =
      new AppLogger(logs_directory_for_home(current_home()) + "/menu-app.log");  // lives until exit
  return *instance;
}

void AppLogger::log(const std::string& message) {
  // The time is taken when the line is written, on the writer thread.
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(message);
  }
  // A flush() may be waiting on the same variable, so waking a single waiter could miss the
  // writer.
  cv_.notify_all();
}

void AppLogger::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

void AppLogger::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, everything written
    std::string message = std::move(pending_.front());
    pending_.pop_front();
    // Set before the unlock; otherwise flush() would see an empty queue while this line is still
    // on its way to the file.
    writing_ = true;
    lock.unlock();
    write_line(format_log_timestamp(clock_()) + " | " + message + "\n");
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

void AppLogger::write_line(const std::string& line) {
  struct stat st;
  // Checked for each line, so a file removed while the app runs is created again.
  if (::stat(log_path_.c_str(), &st) != 0) {
    // First line: written aside, then moved into place.
    std::string tmp = log_path_ + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write_all(fd, line);
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), log_path_.c_str()) != 0) ::unlink(tmp.c_str());
    return;
  }
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

}  // namespace lumora::menubar
