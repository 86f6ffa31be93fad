/*
 * Starts the agent with fork and execve, polls its health address until it answers, and later
 * signals and reaps it. pid_ is the shared state: it is positive while a child is still to be
 * reaped, and goes back to -1 as soon as waitpid has collected it, so no later call signals a
 * process number that may have been reused.
 */
#include "tests/agent/agent_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace lumora::testing {

namespace {

// Folds both kinds of ending into one number, as shells do: a normal exit keeps its code, while
// death by SIGTERM (15) gives 143.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

AgentProcess::AgentProcess(std::map<std::string, std::string> env) : env_(std::move(env)) {
  char tmpl[] = "/tmp/lumora-agent-log-XXXXXX";
  int fd = mkstemp(tmpl);
  // Only the name is needed here. The file must exist already, because the child opens it without
  // O_CREAT.
  if (fd >= 0) close(fd);
  log_path_ = tmpl;
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) stop(SIGTERM, 10);
  // Still positive only if the wait above timed out. SIGKILL cannot be caught, so the blocking
  // waitpid is sure to end.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(log_path_.c_str());
}

std::string AgentProcess::program() {
  const char* bin = std::getenv("LUMORA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/agent/agent";
}

bool AgentProcess::start() {
  std::vector<std::string> envs;
  const char* path = std::getenv("PATH");
  envs.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  envs.push_back("HOME=/root");
  // Sanitizer settings are passed on so that an instrumented agent runs under the same options as
  // the test.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) envs.push_back(std::string(pass) + "=" + v);
  }
  for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Everything execve needs is built before the fork, leaving the child with system calls only and
  // no allocation.
  const std::string prog = program();

  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log_path_.c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) dup2(fd, 2);
    char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
    execve(prog.c_str(), argv, envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (http_get("/healthz").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After a time-out the child may still be running; pid_ is kept so that the destructor can stop
  // it.
  return false;
}

int AgentProcess::wait(double timeout_seconds) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(timeout_seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return decode_status(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // pid_ is kept here too, so a caller may wait or signal again after a time-out.
  return -1;
}

int AgentProcess::stop(int sig, double timeout_seconds) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  return wait(timeout_seconds);
}

std::string AgentProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HttpAnswer http_get(const std::string& path) {
  httplib::Client client("127.0.0.1", 8787);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  auto res = client.Get(path.c_str());
  if (!res) return {};
  return {res->status, res->body};
}

}  // namespace lumora::testing
