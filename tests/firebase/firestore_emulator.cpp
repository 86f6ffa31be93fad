/*
 * Runs a Firestore emulator as a child process for the tests. The constructor picks a free
 * loopback port, starts the launcher in a process group of its own with its output going to a
 * temporary log, and returns only once the documents API answers; if that does not happen in time
 * it throws with the log in the message. clear() wipes the project's documents over HTTP, and the
 * destructor ends the process group through stop(). pid_ and log_path_ record what is still to be
 * cleaned up, and stop() resets them, so it can be called more than once.
 */
#include "tests/firebase/firestore_emulator.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace lumora::testing {

namespace {

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname then reads the number back. The socket is
  // closed before returning so that the emulator can bind the port.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool FirestoreEmulator::available() {
  return access(kLauncher, X_OK) == 0 && system("command -v java >/dev/null 2>&1") == 0;
}

FirestoreEmulator::FirestoreEmulator(std::string project_id) : project_id_(std::move(project_id)) {
  port_ = free_loopback_port();
  char log_template[] = "/tmp/firestore-emulator-XXXXXX";
  int log_fd = mkstemp(log_template);
  if (log_fd < 0) throw std::runtime_error("cannot create the emulator log");
  log_path_ = log_template;

  std::string host_arg = "--host=127.0.0.1";
  std::string port_arg = "--port=" + std::to_string(port_);
  std::string project_arg = "--project_id=" + project_id_;
  const char* argv[] = {kLauncher, "start", host_arg.c_str(), port_arg.c_str(), project_arg.c_str(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawn_file_actions_addclose(&actions, log_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so stopping it reaches the Java child too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn returns the error number itself, which is why rc is checked and not errno.
  int rc = posix_spawn(&pid_, kLauncher, &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(log_fd);
  if (rc != 0) throw std::runtime_error("cannot start the Firestore emulator");

  // Ready means the documents API answers for the project, not merely that
  // the port is open: on a busy machine the JVM listens well before then.
  const std::string probe = "/v1/projects/" + project_id_ + "/databases/(default)/documents/readiness";
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  std::string last = "no answer";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartBoundSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto res = client.Get(probe)) {
      // An empty collection lists as 200 with "{}".
      if (res->status == 200) return;
      last = "HTTP " + std::to_string(res->status);
    } else {
      last = httplib::to_string(res.error());
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has just been reaped, so its pid may be reused; -1 keeps stop() from signalling
      // it.
      pid_ = -1;
      last = "the emulator exited";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The log is read before stop() deletes it. stop() has to be called here, as the destructor does
  // not run for an object whose constructor throws.
  std::string log = read_all(log_path_);
  stop();
  throw std::runtime_error("Firestore emulator on " + host() + " was not ready: GET " + probe +
                           " did not answer 200 within " + std::to_string(kStartBoundSeconds) + " s (last: " + last +
                           "). Its log:\n" + log);
}

FirestoreEmulator::~FirestoreEmulator() { stop(); }

void FirestoreEmulator::stop() {
  if (pid_ > 0) {
    // A negative pid addresses the whole process group, whose id equals pid_ because of the
    // setpgroup call with 0. waitpid gives 0 while the launcher still runs; after 10 seconds the
    // group is killed outright.
    kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The Java child may outlive the launcher script.
    kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  if (!log_path_.empty()) {
    unlink(log_path_.c_str());
    log_path_.clear();
  }
}

std::string FirestoreEmulator::host() const { return "127.0.0.1:" + std::to_string(port_); }

void FirestoreEmulator::clear() const {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Delete("/emulator/v1/projects/" + project_id_ + "/databases/(default)/documents");
  // Leftover documents could make the next test pass or fail wrongly, so a failed wipe throws
  // instead of going on.
  if (!res || res->status != 200) throw std::runtime_error("clearing the Firestore emulator failed");
}

}  // namespace lumora::testing
