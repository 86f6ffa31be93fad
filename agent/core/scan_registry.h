// The scans running now: what each has seen, and the request to cancel one.
//
// A scan registers when it starts and leaves when it ends (RunningScan's
// owner is a ScanRegistry::Entry held on the scanning thread). Readers take
// a snapshot; the counts are relaxed atomics updated by the walker, the
// phase an atomic set by the scan, so a snapshot holds the registry's lock
// only while it copies the list.
//
// Cancelling and storing meet at one point: a scan claims the right to store
// (`claim_store`) just before anything it found becomes visible. A cancel
// before that point stops the scan at its next check (the walk at its next
// folder); a cancel after it is refused, so a cancelled scan never changes
// anything and a finished one is never reported as cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/thread_annotations.h"
#include "agent/base/json.h"
#include "agent/catalog/walk_progress.h"
#include "agent/media/probe_stage.h"
#include "agent/mhl/verify.h"

namespace lumora {

enum class ScanPhase : uint8_t {
  CheckingVolume,
  ReadingFolders,
  ProbingCodec,
  WritingCatalog,
  Publishing,
  CheckingManifests,
  VerifyingHashes,  // a verify request's hash job, never part of a scan
  ProbingClips,
};

// "checkingVolume", "readingFolders", "probingCodec", "writingCatalog",
// "publishing", "checkingManifests", "verifyingHashes", "probingClips".
const char* scan_phase_name(ScanPhase phase);

class RunningScan {
 public:
  RunningScan(std::string slug, std::string owner_uid, double started_at,
              std::optional<int64_t> expected_files)
      : slug_(std::move(slug)),
        owner_uid_(std::move(owner_uid)),
        started_at_(started_at),
        expected_files_(expected_files) {}

  const std::string& slug() const { return slug_; }
  const std::string& owner_uid() const { return owner_uid_; }
  // A verify request's job rather than a scan: its counts are the hash
  // job's. Set before the entry registers, never after.
  void set_hashing(std::shared_ptr<const mhl::HashJobProgress> progress) { hashing_ = std::move(progress); }
  bool is_verify() const { return hashing_ != nullptr; }
  WalkProgress& walk() { return walk_; }
  // The clip probe step's counts; its stop flag follows a cancel.
  ProbeProgress& clips() { return clips_; }
  void set_clips_started() { clips_started_.store(true, std::memory_order_relaxed); }
  void set_phase(ScanPhase phase) { phase_.store(phase, std::memory_order_relaxed); }
  bool cancel_requested() const { return walk_.stop_requested(); }

  // Asks the scan to stop; false when it already claimed the right to store.
  bool request_cancel();
  // The scan's last check before storing: false when it was cancelled, and
  // then a later cancel is refused.
  bool claim_store();

  // {"slug","phase","foldersSeen","filesSeen","bytesSeen","elapsedSeconds"
  //  [,"fractionDone"],"cancelRequested"} at monotonic time `now`; a
  // verify adds "kind": "verify", "bytesDone", "bytesTotal", "filesDone",
  // "filesTotal", its fractionDone bytes done over bytes total.
  // fractionDone is files seen over the previous catalog's file count, below
  // 1 while the walk runs and 1 after it; absent without a previous count.
  // Once the clip probe step began: "clips": {"toProbe","probed","failed",
  // "deferred","cached","sequences"}.
  Json snapshot(double now) const;

 private:
  const std::string slug_;
  const std::string owner_uid_;
  const double started_at_;
  const std::optional<int64_t> expected_files_;
  WalkProgress walk_;
  ProbeProgress clips_;
  std::atomic<bool> clips_started_{false};
  std::shared_ptr<const mhl::HashJobProgress> hashing_;
  std::atomic<ScanPhase> phase_{ScanPhase::CheckingVolume};
  mutable Mutex mu_;
  bool storing_ GUARDED_BY(mu_) = false;
};

class ScanRegistry {
 public:
  // Registered while it lives.
  class Entry {
   public:
    // Registers `scan`, then runs on_scan_started. A verify never runs
    // beside a scan or verify of the same drive, nor a scan beside a verify:
    // that refusal throws AgentError AlreadyExists, registering nothing.
    Entry(ScanRegistry& registry, std::shared_ptr<RunningScan> scan);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    RunningScan& operator*() const { return *scan_; }
    RunningScan* operator->() const { return scan_.get(); }

   private:
    ScanRegistry& registry_;
    std::shared_ptr<RunningScan> scan_;
  };

  // The running scans, oldest first.
  std::vector<std::shared_ptr<RunningScan>> running() const;
  size_t count() const;

  enum class CancelOutcome { Cancelled, NotRunning, Storing };
  // Cancels every running scan of `slug`; Storing when the only ones left
  // are past the point of no return.
  CancelOutcome cancel(const std::string& slug);

  // Runs on the scanning thread right after a scan registered, before its
  // walk; tests set it (before any scan) to hold a walk through
  // walk().after_folder.
  std::function<void(RunningScan&)> on_scan_started;

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<RunningScan>> scans_ GUARDED_BY(mu_);
};

}  // namespace lumora
