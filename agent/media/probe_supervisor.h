// The agent's side of the media probe: a few long-lived lumora-probe workers
// fed one path at a time, each answer awaited for at most a time limit.
//
// A worker that hangs on a file (a FIFO, a stalled network volume, a
// demuxer stuck in a loop) or crashes on it costs that file only: the file
// is recorded as "probe failed: ...", the worker is killed and a new one is
// started for the next file. A worker that cannot be started at all makes
// every probe fail at once with the reason, and the start is tried again
// after a pause (1 s, doubling up to 30 s) measured on the injected clock.
//
// An answer is definite when it says something about the file: the
// worker's answer, or a crash or a bad answer on it. A probe that ran out of
// time, was stopped or found no worker says nothing about the file (the
// machine may be busy, the agent short of processes): its outcome is marked
// `transient`, and callers do not keep it as the clip's facts.
//
// Threads: probe() may be called from any number of threads; at most
// `workers` probes run at once, the others wait for a free worker. The lock
// is held only to take and give back a worker, never across a probe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/media/clip_media.h"

namespace lumora {

// One running worker, as the supervisor talks to it.
class ProbeChannel {
 public:
  virtual ~ProbeChannel() = default;
  // Writes one request line; false when the worker is gone.
  virtual bool send(std::string_view line) = 0;
  enum class Read { Line, TimedOut, Closed };
  // Waits at most `wait` for the next answer line (without its "\n").
  // Closed: the worker ended or wrote something that is no line.
  virtual Read receive(std::string& line, std::chrono::milliseconds wait) = 0;
  // Kills the worker and reaps it; returns how it ended ("exited with
  // status 1", "killed by signal 11").
  virtual std::string kill() = 0;
};

struct ProbeOutcome {
  ClipMedia media;         // probe_error set when the probe failed
  bool transient = false;  // the failure says nothing about the file: try again later
};

// Starts a worker; throws std::runtime_error with the reason when it
// cannot.
using ProbeLauncher = std::function<std::unique_ptr<ProbeChannel>()>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// lumora-probe beside the running program.
std::string default_probe_worker_path();
// Launches `program` as a real worker process (SocketChild).
ProbeLauncher process_probe_launcher(std::string program);

struct ProbeSupervisorOptions {
  unsigned workers = 2;
  std::chrono::milliseconds time_limit{30000};  // per file
  // A worker is replaced after this many files, so whatever a demuxer
  // leaks stays bounded.
  unsigned files_per_worker = 5000;
};

class ProbeSupervisor {
 public:
  ProbeSupervisor(ProbeLauncher launch, ProbeSupervisorOptions options = {},
                  SteadyNow now = std::chrono::steady_clock::now);
  ~ProbeSupervisor();  // kills the idle workers; no probe may still run
  ProbeSupervisor(const ProbeSupervisor&) = delete;
  ProbeSupervisor& operator=(const ProbeSupervisor&) = delete;

  // The media facts of `path`; never throws for a bad file: a failure is
  // the answer's probe_error ("probe failed: ..."). While it waits for the
  // answer it looks at `stop` (when given) every kStopPoll; once set, the
  // worker is killed and the outcome is transient ("probe failed: stopped").
  ProbeOutcome probe(const std::string& path, const std::atomic<bool>* stop = nullptr);
  static constexpr std::chrono::milliseconds kStopPoll{200};

  struct Stats {
    int64_t probed = 0;    // answers received
    int64_t failed = 0;    // files recorded as failed by the supervisor
    int64_t restarts = 0;  // workers killed after a hang, a crash or a bad answer
    int64_t starts = 0;    // workers started
  };
  Stats stats() const;

 private:
  struct Worker {
    std::unique_ptr<ProbeChannel> channel;  // null: not started
    unsigned files = 0;
  };
  ProbeOutcome run(Worker& worker, const std::string& path, const std::atomic<bool>* stop);
  // Starts the worker's channel unless starts are paused; "" or the reason.
  std::string ensure_started(Worker& worker);
  ProbeOutcome failed(std::string reason, bool transient);

  const ProbeLauncher launch_;
  ProbeSupervisorOptions options_;
  const SteadyNow now_;

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;      // guarded by mu_: a worker was given back
  std::vector<std::unique_ptr<Worker>> idle_;  // guarded by mu_
  unsigned busy_ = 0;                    // guarded by mu_
  Stats stats_;                          // guarded by mu_
  std::chrono::steady_clock::time_point next_start_{};  // guarded by mu_
  std::chrono::milliseconds start_pause_{0};            // guarded by mu_
  std::string start_error_;              // guarded by mu_: why the last start failed
};

}  // namespace lumora
