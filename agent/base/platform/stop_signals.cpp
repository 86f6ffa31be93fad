/*
 * Blocks SIGTERM and SIGINT, then lets a thread collect them synchronously with a time limit,
 * through a kqueue on macOS and sigtimedwait on Linux.
 */
#include "agent/base/platform/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#if defined(__APPLE__)
#include <sys/event.h>
#endif

namespace lumora {

namespace {

// Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. A negative
// limit counts as 0, which makes the wait a poll.
timespec to_timespec(std::chrono::milliseconds limit) {
  const long long ms = limit.count() < 0 ? 0 : limit.count();
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  // Without the block, the default action of either signal would end the process before wait()
  // could report it.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
#if defined(__APPLE__)
  // Darwin has no sigtimedwait. A kqueue signal filter records every attempt
  // to deliver the signal, blocked ones included.
  queue_ = ::kqueue();
  if (queue_ >= 0) {
    struct kevent watch[2];
    EV_SET(&watch[0], SIGTERM, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
    EV_SET(&watch[1], SIGINT, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
    ::kevent(queue_, watch, 2, nullptr, 0, nullptr);
  }
#endif
}

StopSignals::~StopSignals() {
  if (queue_ >= 0) ::close(queue_);
}

int StopSignals::wait(std::chrono::milliseconds limit) {
  const timespec tick = to_timespec(limit);
#if defined(__APPLE__)
  if (queue_ < 0) return 0;
  struct kevent got;
  int n = ::kevent(queue_, nullptr, 0, &got, 1, &tick);
  return n == 1 ? static_cast<int>(got.ident) : 0;
#elif defined(__linux__)
  int sig = sigtimedwait(&signals_, nullptr, &tick);
  // A timeout and an interrupted wait both come back as -1 and are reported as 0.
  return sig > 0 ? sig : 0;
#else
#error "no stop signals for this system"
#endif
}

}  // namespace lumora
