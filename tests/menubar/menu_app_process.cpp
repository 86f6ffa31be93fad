/*
 * Runs a child program with pipes on its input and output, while a reader thread cuts what it
 * prints into lines. Those lines are kept for good; consumed_ marks how far the waits have got, so
 * wait_for moves forward through them while lines() still shows them all. mu_ covers this shared
 * state and cv_ wakes a waiting test on new lines or end of output. Shutting down goes in order:
 * close the input, wait for the child, join the reader, close the output.
 */
#include "tests/menubar/menu_app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace lumora::testing {

MenuAppProcess::MenuAppProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                               const std::string& stderr_path) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the new program. Were it to inherit the
  // write end of its own input, it would never see that input end. The dup2 copies on 0 and 1 do
  // not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  if (!env.count("PATH")) env_strings.push_back("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  std::vector<char*> envp, argv;
  // Pointers are taken once env_strings is complete, because adding to it could move the strings.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (std::string& s : args_copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // With the parent's copy of the write end closed, the reader can see end of output when the
  // child is gone.
  close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  reader_ = std::thread([this] { read_loop(); });
}

MenuAppProcess::~MenuAppProcess() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  if (wait_exit(60) < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  close(out_fd_);
}

void MenuAppProcess::read_loop() {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    std::lock_guard<std::mutex> lock(mu_);
    while ((pos = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

void MenuAppProcess::send(const std::string& command) {
  std::string line = command + "\n";
  if (in_fd_ >= 0 && write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

std::string MenuAppProcess::wait_for(const std::string& prefix, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  for (;;) {
    // Lines that do not match are passed over for good, even if the wait then times out, so events
    // must be awaited in the order they are printed.
    for (; consumed_ < lines_.size(); ++consumed_) {
      if (lines_[consumed_].rfind(prefix, 0) == 0) return lines_[consumed_++];
    }
    if (eof_) return "";
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return "";
  }
}

std::vector<std::string> MenuAppProcess::lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> MenuAppProcess::ask(const std::string& command, const std::string& end_prefix) {
  size_t start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The answer starts at the first unread line, so unread lines printed before the command are
    // included.
    start = consumed_;
  }
  send(command);
  std::string end = wait_for(end_prefix, 10);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out(lines_.begin() + static_cast<long>(start), lines_.begin() + static_cast<long>(consumed_));
  return out;
}

int MenuAppProcess::wait_exit(double timeout_seconds) {
  // A child can be reaped just once, so its status is remembered for later calls.
  if (exit_status_ >= 0 || pid_ <= 0) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported the shell's way: SIGKILL, 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace lumora::testing
