/*
 * Asks the system for the usable CPUs and falls back to the hardware count, which is raised to 1
 * because hardware_concurrency() may return 0.
 */
#include "agent/base/platform/cpus.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#elif defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <thread>

namespace lumora {

unsigned usable_cpu_count() {
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
#if defined(__APPLE__)
  int active = 0;
  size_t size = sizeof active;
  if (sysctlbyname("hw.activecpu", &active, &size, nullptr, 0) == 0 && active > 0)
    return static_cast<unsigned>(active);
  return machine;
#elif defined(__linux__)
  // The mask may name more CPUs than cpu_set_t holds: grow until it fits.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : machine;
    // EINVAL means the kernel's mask is larger than this set, so the next size is tried: 1024,
    // 4096, 16384, then 65536 CPUs. No larger set would cure another error.
    if (errno != EINVAL) break;
  }
  return machine;
#else
#error "no CPU count for this system"
#endif
}

}  // namespace lumora
