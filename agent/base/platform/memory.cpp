// Giving freed memory back to the system (declared in agent/base/process.h).
#include "agent/base/process.h"

#if defined(__linux__)
#include <malloc.h>
#endif

namespace lumora {

#if defined(__linux__)

void tune_memory_allocator() {
  mallopt(M_ARENA_MAX, 2);
  // Fixed thresholds: glibc otherwise raises the mapping threshold after a
  // large block is freed, and the next catalog-sized buffers then come from
  // the heap, where they stay after being freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void return_free_memory() { malloc_trim(0); }

#else

// The macOS allocator returns freed pages to the system on its own.
void tune_memory_allocator() {}
void return_free_memory() {}

#endif

}  // namespace lumora
