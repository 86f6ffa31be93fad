/*
 * Creates pipes, socket pairs and temporary files that are close-on-exec, and starts child
 * processes. On Linux the flag is set by the call that makes the descriptor, so no lock is needed.
 * On macOS pipes and sockets need a second call, so their creation and spawn_child share one
 * mutex.
 */
#include "agent/base/platform/spawn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace lumora {

#if defined(__APPLE__)

namespace {

// Darwin has no pipe2 or SOCK_CLOEXEC: a descriptor is made and then marked
// close-on-exec. Both steps, and every spawn, hold this lock, so no child
// starts between them; POSIX_SPAWN_CLOEXEC_DEFAULT closes in the child
// whatever else was not named in its file actions.
std::mutex& spawn_lock() {
  static std::mutex lock;
  return lock;
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and
// O_NONBLOCK is added to them.
bool mark_cloexec(const int fds[2], bool nonblocking) {
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) return false;
    if (nonblocking && ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK) != 0) return false;
  }
  return true;
}

// Cleans up after a half-finished pair. It always returns false, so callers can return its result
// directly, and it restores errno because close() may overwrite the value that explains the
// failure.
bool close_both(int fds[2]) {
  const int saved = errno;
  ::close(fds[0]);
  ::close(fds[1]);
  fds[0] = fds[1] = -1;
  errno = saved;
  return false;
}

}  // namespace

bool open_cloexec_pipe(int fds[2], bool nonblocking) {
  std::lock_guard<std::mutex> hold(spawn_lock());
  if (::pipe(fds) != 0) return false;
  // close_both runs only when marking failed.
  return mark_cloexec(fds, nonblocking) || close_both(fds);
}

bool open_cloexec_socket_pair(int fds[2]) {
  std::lock_guard<std::mutex> hold(spawn_lock());
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  if (!mark_cloexec(fds, false)) return close_both(fds);
  const int on = 1;
  for (int i = 0; i < 2; ++i) {
    if (::setsockopt(fds[i], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return close_both(fds);
  }
  return true;
}

// Needs no spawn_lock: mkostemp sets the flag as it opens the file.
int open_cloexec_temp_file(std::string& pattern) { return ::mkostemp(pattern.data(), O_CLOEXEC); }

int spawn_child(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                posix_spawnattr_t* attr, const std::vector<char*>& argv, bool search_path) {
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  // Adds to the flags the caller already set in attr; setting this one alone would drop them.
  posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  std::lock_guard<std::mutex> hold(spawn_lock());
  // posix_spawn returns its error number rather than setting errno. argv must end with a null
  // pointer, which the caller supplies.
  return search_path ? ::posix_spawnp(pid, path, actions, attr, argv.data(), environ)
                     : ::posix_spawn(pid, path, actions, attr, argv.data(), environ);
}

#elif defined(__linux__)

bool open_cloexec_pipe(int fds[2], bool nonblocking) {
  return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) == 0;
}

bool open_cloexec_socket_pair(int fds[2]) {
  // Sends on it pass MSG_NOSIGNAL (see socket_io.h).
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

int open_cloexec_temp_file(std::string& pattern) { return ::mkostemp(pattern.data(), O_CLOEXEC); }

int spawn_child(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                posix_spawnattr_t* attr, const std::vector<char*>& argv, bool search_path) {
  return search_path ? ::posix_spawnp(pid, path, actions, attr, argv.data(), environ)
                     : ::posix_spawn(pid, path, actions, attr, argv.data(), environ);
}

#else
#error "no spawning for this system"
#endif

}  // namespace lumora
