// PollScheduler decides when the scanner loop's periodic cloud tasks are next
// due and how long the loop may sleep.
//
// Three tasks run under keys "settings", "commands" and "mounts". Their
// intervals follow a poll mode:
//   "active" (BROKER_ACTIVE_POLL_MIN/MAX, 2-5 s) inside the active window,
//            which a user action, a remote command or a mount change opens
//            for at most BROKER_ACTIVE_POLL_DECAY_SECONDS;
//   "scan"   (BROKER_SCAN_POLL_MIN/MAX, 15-20 s) while a scheduled scan runs
//            and inside the scan window around it;
//   "idle"   (BROKER_IDLE_POLL_MIN/MAX, 45-75 s) otherwise.
// Failures back off in steps of 5, 10, 30 and 60 s plus up to a fifth of
// jitter, whatever the mode.
//
// All times are readings of the injected monotonic clock in fractional
// seconds; 0 means "not set". Random draws are uniform over a closed range.
//
// CatalogAgent owns one PollScheduler and calls (the agent's operation of the
// same name without the leading underscore):
//   scanner loop:     reset() in start; schedule_poll_immediate() for the three
//                     keys when the loop begins; set_scan_in_progress() around
//                     a scheduled scan; mark_scan_poll_activity() with
//                     "scheduled-scan-start", "scheduled-scan-finish" and
//                     "scan-interval-updated";
//                     seconds_until_next_scheduler_tick() before each sleep.
//   each cloud task:  poll_is_due(key, force), then schedule_poll_success()
//                     or schedule_poll_error() for its key.
//   command task:     should_mark_interactive_for_claim() per claimed command,
//                     mark_poll_activity({}, "remote-command").
//   mount task:       mark_poll_activity(min(decay, 30), "mount-state-change").
//   command and mount tasks: poll_interval_seconds() for their own timers.
//   request handlers: note_interactive_event("user-action-...", 45).
//
// Thread-safe. One mutex guards all state; it is held only for the
// arithmetic, never across a log write. Log lines are formed under the lock
// and written after it is released. The injected clock and random source
// may be called with the lock held and must not call back into the
// scheduler.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/settings.h"
#include "agent/base/thread_annotations.h"

namespace lumora {

// Monotonic seconds. The default reads std::chrono::steady_clock.
using MonotonicClock = std::function<double()>;
// A uniform draw from the closed range [lo, hi]. The default is an ordinary
// (non-cryptographic) per-thread generator.
using UniformRandom = std::function<double(double lo, double hi)>;

MonotonicClock steady_clock_seconds();
UniformRandom default_uniform_random();

// Reasons that may open the active window (matched as prefixes).
inline constexpr const char* kInteractivePollReasonPrefixes[] = {
    "interactive", "remote-command", "mount-state-change", "user-action"};

// Per-key state of one periodic task.
struct PollState {
  double next_at = 0;    // when the task is next due; 0: due at once
  int error_streak = 0;  // failures in a row
};

// A resolved poll mode ("active", "scan" or "idle") and its reason.
struct PollMode {
  std::string mode;
  std::string reason;
  bool operator==(const PollMode&) const = default;
};

class PollScheduler {
 public:
  // `settings` must outlive the scheduler.
  explicit PollScheduler(const Settings& settings,
                         MonotonicClock clock = steady_clock_seconds(),
                         UniformRandom random = default_uniform_random());

  PollScheduler(const PollScheduler&) = delete;
  PollScheduler& operator=(const PollScheduler&) = delete;

  // Back to the initial state: windows, memories, counts, throttles and the
  // summary time cleared; the three keys at next_at 0 and streak 0; any other
  // key forgotten; scan-in-progress off.
  void reset();

  // The public entry for request handlers; same as mark_poll_activity.
  void note_interactive_event(const std::string& reason,
                              std::optional<double> seconds = std::nullopt);

  // Opens the active window for `seconds` (default: decay; at least the
  // global minimum; capped at decay) when the reason is interactive. The new
  // window replaces the old one even when that reached further. Returns
  // whether the window was opened; a non-interactive reason changes nothing
  // but a throttled log line.
  bool mark_poll_activity(std::optional<double> seconds = std::nullopt,
                          const std::string& reason = "interactive");

  // Whether a claimed remote command counts as interactive: only
  // "scan_catalog" and "create_catalog" with a non-empty id, and not the
  // same id claimed again less than decay seconds after its previous claim.
  bool should_mark_interactive_for_claim(const std::string& command_id,
                                         const std::string& command_type);

  // Extends (never shortens) the scan window by `seconds` (default: a scan
  // bump; at least the global minimum); a non-blank reason becomes the scan
  // reason.
  void mark_scan_poll_activity(std::optional<double> seconds = std::nullopt,
                               const std::string& reason = "scan-bump");

  // A random draw from BROKER_SCAN_POLL_BUMP_MIN..MAX (the minimum when the
  // range is empty).
  double scan_poll_bump_seconds() const;

  // The reason, trimmed and lower-cased, starts with an interactive prefix.
  static bool is_interactive_poll_reason(std::string_view reason);

  // The mode now, without changing anything. Active beats scan beats idle;
  // the active window never outlasts decay seconds after the mark that
  // opened it.
  PollMode resolve_poll_mode() const;

  // Counts one sample and writes the mode-change line or, when the mode and
  // reason repeat and 300 s have passed, the sample summary.
  void record_poll_mode_sample(const std::string& mode, const std::string& reason);

  // The next interval for a task: the resolved mode (a non-blank `reason`
  // replaces the resolved one), or `mode` when given. Records a sample. At
  // least BROKER_POLL_MIN_SECONDS.
  double poll_interval_seconds(std::optional<std::string> mode = std::nullopt,
                               std::optional<std::string> reason = std::nullopt);

  // True when forced or when the key's next_at has been reached.
  bool poll_is_due(const std::string& key, bool force = false);

  // Streak 0; next_at = now + poll_interval_seconds(forced_mode, reason).
  void schedule_poll_success(const std::string& key,
                             std::optional<std::string> forced_mode = std::nullopt,
                             std::optional<std::string> reason = std::nullopt);

  // Streak + 1; next_at = now + the streak's back-off step plus jitter.
  void schedule_poll_error(const std::string& key);

  // next_at = now + the global minimum; the streak is kept.
  void schedule_poll_immediate(const std::string& key);

  // How long the loop may sleep: the earliest of `next_scan`, the three
  // keys' next_at and `other_times` (the pending-publish retry and mount-sync
  // timers), less now, within BROKER_LOOP_MIN/MAX_WAIT_SECONDS. Times of 0
  // are not set and are skipped.
  double seconds_until_next_scheduler_tick(double next_scan,
                                           const std::vector<double>& other_times = {}) const;

  // Written by the scanner loop around a scheduled scan.
  void set_scan_in_progress(bool running);
  bool scan_in_progress() const;

  // A copy of the key's entry (created fresh on first use).
  PollState poll_state(const std::string& key);

  // The clock's current reading.
  double now() const { return clock_(); }

 private:
  struct Lines;  // log lines formed under the lock, written after it

  PollState& entry_locked(const std::string& key) REQUIRES(mu_);
  PollMode resolve_locked(double now) const REQUIRES(mu_);
  void record_sample_locked(double now, const std::string& mode, const std::string& reason,
                            Lines& lines) REQUIRES(mu_);
  double interval_locked(double now, std::optional<std::string> mode,
                         std::optional<std::string> reason, Lines& lines) REQUIRES(mu_);
  bool mark_activity_locked(double now, std::optional<double> seconds,
                            const std::string& reason, Lines& lines) REQUIRES(mu_);
  double since_interaction_locked(double now) const REQUIRES(mu_);
  std::string scan_state_locked(double now) const REQUIRES(mu_);

  const Settings& settings_;
  const MonotonicClock clock_;
  const UniformRandom random_;

  mutable Mutex mu_;
  // Guarded by mu_: everything below.
  std::map<std::string, PollState> states_ GUARDED_BY(mu_);
  double active_until_ GUARDED_BY(mu_) = 0;
  std::string active_reason_ GUARDED_BY(mu_);
  double last_interactive_at_ GUARDED_BY(mu_) = 0;
  double scan_until_ GUARDED_BY(mu_) = 0;
  std::string scan_reason_ GUARDED_BY(mu_);
  bool scan_in_progress_ GUARDED_BY(mu_) = false;
  std::string last_interactive_command_id_ GUARDED_BY(mu_);
  double last_claim_at_ GUARDED_BY(mu_) = 0;
  int active_count_ GUARDED_BY(mu_) = 0;
  int scan_count_ GUARDED_BY(mu_) = 0;
  int idle_count_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<std::string, int>> reason_counts_ GUARDED_BY(mu_);  // first-counted order
  std::string last_logged_mode_ GUARDED_BY(mu_);
  std::string last_logged_reason_ GUARDED_BY(mu_);
  double next_summary_at_ GUARDED_BY(mu_) = 0;
  double next_guard_log_at_ GUARDED_BY(mu_) = 0;
  double next_reject_log_at_ GUARDED_BY(mu_) = 0;
};

}  // namespace lumora
