/*
 * Formats log messages and delivers them to stderr or to an installed sink. The log functions all
 * end in emit(), which holds one mutex during delivery, so lines from several threads do not mix
 * and the sink is not replaced in the middle of a call. A sink must not log or call set_log_sink()
 * itself, because the mutex is not recursive.
 */
#include "agent/base/log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace lumora {

namespace {

std::mutex g_log_mutex;
LogSink g_sink;  // guarded by g_log_mutex

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

void emit(LogLevel level, const std::string& message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[40];
  // Microseconds are cut to milliseconds: 45678 gives ",045".
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_sink) {
    // The sink gets the bare message, without time stamp or level name.
    g_sink(level, message);
    return;
  }
  std::string line = std::string(stamp) + " | " + level_name(level) + " | " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string strfmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Formatting consumes a va_list, so the measuring pass works on a copy.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // The extra byte holds the terminating zero that vsnprintf writes, and is dropped afterwards:
    // "ab" needs 3, then shrinks to 2.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

void log_info(const std::string& message) { emit(LogLevel::Info, message); }
void log_warning(const std::string& message) { emit(LogLevel::Warning, message); }
void log_error(const std::string& message) { emit(LogLevel::Error, message); }

void log_error_details(const std::string& message, const std::string& failure) {
  emit(LogLevel::Error, message + "\n" + failure);
}

void log_error_details(const std::string& message, const std::exception& failure) {
  log_error_details(message, std::string(failure.what()));
}

// Passing an empty sink restores output to stderr.
void set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_sink = std::move(sink);
}

}  // namespace lumora
