// CatalogAgent: the scan interval, start/stop and the scanner loop.

#include <algorithm>
#include <cmath>

#include "agent/catalog/local_store.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_indexer.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/core/poll_scheduler.h"
#include "agent/base/json.h"
#include "agent/base/time.h"
#include "agent/base/platform/thread_name.h"

namespace lumora {

namespace {

// Whole minutes, rounded down but at least 1: 150 s gives 2, and 45 s gives 1, not 0.
long long minutes_of(long long seconds) { return std::max<long long>(1, seconds / 60); }

// Runs one step of the loop; a failure is logged and the loop goes on.
template <class F>
void guarded(F&& step) {
  // An exception leaving the scanner thread's function would end the process. Catching it around
  // each step also lets the steps after a failed one still run.
  try {
    step();
  } catch (const std::exception& e) {
    log_error_details("Unexpected scanner loop failure", e);
  } catch (...) {
    log_error_details("Unexpected scanner loop failure", std::string("unknown failure"));
  }
}

}  // namespace

// ---- Scan interval ----





bool CatalogAgent::_set_scan_interval_seconds(const Json& seconds, bool persist_locally) {
  // Clamped before the comparison, so a request outside the range that lands on the current value
  // counts as no change.
  const long long value = clamp_scan_interval_seconds(seconds);
  bool changed;
  {
    // Comparing, storing and saving share one lock, so two callers cannot leave one value in
    // memory and the other one saved.
    RecursiveMutexLock g(registry_._lock);
    changed = value != registry_._scan_interval_seconds;
    registry_._scan_interval_seconds = value;
    if (persist_locally) registry_._save_scan_interval_seconds(value);
  }
  // Only a real change wakes the loop. The loop restarts its countdown on this event, so
  // signalling every cloud poll that brings the same interval would keep pushing the next scan
  // back.
  if (changed) _scan_interval_updated_event.set();
  return changed;
}


// Takes the seconds as an argument so that an update answers with the value it applied, even if
// another thread changes the interval meanwhile.
Json CatalogAgent::scan_settings_answer(long long seconds) {
  Json out = Json::object();
  out["scanIntervalMinutes"] = minutes_of(seconds);
  out["minScanIntervalMinutes"] = settings_.MIN_SCAN_INTERVAL_SECONDS / 60;
  out["maxScanIntervalMinutes"] = settings_.MAX_SCAN_INTERVAL_SECONDS / 60;
  out["localCatalogStorage"] = local_catalog_storage_stats(settings_.catalog_dir());
  return out;
}

Json CatalogAgent::get_scan_settings() { return scan_settings_answer(get_scan_interval_seconds()); }

Json CatalogAgent::update_scan_interval_minutes(const Json& minutes, const OwnerScope& owner) {
  Json seconds;
  // A JSON number keeps its fraction: 1.5 minutes becomes 90 s. Other values go through whole
  // minutes, with the configured interval as the fallback when they cannot be read.
  if (minutes.is_number()) {
    seconds = minutes.get<double>() * 60.0;
  } else {
    const long long whole = to_int(minutes, settings_.SCAN_INTERVAL_SECONDS / 60);
    seconds = registry_.scan_interval_seconds_of_minutes(whole);
  }
  // Clamped here too, because the cloud record, the log line and the answer must all carry the
  // applied value, not the requested one.
  const long long applied = clamp_scan_interval_seconds(seconds);
  _set_scan_interval_seconds(Json(applied), true);
  const std::string owner_uid = normalize_owner_uid(owner.value_or(""), settings_);
  // Without a real owner there is no cloud record to write to; the interval then stays a local
  // setting.
  if (!is_unowned_owner_uid(owner_uid)) {
    Json cloud = Json::object();
    cloud["scanIntervalMinutes"] = minutes_of(applied);
    cloud["updatedAt"] = now_iso();
    sync_->upsert_user_settings(owner_uid, cloud);
  }
  log_info(strfmt("Updated scan interval to %lld minutes.", minutes_of(applied)));
  return scan_settings_answer(applied);
}

// ---- Lifecycle ----

bool CatalogAgent::is_running() const {
  MutexLock g(thread_mu_);
  // Null until the first start. The thread sets the event as its last act, so a loop that was told
  // to stop still counts as running until it has ended.
  return scanner_done_ && !scanner_done_->is_set();
}

void CatalogAgent::note_interactive_event(const std::string& reason,
                                          std::optional<double> window_seconds) {
  scheduler_->note_interactive_event(reason, window_seconds);
}

void CatalogAgent::reset_loop_state() {
  scheduler_->reset();
  mounts_->reset();
  followup_->reset();
}

void CatalogAgent::start() {
  indexer_->start();
  changes_->start();
  MutexLock g(thread_mu_);
  if (scanner_done_ && !scanner_done_->is_set()) return;
  // A thread that has finished stays joinable until joined, and assigning a new std::thread over a
  // joinable one terminates the process.
  if (scanner_.joinable()) scanner_.join();
  // An earlier stop leaves both events set. They are cleared only after the old thread is joined,
  // and before the new one starts, which would otherwise leave its loop at once.
  _stop_event.clear();
  _scan_interval_updated_event.clear();
  reset_loop_state();
  refresh_mounted_volume_cache_from_system("agent-start", false);

  // The thread holds its own reference to this run's event, so it does not read the member, which
  // thread_mu_ guards.
  auto done = std::make_shared<AgentEvent>();
  scanner_done_ = done;
  scanner_ = std::thread([this, done] {
    name_this_thread("catalog-scanner");
    guarded([this] { scanner_loop(); });
    done->set();
  });

  const Settings& s = settings_;
  log_info(strfmt("Catalog scanner started (interval: %lld minutes).",
                  minutes_of(get_scan_interval_seconds())));
  log_info(strfmt(
      "Broker polling config: loopMin=%.1fs active=%.1f-%.1fs scan=%.1f-%.1fs idle=%.1f-%.1fs "
      "activeDecay=%.0fs scanBump=%.1f-%.1fs upsertCap=%lld upsertMin=%.1fs.",
      s.BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS, s.BROKER_ACTIVE_POLL_MIN_SECONDS,
      s.BROKER_ACTIVE_POLL_MAX_SECONDS, s.BROKER_SCAN_POLL_MIN_SECONDS,
      s.BROKER_SCAN_POLL_MAX_SECONDS, s.BROKER_IDLE_POLL_MIN_SECONDS,
      s.BROKER_IDLE_POLL_MAX_SECONDS, s.BROKER_ACTIVE_POLL_DECAY_SECONDS,
      s.BROKER_SCAN_POLL_BUMP_MIN_SECONDS, s.BROKER_SCAN_POLL_BUMP_MAX_SECONDS,
      s.DRIVE_UPSERT_MAX_PER_CYCLE, s.DRIVE_UPSERT_MIN_INTERVAL_SECONDS));
}

void CatalogAgent::request_stop() {
  // Signals without waiting. Both events are needed: the pause between ticks waits on the first,
  // the long wait at the end of a tick on the second.
  _stop_event.set();
  _scan_interval_updated_event.set();
}

void CatalogAgent::stop() {
  indexer_->stop();
  changes_->stop();
  _stop_event.set();
  _scan_interval_updated_event.set();
  {
    // Held through the wait below, so start() and is_running() block until the scanner has ended
    // or the time is up.
    MutexLock g(thread_mu_);
    if (scanner_done_ && !scanner_done_->is_set()) {
      // std::thread has no timed join, so the event bounds the wait; the join further down then
      // has almost nothing left to wait for.
      if (!scanner_done_->wait(stop_join_seconds)) {
        log_warning("Scanner thread did not stop in time; skipping shutdown scan.");
        // The thread ends with the process: the service's entry point exits
        // without destroying the agent while the thread still runs.
        return;
      }
    }
    if (scanner_.joinable()) scanner_.join();
  }
  // The shutdown scan runs on the caller's thread, after the scanner thread is joined, and gets a
  // time budget.
  if (!settings_.SCAN_ON_SHUTDOWN) return;
  try {
    Json summary = scan_all_drives_best_effort(static_cast<double>(settings_.SCAN_ON_SHUTDOWN_MAX_SECONDS));
    if (summary["totalDrives"].get<long long>() != 0) {
      log_info(strfmt(
          "Shutdown scan summary: completed=%lld/%lld updated=%lld offline=%lld errors=%lld "
          "timedOut=%s budget=%llds",
          summary["completed"].get<long long>(), summary["totalDrives"].get<long long>(),
          summary["updated"].get<long long>(), summary["offline"].get<long long>(),
          summary["errors"].get<long long>(), py_bool(summary["timedOut"].get<bool>()),
          summary["budgetSeconds"].get<long long>()));
    }
  } catch (const std::exception& e) {
    log_error_details("Shutdown scan failed.", e);
  }
}

// ---- The loop ----

void CatalogAgent::scanner_loop() {
  ScannerLoopState state;
  state.next_scan = env_.monotonic();  // the first scheduled scan runs at once
  for (const char* key : {"settings", "commands", "mounts"}) {
    scheduler_->schedule_poll_immediate(key);
  }
  while (!_stop_event.is_set()) guarded([&] { scanner_tick(state); });
}

void CatalogAgent::scanner_tick(ScannerLoopState& state) {
  PollScheduler& sched = *scheduler_;
  const double min_gap = settings_.BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS;
  // A new interval counts from now, not from the last scan: changed to 600 s at time 1000, the
  // next scan is due at 1600.
  auto interval_changed = [&] {
    state.next_scan = env_.monotonic() + static_cast<double>(get_scan_interval_seconds());
    sched.mark_scan_poll_activity(std::nullopt, "scan-interval-updated");
  };

  double tick = env_.monotonic();
  // Keeps ticks apart even when one fails early or events keep arriving. With a gap of 2 s and the
  // previous tick 0.5 s ago, it waits 1.5 s. A negative previous_tick means there was none yet.
  if (state.previous_tick >= 0 && tick - state.previous_tick < min_gap) {
    if (env_.wait(_stop_event, min_gap - (tick - state.previous_tick))) return;
    tick = env_.monotonic();
  }
  state.previous_tick = tick;

  if (tick >= state.next_scan) {
    // Each step below is guarded on its own, so a failing one cannot skip the reset of this flag.
    sched.set_scan_in_progress(true);
    sched.mark_scan_poll_activity(std::nullopt, "scheduled-scan-start");
    guarded([&] { _sync_drive_mount_statuses(true); });
    // Forced, so it runs even if the poll is not due: waiting commands are taken before a scan
    // that may be long. The second call, after the scan, respects the schedule.
    guarded([&] { process_remote_scan_commands(true); });
    guarded([&] { _sync_scan_interval_from_cloud(std::nullopt, true); });
    guarded([&] { retry_pending_cloud_publishes(true); });
    guarded([&] { scan_all_drives(); });
    guarded([&] { retry_pending_cloud_publishes(false); });
    guarded([&] { _sync_drive_mount_statuses(false); });
    guarded([&] { process_remote_scan_commands(false); });
    sched.set_scan_in_progress(false);
    sched.mark_scan_poll_activity(std::nullopt, "scheduled-scan-finish");
    // Counted from the end of the scan, so a scan longer than the interval is not followed by
    // another at once. With 600 s, a scan from 1000 to 1900 puts the next at 2500.
    state.next_scan = env_.monotonic() + static_cast<double>(get_scan_interval_seconds());
    return;
  }

  // Catches a change signalled outside the wait below, such as during a scan. The event is cleared
  // before the interval is read, so a change arriving in between sets it again.
  if (_scan_interval_updated_event.is_set()) {
    _scan_interval_updated_event.clear();
    interval_changed();
  }
  guarded([&] { _sync_scan_interval_from_cloud(std::nullopt, false); });
  guarded([&] { retry_pending_cloud_publishes(false); });
  guarded([&] { _sync_drive_mount_statuses(false); });
  guarded([&] { rescan_returned_drives(); });
  guarded([&] { process_remote_scan_commands(false); });

  std::vector<double> others{followup_->next_publish_retry_at(), mounts_->next_pass_at()};
  if (auto remount = next_remount_scan_at()) others.push_back(*remount);
  const double wait = sched.seconds_until_next_scheduler_tick(state.next_scan, others);
  // Waits on the interval event rather than the stop event; a stop sets both, so it ends this wait
  // too, and the loop's own condition then sees it.
  if (env_.wait(_scan_interval_updated_event, wait)) {
    _scan_interval_updated_event.clear();
    interval_changed();
  }
}

}  // namespace lumora
