// The service's stop request: SIGTERM or SIGINT, taken by one waiting thread
// instead of an asynchronous handler.
#pragma once

#include <signal.h>

#include <chrono>

namespace lumora {

class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread; threads it starts
  // afterwards inherit the mask, so only wait() ever sees them. Make it in
  // the main thread before any other thread starts.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits at most `limit` for a stop signal: its number, or 0 when none came
  // (the caller checks whether it should still wait, and waits again).
  int wait(std::chrono::milliseconds limit);

 private:
  sigset_t signals_;
  int queue_ = -1;  // the kernel event queue, where signals arrive as events
};

}  // namespace lumora
