/*
 * Tracks the jobs in progress so that other threads can watch or stop them. An Entry puts its
 * RunningScan on the shared list when constructed and takes it off when destroyed; running()
 * copies that list under the registry's lock, and cancel() works from such a copy. Inside a
 * RunningScan, snapshot() turns the relaxed counters into JSON without locking, while mu_ decides
 * whether a cancel or the store came first.
 */
#include "agent/core/scan_registry.h"

#include <algorithm>
#include <cmath>

#include "agent/core/agent_error.h"

namespace lumora {

const char* scan_phase_name(ScanPhase phase) {
  switch (phase) {
    case ScanPhase::CheckingVolume: return "checkingVolume";
    case ScanPhase::ReadingFolders: return "readingFolders";
    case ScanPhase::ProbingCodec: return "probingCodec";
    case ScanPhase::WritingCatalog: return "writingCatalog";
    case ScanPhase::Publishing: return "publishing";
    case ScanPhase::ProbingClips: return "probingClips";
    case ScanPhase::CheckingManifests: return "checkingManifests";
    case ScanPhase::VerifyingHashes: return "verifyingHashes";
  }
  return "checkingVolume";
}

bool RunningScan::request_cancel() {
  MutexLock lock(mu_);
  if (storing_) return false;
  // This is the flag that cancel_requested() and claim_store() read; the clip probes watch their
  // own, so both are set.
  walk_.stop.store(true, std::memory_order_relaxed);
  clips_.stop.store(true, std::memory_order_relaxed);
  return true;
}

bool RunningScan::claim_store() {
  MutexLock lock(mu_);
  // Test and claim share one lock with request_cancel(), so no cancel can be accepted between
  // them.
  if (walk_.stop_requested()) return false;
  storing_ = true;
  return true;
}

Json RunningScan::snapshot(double now) const {
  const ScanPhase phase = phase_.load(std::memory_order_relaxed);
  const int64_t files = walk_.files.load(std::memory_order_relaxed);
  Json out = Json::object();
  out["slug"] = slug_;
  out["phase"] = scan_phase_name(phase);
  out["foldersSeen"] = walk_.folders.load(std::memory_order_relaxed);
  out["filesSeen"] = files;
  out["bytesSeen"] = walk_.bytes.load(std::memory_order_relaxed);
  out["elapsedSeconds"] = std::round(std::max(0.0, now - started_at_) * 10) / 10;
  if (expected_files_ && *expected_files_ > 0) {
    double fraction = 1;
    // Compares enum order: CheckingVolume and ReadingFolders must stay the first two phases. With
    // 1000 files expected, 500 seen gives 0.5 and 1200 seen is held at 0.99; later phases report
    // 1.
    if (phase <= ScanPhase::ReadingFolders)
      fraction = std::min(0.99, static_cast<double>(files) / static_cast<double>(*expected_files_));
    out["fractionDone"] = std::round(fraction * 1000) / 1000;
  }
  if (clips_started_.load(std::memory_order_relaxed)) {
    const auto count = [](const std::atomic<int64_t>& n) { return n.load(std::memory_order_relaxed); };
    out["clips"] = Json{{"toProbe", count(clips_.to_probe)}, {"probed", count(clips_.probed)},
                        {"failed", count(clips_.failed)},    {"deferred", count(clips_.deferred)},
                        {"cached", count(clips_.cached)},    {"sequences", count(clips_.sequences)}};
  }
  if (hashing_) {
    const int64_t done = hashing_->bytes_done.load(std::memory_order_relaxed);
    const int64_t total = hashing_->bytes_total.load(std::memory_order_relaxed);
    out["kind"] = "verify";
    out["bytesDone"] = done;
    out["bytesTotal"] = total;
    out["filesDone"] = hashing_->files_done.load(std::memory_order_relaxed);
    out["filesTotal"] = hashing_->files_total.load(std::memory_order_relaxed);
    // Replaces any fraction based on file counts. A total of 0 is skipped, as it cannot be divided
    // by; 1 of 3 bytes gives 0.333.
    if (total > 0)
      out["fractionDone"] = std::round(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) * 1000) / 1000;
  }
  out["cancelRequested"] = walk_.stop_requested();
  return out;
}

ScanRegistry::Entry::Entry(ScanRegistry& registry, std::shared_ptr<RunningScan> scan)
    : registry_(registry), scan_(std::move(scan)) {
  {
    MutexLock lock(registry_.mu_);
    for (const auto& other : registry_.scans_) {
      // Two plain scans of one slug may run together; a clash needs a verify on at least one side.
      // The lock is held through the push_back, so two rivals cannot both pass.
      if (other->slug() != scan_->slug() || !(other->is_verify() || scan_->is_verify())) continue;
      throw AgentError(AgentErrorKind::AlreadyExists,
                       other->is_verify()
                           ? "The hashes of " + scan_->slug() + " are being verified; try again once that is done."
                           : "A scan of " + scan_->slug() + " is running; verify it once that is done.");
    }
    registry_.scans_.push_back(scan_);
  }
  // Called after the lock is released, so the hook can itself use running() or cancel().
  if (registry_.on_scan_started) registry_.on_scan_started(*scan_);
}

ScanRegistry::Entry::~Entry() {
  MutexLock lock(registry_.mu_);
  std::erase(registry_.scans_, scan_);
}

std::vector<std::shared_ptr<RunningScan>> ScanRegistry::running() const {
  MutexLock lock(mu_);
  return scans_;
}

size_t ScanRegistry::count() const {
  MutexLock lock(mu_);
  return scans_.size();
}

ScanRegistry::CancelOutcome ScanRegistry::cancel(const std::string& slug) {
  CancelOutcome outcome = CancelOutcome::NotRunning;
  for (const auto& scan : running()) {
    if (scan->slug() != slug) continue;
    // One accepted cancel decides the answer whatever the order: a storing scan beside a stoppable
    // one still gives Cancelled.
    if (scan->request_cancel()) outcome = CancelOutcome::Cancelled;
    else if (outcome == CancelOutcome::NotRunning) outcome = CancelOutcome::Storing;
  }
  return outcome;
}

}  // namespace lumora
