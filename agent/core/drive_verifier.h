// DriveVerifier: the verify requests of drives, each a hash job on a thread
// of its own that re-hashes the files the managed folders' newest
// generations list and keeps the outcome in the drive's verification
// document (verification_store.h).
//
// Owns: the job threads. A job registers in the ScanRegistry as a verify
// (phase verifyingHashes, the hash job's counts), so GET /api/scans lists
// it and a scan's cancel reaches it; the registry refuses a verify beside a
// scan or verify of the same drive, and a scan beside a verify.
//
// Threads: start() and cancel() on HTTP workers; each job on its own thread
// (`drive-verify`), which blocks on the drive's reads and the document's
// write. `mu_` guards the thread list and the last errors; it is never
// held across a job.
// Files are read one after the other, front to back, whatever the disk
// (run_hash_job()); that is the fastest order on a spinning disk.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/settings.h"
#include "agent/base/thread_annotations.h"
#include "agent/core/scan_registry.h"
#include "agent/mhl/hash.h"

namespace lumora {

struct DriveVerification;

struct VerifyRequest {
  std::string only;  // one managed folder, relative to the drive root; "" for all
  // Seal folder `only` ("" for the drive's root) instead: hash its files in
  // `formats` as a new generation, written into its "ascmhl" folder only
  // with `write_to_drive`, otherwise kept in the verification document (the
  // agent's seal, verified and checked like a drive's).
  bool seal = false;
  bool write_to_drive = false;
  mhl::HashFormats formats = {mhl::HashFormat::Xxh64};
};

class DriveVerifier {
 public:
  // `is_registered` tells whether a drive is still registered: a job of a
  // drive deleted meanwhile keeps nothing.
  DriveVerifier(const Settings& settings, ScanRegistry& scans, std::function<double()> monotonic,
                std::function<bool(const std::string& slug)> is_registered);
  // Cancels the running jobs and waits for them.
  ~DriveVerifier();
  DriveVerifier(const DriveVerifier&) = delete;
  DriveVerifier& operator=(const DriveVerifier&) = delete;

  // Starts a verify of the mounted drive of `record` and returns once it
  // is registered. Throws AgentError: AlreadyExists while a scan or verify
  // of the drive runs, InvalidInput when the drive's last scan found no
  // managed folder or `only` names none; for a seal, InvalidInput when
  // `only` is no folder of the drive, OperationFailed when the drive is to
  // be written and its volume is read-only (nothing is written then).
  void start(const std::string& slug, const Json& record, const VerifyRequest& request);
  // Asks the running verify of `slug` to stop; false when none runs.
  bool cancel(const std::string& slug);
  // {"folders": [...]} as the last scan and verifies left them,
  // "verifying" while a verify runs, and "lastError" when the last job of
  // the drive stopped with an error (a seal refused by the drive, say).
  Json verification(const std::string& slug, const std::string& root_name);

  // Runs on a job's thread after every chunk it read; tests hold a job here.
  std::function<void(RunningScan&)> on_chunk;

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished();
  void start_seal(const std::string& slug, const Json& record, const VerifyRequest& request);
  // Writes the document of a job that ends, unless its drive was deleted.
  void keep(const std::string& slug, const DriveVerification& doc);
  // Registers a job of `slug` and runs `work` on its thread.
  void run_job(const std::string& slug, const Json& record,
               std::function<void(RunningScan&, mhl::HashJobProgress&)> work);

  const Settings& settings_;
  ScanRegistry& scans_;
  std::function<double()> monotonic_;
  std::function<bool(const std::string& slug)> is_registered_;
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::vector<Job> jobs_ GUARDED_BY(mu_);
  std::map<std::string, std::string> last_errors_ GUARDED_BY(mu_);  // why the last job of a drive stopped
};

}  // namespace lumora
