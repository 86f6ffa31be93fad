// The service log: logger "catalog-agent", INFO and above, on standard error.
//
// Line form: "YYYY-MM-DD HH:MM:SS,mmm | LEVEL | message" in local time.
// A record logged "with details" is an ERROR whose following lines describe
// the failure. Thread-safe; lines from different threads never interleave.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace lumora {

enum class LogLevel { Info, Warning, Error };

// printf-style formatting into a std::string.
std::string strfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "True" / "False", as yes/no values are printed in log lines.
inline const char* py_bool(bool v) { return v ? "True" : "False"; }

void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
// ERROR with the failure's description on the following line.
void log_error_details(const std::string& message, const std::exception& failure);
void log_error_details(const std::string& message, const std::string& failure);

// Tests capture records here instead of standard error; pass nullptr to
// restore standard error.
using LogSink = std::function<void(LogLevel, const std::string& message)>;
void set_log_sink(LogSink sink);

}  // namespace lumora
