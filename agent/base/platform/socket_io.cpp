#include "agent/base/platform/socket_io.h"

#include <sys/socket.h>

namespace lumora {

ssize_t send_no_sigpipe(int fd, const void* data, size_t size, bool dont_wait) {
  const int wait_flag = dont_wait ? MSG_DONTWAIT : 0;
#if defined(__APPLE__)
  // Darwin has no MSG_NOSIGNAL; the socket option says it once per socket
  // (setting it again is harmless and cheaper than tracking which have it).
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return ::send(fd, data, size, wait_flag);
#elif defined(__linux__)
  return ::send(fd, data, size, wait_flag | MSG_NOSIGNAL);
#else
#error "no SIGPIPE-free send for this system"
#endif
}

}  // namespace lumora
