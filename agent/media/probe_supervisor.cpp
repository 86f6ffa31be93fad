/*
 * Runs file probes in a bounded set of worker processes, so a crash or hang costs one probe and
 * not this process. probe() takes an idle Worker or makes one, run() sends it the path and waits
 * for one answer line, and ensure_started() launches a process only when the Worker has no
 * channel. mu_ covers the idle list, busy count, statistics and start pauses, and is not held
 * while a process is launched or awaited. A failure marked transient does not count against the
 * file.
 */
#include "agent/media/probe_supervisor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "agent/base/fs.h"
#include "agent/base/platform/socket_io.h"
#include "agent/base/process.h"
#include "agent/media/probe_protocol.h"

namespace lumora {

namespace {

constexpr std::chrono::milliseconds kFirstStartPause{1000};
constexpr std::chrono::milliseconds kLongestStartPause{30000};

// Reads a status above 128 as 128 plus the signal number: 137 gives "was killed by signal 9".
std::string describe_exit(int status) {
  if (status > 128) return "was killed by signal " + std::to_string(status - 128);
  if (status < 0) return "ended";
  return "exited with status " + std::to_string(status);
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// A lumora-probe process on the other end of a socket.
class ProcessChannel final : public ProbeChannel {
 public:
  explicit ProcessChannel(SocketChild child) : child_(std::move(child)) {}

  // The socket may take only part of the line, so the loop drops what was sent and goes on with
  // the rest.
  bool send(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = send_no_sigpipe(child_.fd(), line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      line.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes after the newline stay in buffer_ for the next call. The buffer is searched before the
  // deadline is checked, so a line already held is returned even when `wait` is zero.
  Read receive(std::string& line, std::chrono::milliseconds wait) override {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        return Read::Line;
      }
      // Reached only when the buffer holds no newline: a worker that writes without end is treated
      // as closed instead of growing the buffer further.
      if (buffer_.size() > kMaxProbeLine) return Read::Closed;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::TimedOut;
      pollfd p{child_.fd(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) return Read::Closed;
      // Nothing to read yet, or a signal came: go round again and check the deadline.
      if (ready <= 0) continue;
      char buf[16384];
      ssize_t got = ::read(child_.fd(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Read::Closed;
      buffer_.append(buf, static_cast<size_t>(got));
    }
  }

  std::string kill() override { return describe_exit(child_.kill_and_wait()); }

 private:
  SocketChild child_;
  std::string buffer_;
};

}  // namespace

std::string default_probe_worker_path() { return program_dir() + "/lumora-probe"; }

ProbeLauncher process_probe_launcher(std::string program) {
  return [program = std::move(program)]() -> std::unique_ptr<ProbeChannel> {
    std::optional<SocketChild> child = SocketChild::start({program});  // system_error is a runtime_error
    if (!child) throw std::runtime_error(program + " is missing");
    return std::make_unique<ProcessChannel>(std::move(*child));
  };
}

ProbeSupervisor::ProbeSupervisor(ProbeLauncher launch, ProbeSupervisorOptions options, SteadyNow now)
    : launch_(std::move(launch)), options_(options), now_(std::move(now)) {
  if (options_.workers == 0) options_.workers = 1;
}

// Only idle workers are ended here, so every probe() call must have returned before destruction.
ProbeSupervisor::~ProbeSupervisor() {
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& w : idle_)
    if (w->channel) w->channel->kill();
}

ProbeSupervisor::Stats ProbeSupervisor::stats() const {
  std::lock_guard<std::mutex> hold(mu_);
  return stats_;
}

// A new Worker is made only when none is idle and fewer than options_.workers are busy, so idle
// and busy together stay within that limit. Further callers block until one is handed back.
ProbeOutcome ProbeSupervisor::probe(const std::string& path, const std::atomic<bool>* stop) {
  if (stop && stop->load(std::memory_order_relaxed)) return failed("stopped", true);
  std::unique_ptr<Worker> worker;
  {
    std::unique_lock<std::mutex> hold(mu_);
    idle_cv_.wait(hold, [&] { return !idle_.empty() || busy_ < options_.workers; });
    if (!idle_.empty()) {
      worker = std::move(idle_.back());
      idle_.pop_back();
    } else {
      worker = std::make_unique<Worker>();
    }
    ++busy_;
  }
  ProbeOutcome outcome = run(*worker, path, stop);
  {
    std::lock_guard<std::mutex> hold(mu_);
    --busy_;
    idle_.push_back(std::move(worker));
  }
  idle_cv_.notify_one();
  return outcome;
}

// Takes mu_ itself, so callers must not hold it.
ProbeOutcome ProbeSupervisor::failed(std::string reason, bool transient) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    ++stats_.failed;
  }
  ProbeOutcome outcome;
  outcome.media.probe_error = "probe failed: " + reason;
  outcome.transient = transient;
  return outcome;
}

std::string ProbeSupervisor::ensure_started(Worker& worker) {
  if (worker.channel) return "";
  {
    std::lock_guard<std::mutex> hold(mu_);
    // During the pause after a failed start, other probes get the stored error at once instead of
    // each trying a launch.
    if (!start_error_.empty() && now_() < next_start_) return start_error_;
  }
  std::string why;
  try {
    worker.channel = launch_();
    if (!worker.channel) why = "no worker was started";
  } catch (const std::exception& e) {
    why = e.what();
  }
  std::lock_guard<std::mutex> hold(mu_);
  if (!why.empty()) {
    start_error_ = "the probe worker cannot start: " + why;
    // Failed starts in a row give pauses of 1, 2, 4, 8, 16 and then 30 s; a successful start sets
    // the pause back to zero.
    start_pause_ = start_pause_.count() == 0 ? kFirstStartPause
                                             : std::min(start_pause_ * 2, kLongestStartPause);
    next_start_ = now_() + start_pause_;
    return start_error_;
  }
  start_error_.clear();
  start_pause_ = std::chrono::milliseconds(0);
  ++stats_.starts;
  worker.files = 0;
  return "";
}

ProbeOutcome ProbeSupervisor::run(Worker& worker, const std::string& path, const std::atomic<bool>* stop) {
  // Ends the worker after a failure this file caused; the next probe starts
  // a new one.
  auto restart = [&] {
    std::string ended = worker.channel->kill();
    worker.channel.reset();
    std::lock_guard<std::mutex> hold(mu_);
    ++stats_.restarts;
    return ended;
  };
  // A planned replacement after files_per_worker files, so it is not counted in stats_.restarts.
  if (worker.channel && worker.files >= options_.files_per_worker) {
    worker.channel->kill();
    worker.channel.reset();
  }
  const std::string request = probe_request_line(path);
  // A worker that died while idle is no fault of this file: one new worker
  // is tried before the file is given up.
  for (int attempt = 0;; ++attempt) {
    if (std::string why = ensure_started(worker); !why.empty()) return failed(why, true);
    if (worker.channel->send(request)) break;
    std::string ended = restart();
    // The second failed send gives up; it is transient because no worker got the whole request.
    if (attempt == 1) return failed("the probe worker " + ended + " before it read the request", true);
  }
  ++worker.files;
  // The clock starts once the request is sent, so launching a worker does not use up the file's
  // time.
  const auto deadline = now_() + options_.time_limit;
  std::string line;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      restart();
      return failed("stopped", true);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_());
    if (left.count() <= 0) {
      restart();
      return failed("no answer within " + seconds_text(options_.time_limit), true);
    }
    // With a stop flag, each wait is cut to kStopPoll at most, so a stop is noticed long before
    // the time limit.
    switch (worker.channel->receive(line, stop ? std::min(left, kStopPoll) : left)) {
      case ProbeChannel::Read::TimedOut:
        continue;  // the loop checks the deadline
      case ProbeChannel::Read::Closed:
        // The worker ended with this file in hand, so the failure is put down to the file and is
        // not transient.
        return failed("the probe worker " + restart() + " while reading the file", false);
      case ProbeChannel::Read::Line: {
        auto answer = parse_probe_answer(line);
        // An answer for another path means requests and answers are out of step; keeping the
        // worker could give the next file a wrong answer.
        if (!answer || answer->path != path) {
          restart();
          return failed("the probe worker gave an answer that does not fit the request", false);
        }
        std::lock_guard<std::mutex> hold(mu_);
        ++stats_.probed;
        return {std::move(answer->media), false};
      }
    }
  }
}

}  // namespace lumora
