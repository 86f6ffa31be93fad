#include "agent/core/poll_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

// reset() creates these keys and the sleep calculation looks only at them, so a new periodic task
// must be listed here for its next_at to wake the loop.
constexpr const char* kKeys[] = {"settings", "commands", "mounts"};
constexpr double kLogThrottleSeconds = 30;
constexpr double kSummarySeconds = 300;
constexpr size_t kReasonLimit = 120;

// The match is exact, so "Active" or a blank mode also becomes "idle".
std::string normalize_mode(const std::string& mode) {
  return (mode == "idle" || mode == "scan" || mode == "active") ? mode : "idle";
}

// A throttle time "has come" when it is unset or reached.
bool has_come(double at, double now) { return at == 0 || now >= at; }

}  // namespace

// Each public method that logs keeps its own Lines on the stack, so write() needs no lock.
struct PollScheduler::Lines {
  std::vector<std::string> info;
  void write() const {
    for (const auto& line : info) log_info(line);
  }
};

MonotonicClock steady_clock_seconds() {
  return [] {
    using namespace std::chrono;
    // The clock's epoch is unspecified, so readings mean something only relative to each other and
    // should not be stored across restarts.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
}

UniformRandom default_uniform_random() {
  return [](double lo, double hi) {
    // One generator per thread lets threads draw at the same time without a lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // Written as a negation so that a NaN bound also returns lo instead of reaching the
    // distribution, which requires ordered bounds.
    if (!(hi > lo)) return lo;
    // uniform_real_distribution is half-open; nextafter closes the range.
    std::uniform_real_distribution<double> dist(lo, std::nextafter(hi, HUGE_VAL));
    // Rounding inside the distribution can yield its excluded upper bound, so the draw is capped
    // at hi.
    return std::min(dist(gen), hi);
  };
}

// Settings are held by reference and read on each call, so a changed value takes effect at the
// next calculation without a reset.
PollScheduler::PollScheduler(const Settings& settings, MonotonicClock clock, UniformRandom random)
    : settings_(settings), clock_(std::move(clock)), random_(std::move(random)) {
  reset();
}

void PollScheduler::reset() {
  MutexLock lock(mu_);
  states_.clear();
  for (const char* key : kKeys) states_[key] = PollState{};
  active_until_ = 0;
  active_reason_.clear();
  last_interactive_at_ = 0;
  scan_until_ = 0;
  scan_reason_.clear();
  scan_in_progress_ = false;
  last_interactive_command_id_.clear();
  last_claim_at_ = 0;
  active_count_ = scan_count_ = idle_count_ = 0;
  reason_counts_.clear();
  last_logged_mode_.clear();
  last_logged_reason_.clear();
  next_summary_at_ = 0;
  next_guard_log_at_ = 0;
  next_reject_log_at_ = 0;
}

// Inserts a default entry for an unknown key, so such a key has next_at 0 and is due at once.
PollState& PollScheduler::entry_locked(const std::string& key) { return states_[key]; }

double PollScheduler::since_interaction_locked(double now) const {
  // -1 marks "no interaction yet" and appears as such in the log lines.
  return last_interactive_at_ > 0 ? now - last_interactive_at_ : -1.0;
}

std::string PollScheduler::scan_state_locked(double now) const {
  if (scan_in_progress_) return "running";
  if (now < scan_until_) return "bump";
  return "idle";
}

bool PollScheduler::is_interactive_poll_reason(std::string_view reason) {
  const std::string r = ascii_lower(trim(reason));
  if (r.empty()) return false;
  for (const char* prefix : kInteractivePollReasonPrefixes) {
    if (r.starts_with(prefix)) return true;
  }
  return false;
}

void PollScheduler::note_interactive_event(const std::string& reason,
                                           std::optional<double> seconds) {
  mark_poll_activity(seconds, reason);
}

// Works in the order reject, cap, store, so a rejected reason leaves the windows untouched. With a
// decay of 60 at now = 100, a request for 45 ends the window at 145 and a request for 90 is capped
// to end at 160.
bool PollScheduler::mark_activity_locked(double now, std::optional<double> seconds,
                                         const std::string& given_reason, Lines& lines) {
  const double decay = settings_.BROKER_ACTIVE_POLL_DECAY_SECONDS;
  // The global minimum is applied here and the decay cap below, so the cap wins if the minimum is
  // the larger.
  const double requested =
      seconds ? std::max(settings_.BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS, *seconds) : decay;
  std::string reason = trim(given_reason);
  if (reason.empty()) reason = "interactive";

  if (!is_interactive_poll_reason(reason)) {
    if (has_come(next_reject_log_at_, now)) {
      lines.info.push_back(strfmt(
          "Ignoring non-interactive active extension request (reason=%s "
          "seconds_since_interaction=%.1fs active_decay=%.0fs).",
          utf8_prefix(reason, kReasonLimit).c_str(), since_interaction_locked(now), decay));
      next_reject_log_at_ = now + kLogThrottleSeconds;
    }
    return false;
  }

  const double bounded = std::min(decay, requested);
  if (requested > decay && has_come(next_guard_log_at_, now)) {
    lines.info.push_back(strfmt(
        "Broker active window request capped at %.0fs (requested=%.0fs reason=%s "
        "seconds_since_interaction=%.1fs).",
        decay, requested, reason.c_str(), since_interaction_locked(now)));
    next_guard_log_at_ = now + kLogThrottleSeconds;
  }
  last_interactive_at_ = now;
  active_until_ = now + bounded;
  active_reason_ = utf8_prefix(reason, kReasonLimit);
  return true;
}

bool PollScheduler::mark_poll_activity(std::optional<double> seconds, const std::string& reason) {
  Lines lines;
  bool opened;
  {
    MutexLock lock(mu_);
    opened = mark_activity_locked(clock_(), seconds, reason, lines);
  }
  lines.write();
  return opened;
}

bool PollScheduler::should_mark_interactive_for_claim(const std::string& command_id,
                                                      const std::string& command_type) {
  const std::string id = trim(command_id);
  const std::string type = ascii_lower(trim(command_type));
  if (id.empty() || (type != "scan_catalog" && type != "create_catalog")) return false;

  Lines lines;
  bool counts = true;
  {
    MutexLock lock(mu_);
    const double now = clock_();
    const double decay = settings_.BROKER_ACTIVE_POLL_DECAY_SECONDS;
    if (id == last_interactive_command_id_ && last_claim_at_ > 0 &&
        now - last_claim_at_ < decay) {
      if (has_come(next_reject_log_at_, now)) {
        lines.info.push_back(strfmt(
            "Suppressing duplicate command active extension (commandId=%s commandType=%s "
            "age=%.1fs active_decay=%.0fs).",
            utf8_prefix(id, kReasonLimit).c_str(), type.c_str(), now - last_claim_at_, decay));
        next_reject_log_at_ = now + kLogThrottleSeconds;
      }
      last_claim_at_ = now;
      counts = false;
    } else {
      last_interactive_command_id_ = id;
      last_claim_at_ = now;
    }
  }
  lines.write();
  return counts;
}

// Draws without holding mu_, so the injected random source must tolerate concurrent calls.
double PollScheduler::scan_poll_bump_seconds() const {
  const double lo = settings_.BROKER_SCAN_POLL_BUMP_MIN_SECONDS;
  const double hi = settings_.BROKER_SCAN_POLL_BUMP_MAX_SECONDS;
  return hi > lo ? random_(lo, hi) : lo;
}

void PollScheduler::mark_scan_poll_activity(std::optional<double> seconds,
                                            const std::string& reason) {
  const double length =
      seconds ? std::max(settings_.BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS, *seconds)
              : scan_poll_bump_seconds();
  const std::string trimmed = trim(reason);
  MutexLock lock(mu_);
  scan_until_ = std::max(scan_until_, clock_() + length);
  if (!trimmed.empty()) scan_reason_ = utf8_prefix(trimmed, kReasonLimit);
}

PollMode PollScheduler::resolve_locked(double now) const {
  // The limit is worked out again from the current decay, so lowering that setting also shortens a
  // window already open. Without any interaction the limit is 0 and the active mode cannot apply.
  const double limit =
      last_interactive_at_ > 0 ? last_interactive_at_ + settings_.BROKER_ACTIVE_POLL_DECAY_SECONDS
                               : 0;
  const double active_end = limit > 0 ? std::min(active_until_, limit) : 0;
  if (now < active_end) {
    return {"active", active_reason_.empty() ? "interactive" : active_reason_};
  }
  // A running scan keeps this mode even after scan_until_ has passed.
  if (scan_in_progress_) return {"scan", scan_reason_.empty() ? "scan-running" : scan_reason_};
  if (now < scan_until_) return {"scan", scan_reason_.empty() ? "scan-bump" : scan_reason_};
  return {"idle", "idle"};
}

PollMode PollScheduler::resolve_poll_mode() const {
  MutexLock lock(mu_);
  return resolve_locked(clock_());
}

void PollScheduler::record_sample_locked(double now, const std::string& given_mode,
                                         const std::string& given_reason, Lines& lines) {
  const std::string mode = normalize_mode(given_mode);
  // An empty reason is replaced by the mode here; one made only of blanks becomes empty after
  // trimming and is caught by the next check.
  std::string reason =
      utf8_prefix(ascii_lower(trim(given_reason.empty() ? mode : given_reason)), kReasonLimit);
  if (reason.empty()) reason = mode;

  (mode == "active" ? active_count_ : mode == "scan" ? scan_count_ : idle_count_) += 1;
  auto it = std::find_if(reason_counts_.begin(), reason_counts_.end(),
                         [&](const auto& rc) { return rc.first == reason; });
  if (it == reason_counts_.end()) {
    reason_counts_.emplace_back(reason, 1);
  } else {
    ++it->second;
  }

  // The active reason is not cleared when its window ends, so a line for idle mode can still name
  // the last one.
  const std::string active_reason = trim(active_reason_).empty() ? "none" : trim(active_reason_);
  // A changed mode or reason logs its own line and returns, so a summary that is due waits for the
  // next repeated sample.
  if (mode != last_logged_mode_ || reason != last_logged_reason_) {
    last_logged_mode_ = mode;
    last_logged_reason_ = reason;
    lines.info.push_back(strfmt(
        "Broker poll mode -> %s (reason=%s active_reason=%s seconds_since_interaction=%.1fs "
        "scan_state=%s active_remaining=%.0fs scan_remaining=%.0fs active_decay=%.0fs).",
        mode.c_str(), reason.c_str(), active_reason.c_str(), since_interaction_locked(now),
        scan_state_locked(now).c_str(), std::max(0.0, active_until_ - now),
        std::max(0.0, scan_until_ - now), settings_.BROKER_ACTIVE_POLL_DECAY_SECONDS));
    // Only the first change starts the timer; later changes must not push the summary back.
    if (next_summary_at_ == 0) next_summary_at_ = now + kSummarySeconds;
    return;
  }
  if (!has_come(next_summary_at_, now)) return;

  // Top four reasons by count; stable sort keeps first-counted order on ties.
  std::vector<std::pair<std::string, int>> top = reason_counts_;
  std::stable_sort(top.begin(), top.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string top_text;
  for (size_t i = 0; i < top.size() && i < 4; ++i) {
    if (i) top_text += ", ";
    top_text += top[i].first + ":" + std::to_string(top[i].second);
  }
  if (top_text.empty()) top_text = "n/a";
  lines.info.push_back(strfmt(
      "Broker poll mode samples (5m window): active=%d scan=%d idle=%d top_reasons=%s "
      "active_reason=%s seconds_since_interaction=%.1fs scan_state=%s.",
      active_count_, scan_count_, idle_count_, top_text.c_str(), active_reason.c_str(),
      since_interaction_locked(now), scan_state_locked(now).c_str()));
  // Counts start afresh, so each summary covers only the samples since the previous one.
  active_count_ = scan_count_ = idle_count_ = 0;
  reason_counts_.clear();
  next_summary_at_ = now + kSummarySeconds;
}

void PollScheduler::record_poll_mode_sample(const std::string& mode, const std::string& reason) {
  Lines lines;
  {
    MutexLock lock(mu_);
    record_sample_locked(clock_(), mode, reason, lines);
  }
  lines.write();
}

// A given mode bypasses both windows, and an unknown one is treated as idle. Blank reasons count
// as absent in either case.
double PollScheduler::interval_locked(double now, std::optional<std::string> given_mode,
                                      std::optional<std::string> given_reason, Lines& lines) {
  const std::string reason = given_reason ? trim(*given_reason) : std::string();
  PollMode chosen;
  if (!given_mode) {
    chosen = resolve_locked(now);
    if (!reason.empty()) chosen.reason = reason;
  } else {
    chosen.mode = normalize_mode(*given_mode);
    chosen.reason = reason.empty() ? chosen.mode : reason;
  }
  // Recorded on each interval request, so the counts include callers that only ask for an interval
  // and schedule nothing.
  record_sample_locked(now, chosen.mode, chosen.reason, lines);

  double lo, hi;
  if (chosen.mode == "active") {
    lo = settings_.BROKER_ACTIVE_POLL_MIN_SECONDS;
    hi = settings_.BROKER_ACTIVE_POLL_MAX_SECONDS;
  } else if (chosen.mode == "scan") {
    lo = settings_.BROKER_SCAN_POLL_MIN_SECONDS;
    hi = settings_.BROKER_SCAN_POLL_MAX_SECONDS;
  } else {
    lo = settings_.BROKER_IDLE_POLL_MIN_SECONDS;
    hi = settings_.BROKER_IDLE_POLL_MAX_SECONDS;
  }
  const double floor = settings_.BROKER_POLL_MIN_SECONDS;
  // An empty or reversed range uses its lower bound without a draw. The floor applies after the
  // draw: with a range of 2 to 5 and a floor of 3, a draw of 2.4 gives 3.
  if (!(hi > lo)) return std::max(floor, lo);
  return std::max(floor, random_(lo, hi));
}

double PollScheduler::poll_interval_seconds(std::optional<std::string> mode,
                                            std::optional<std::string> reason) {
  Lines lines;
  double interval;
  {
    MutexLock lock(mu_);
    interval = interval_locked(clock_(), std::move(mode), std::move(reason), lines);
  }
  lines.write();
  return interval;
}

bool PollScheduler::poll_is_due(const std::string& key, bool force) {
  MutexLock lock(mu_);
  PollState& state = entry_locked(key);
  if (force) return true;
  return clock_() >= state.next_at;
}

void PollScheduler::schedule_poll_success(const std::string& key,
                                          std::optional<std::string> forced_mode,
                                          std::optional<std::string> reason) {
  Lines lines;
  {
    MutexLock lock(mu_);
    const double now = clock_();
    const double interval = interval_locked(now, std::move(forced_mode), std::move(reason), lines);
    PollState& state = entry_locked(key);
    state.error_streak = 0;
    state.next_at = now + interval;
  }
  lines.write();
}

void PollScheduler::schedule_poll_error(const std::string& key) {
  constexpr size_t steps = std::size(kBrokerErrorBackoffSeconds);
  MutexLock lock(mu_);
  PollState& state = entry_locked(key);
  if (state.error_streak < 1000000) ++state.error_streak;  // no overflow on endless failures
  const double base =
      kBrokerErrorBackoffSeconds[std::min<size_t>(static_cast<size_t>(state.error_streak), steps) -
                                 1];
  const double jitter = random_(0, std::max(1.0, base / 5));
  state.next_at = clock_() + std::max(settings_.BROKER_POLL_MIN_SECONDS, base + jitter);
}

void PollScheduler::schedule_poll_immediate(const std::string& key) {
  MutexLock lock(mu_);
  entry_locked(key).next_at = clock_() + settings_.BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS;
}

double PollScheduler::seconds_until_next_scheduler_tick(
    double next_scan, const std::vector<double>& other_times) const {
  MutexLock lock(mu_);
  const double now = clock_();
  std::optional<double> earliest;
  auto consider = [&](double t) {
    if (t > 0 && (!earliest || t < *earliest)) earliest = t;
  };
  consider(next_scan);
  for (const char* key : kKeys) {
    auto it = states_.find(key);
    if (it != states_.end()) consider(it->second.next_at);
  }
  for (double t : other_times) consider(t);
  const double wait = earliest ? *earliest - now : settings_.BROKER_LOOP_MAX_WAIT_SECONDS;
  return std::clamp(wait, settings_.BROKER_LOOP_MIN_WAIT_SECONDS,
                    std::max(settings_.BROKER_LOOP_MIN_WAIT_SECONDS,
                             settings_.BROKER_LOOP_MAX_WAIT_SECONDS));
}

void PollScheduler::set_scan_in_progress(bool running) {
  MutexLock lock(mu_);
  scan_in_progress_ = running;
}

bool PollScheduler::scan_in_progress() const {
  MutexLock lock(mu_);
  return scan_in_progress_;
}

PollState PollScheduler::poll_state(const std::string& key) {
  MutexLock lock(mu_);
  return entry_locked(key);
}

}  // namespace lumora
