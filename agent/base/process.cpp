/*
 * Starts child programs through posix_spawn and either collects their output or keeps a socket
 * open to them. Both entry points set up descriptors and file actions, go through spawn_with for
 * the signal setup, and turn ENOENT into nullopt. run_command drains both pipes in a poll loop and
 * then reaps the child before returning. SocketChild instead holds the pid and its socket end
 * until kill_and_wait releases them, which the destructor also calls.
 */
#include "agent/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/base/platform/spawn.h"

namespace lumora {

namespace {

// Owns both ends of a pipe, with -1 marking an end that is not open. The destructor closes
// whatever is left, which covers early returns and exceptions.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    // Without the reset the destructor would close the same number again, by which time it could
    // belong to another open file.
    fd[i] = -1;
  }
};

void make_pipe(Pipe& p) {
  if (!open_cloexec_pipe(p.fd))
    throw std::system_error(errno, std::generic_category(), "cannot create pipe");
}

int wait_exit_status(pid_t pid) {
  int status = 0;
  // A signal handler can interrupt the wait, so EINTR retries; otherwise the child would stay
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts argv (searched on PATH when argv[0] has no "/") with `actions`,
// default signal dispositions and an empty signal mask, whatever the service
// has blocked for its own threads. Returns 0 or an errno value.
int spawn_with(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
               pid_t* pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to the strings in argv, which must stay unchanged until the spawn returns.
  // The closing null ends the list.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool search = argv[0].find('/') == std::string::npos;
  int rc = spawn_child(pid, args[0], actions, &attr, args, search);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

std::optional<CommandResult> run_command(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds time_limit,
                                         size_t max_output) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  Pipe out, err;
  make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors made by dup2 do not carry close-on-exec, so 1 and 2 stay open in the started
  // program.
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  pid_t pid = -1;
  int rc = spawn_with(argv, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return std::nullopt;
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);

  // The parent must drop its write ends, or the reads below would never see end-of-file and the
  // loop would run to the time limit.
  out.close_end(1);
  err.close_end(1);
  CommandResult result;
  std::string* sinks[2] = {&result.out, &result.err};
  int fds[2] = {out.fd[0], err.fd[0]};
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // The cast truncates, so less than one millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    // Waits at most a second per round, which also keeps a long limit within int; the loop then
    // checks the deadline again.
    int ready = ::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i] = -1;  // closed by the Pipe destructor
        continue;
      }
      // With a cap of 100 and 90 bytes held, a read of 30 adds 10. Later reads add nothing but
      // still empty the pipe, so the child does not block on writing.
      size_t room = max_output > sinks[i]->size() ? max_output - sinks[i]->size() : 0;
      sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
  // The kill has to come before the wait, which has no time limit of its own.
  if (result.timed_out) ::kill(pid, SIGKILL);
  result.exit_status = wait_exit_status(pid);
  return result;
}

std::optional<SocketChild> SocketChild::start(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  int fds[2];
  if (!open_cloexec_socket_pair(fds))
    throw std::system_error(errno, std::generic_category(), "cannot create socket pair");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = spawn_with(argv, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT) return std::nullopt;
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  }
  // The pid and the parent's socket end now belong to the returned object.
  return SocketChild(pid, fds[0]);
}

SocketChild::SocketChild(SocketChild&& other) noexcept
    : pid_(other.pid_), fd_(other.fd_), status_(other.status_) {
  // Clearing both fields keeps the moved-from object's destructor from closing the socket or
  // killing the program.
  other.pid_ = -1;
  other.fd_ = -1;
}

SocketChild::~SocketChild() { kill_and_wait(); }

int SocketChild::kill_and_wait() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);  // harmless when it has ended: it stays a zombie until reaped
    status_ = wait_exit_status(pid_);
    // Later calls skip the kill and return the stored status; a reaped pid may be reused by the
    // system and must not be signalled.
    pid_ = -1;
  }
  return status_;
}

}  // namespace lumora
