// The number of files this process may have open at once.
#pragma once

#include <cstdint>

namespace lumora {

// The most a start raises the soft limit to.
inline constexpr uint64_t kOpenFileLimitCeiling = 65536;

// Raises the soft limit on open files to the hard limit, at most
// kOpenFileLimitCeiling (and on macOS at most OPEN_MAX, the most setrlimit
// accepts there), never lowering it; logs the figure. Called once at start:
// a Mac app starts with 256, fewer than a deep drive's walk may want.
void raise_open_file_limit();

// The soft limit now (kOpenFileLimitCeiling when unlimited or unknown).
uint64_t open_file_soft_limit();

}  // namespace lumora
