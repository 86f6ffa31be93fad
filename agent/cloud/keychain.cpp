#include "agent/cloud/keychain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/cloud/agent_identity.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/platform/socket_io.h"
#include "agent/base/platform/spawn.h"

namespace lumora {
namespace {

// Quotes one word for the tool's interactive command line: double quotes,
// with backslash and double quote escaped.
std::string quote_word(const std::string& word) {
  std::string out = "\"";
  for (char ch : word) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// A line break or any other control character would end or bend the
// tool's interactive command line.
bool has_control_character(const std::string& text) {
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  ProcessResult result;
  if (argv.empty()) return result;
  const Clock::time_point deadline = Clock::now() + timeout;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // Standard input is a socket so that writing to a child that already
  // exited fails with EPIPE instead of raising SIGPIPE.
  if (!open_cloexec_socket_pair(in_pipe)) return result;
  if (!open_cloexec_pipe(out_pipe)) {
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that a time-out also ends what it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = spawn_child(&pid, argv[0].c_str(), &actions, &attr, args, false);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    return result;
  }
  // The input is small (one command line), far below the socket's buffer,
  // so it is written whole at once without waiting for the child.
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = send_no_sigpipe(in_pipe[1], input.data() + written, input.size() - written, true);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close_fd(in_pipe[1]);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;  // the deadline is checked above
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close_fd(out_pipe[0]);
  int status = 0;
  for (;;) {
    if (result.timed_out) kill(-pid, SIGKILL);
    pid_t done = waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return result;
    // Output closed but the child lives on: it gets until the deadline.
    if (Clock::now() >= deadline) {
      result.timed_out = true;
    } else {
      poll(nullptr, 0, 10);
    }
  }
  if (result.timed_out) {
    kill(-pid, SIGKILL);  // anything the child left behind in its group
    result.exit_status = -1;
    result.out.clear();
    return result;
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string _normalize_keychain_account(const std::string& value) {
  return collapse_to_identifier(value, 120);
}

Keychain::Keychain(std::string service, std::string security_bin, std::chrono::milliseconds timeout)
    : service_(std::move(service)), security_bin_(std::move(security_bin)), timeout_(timeout) {}

ProcessResult Keychain::run_tool(const char* what, const std::vector<std::string>& args,
                                 const std::string& input) const {
  std::vector<std::string> argv{security_bin_};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv, input, timeout_);
  if (r.timed_out) {
    log_warning(strfmt("Keychain tool %s did not finish %s within %lld ms; it was stopped.",
                       security_bin_.c_str(), what, static_cast<long long>(timeout_.count())));
  }
  return r;
}

bool Keychain::tool_present() const {
  struct stat st {};
  return !security_bin_.empty() && stat(security_bin_.c_str(), &st) == 0;
}

bool Keychain::set_secret(const std::string& account_in, const std::string& secret_in) const {
  std::string account = _normalize_keychain_account(account_in);
  std::string secret = trim(secret_in);
  if (account.empty() || secret.empty() || !tool_present()) return false;
  if (has_control_character(secret) || has_control_character(service_)) return false;
  // Interactive mode: the command, secret included, is read from standard
  // input, so it never shows up in the process table.
  std::string command = "add-generic-password -U -a " + quote_word(account) + " -s " +
                        quote_word(service_) + " -w " + quote_word(secret) + "\n";
  ProcessResult r = run_tool("add-generic-password", {"-i"}, command);
  if (r.exit_status != 0) return false;
  // Interactive mode may exit 0 after a refused command; read the item back.
  return get_secret(account) == secret;
}

std::string Keychain::get_secret(const std::string& account_in) const {
  std::string account = _normalize_keychain_account(account_in);
  if (account.empty() || !tool_present()) return "";
  ProcessResult r =
      run_tool("find-generic-password", {"find-generic-password", "-a", account, "-s", service_, "-w"}, "");
  if (r.exit_status != 0) return "";
  return trim(r.out);
}

void Keychain::delete_secret(const std::string& account_in) const {
  std::string account = _normalize_keychain_account(account_in);
  if (account.empty() || !tool_present()) return;
  run_tool("delete-generic-password", {"delete-generic-password", "-a", account, "-s", service_}, "");
}

}  // namespace lumora
