/*
 * Works out the highest soft limit the process may set, sets it and logs the outcome. A failure is
 * only a warning, and the process goes on with the limit it had. The current limit is read afresh
 * on each query, so a raise shows only in later ones.
 */
#include "agent/base/platform/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "agent/base/log.h"

namespace lumora {

namespace {

#if defined(__APPLE__)
// setrlimit refuses a soft limit above OPEN_MAX (or the kernel's
// kern.maxfilesperproc), whatever the hard limit says.
constexpr uint64_t kSystemCeiling = OPEN_MAX;
#else
constexpr uint64_t kSystemCeiling = kOpenFileLimitCeiling;
#endif

// Unlimited becomes the largest number, so that it never wins the minimum below and compares as
// above every target.
uint64_t figure(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(value);
}

}  // namespace

void raise_open_file_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log_warning(strfmt("Could not read the open-file limit: %s.", std::strerror(errno)));
    return;
  }
  const uint64_t before = figure(rl.rlim_cur);
  // With 256 soft and 4096 hard the target is 4096; with an unlimited hard limit a ceiling
  // decides.
  const uint64_t target = std::min({figure(rl.rlim_max), kOpenFileLimitCeiling, kSystemCeiling});
  if (before >= target) {
    log_info(strfmt("Open-file limit: %llu.", static_cast<unsigned long long>(before)));
    return;
  }
  // Only the soft limit changes; the hard one goes back as it was read.
  rl.rlim_cur = static_cast<rlim_t>(target);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log_warning(strfmt("Could not raise the open-file limit from %llu to %llu: %s.",
                       static_cast<unsigned long long>(before),
                       static_cast<unsigned long long>(target), std::strerror(errno)));
    return;
  }
  log_info(strfmt("Open-file limit: %llu (raised from %llu).", static_cast<unsigned long long>(target),
                  static_cast<unsigned long long>(before)));
}

uint64_t open_file_soft_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kOpenFileLimitCeiling;
  return static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace lumora
