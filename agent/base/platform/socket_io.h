// Writing to a socket whose peer may be gone: the write fails with EPIPE and
// never raises SIGPIPE, whatever the process's signal dispositions are.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace lumora {

// send() without SIGPIPE. `dont_wait` makes this one call non-blocking.
// Returns what send() returns, errno set on failure.
ssize_t send_no_sigpipe(int fd, const void* data, size_t size, bool dont_wait = false);

}  // namespace lumora
