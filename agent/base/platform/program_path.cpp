/*
 * Asks the system for the running executable's path, through dyld on macOS and /proc/self/exe on
 * Linux, and passes the answer through realpath.
 */
#include "agent/base/platform/program_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace lumora {

namespace {

std::string resolved(const char* path) {
  char real[PATH_MAX];
  // When realpath fails, the path is returned as the system gave it.
  return ::realpath(path, real) ? std::string(real) : std::string(path);
}

}  // namespace

std::string program_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return resolved(buf.data());
#elif defined(__linux__)
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return resolved(buf);
#else
#error "no program path for this system"
#endif
}

}  // namespace lumora
