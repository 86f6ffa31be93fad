// ChangeRecorder: makes each drive's change records (change_history.h) off
// the path of the scan or import that stored a new catalog.
//
// Owns: the drives' change history and one worker thread
// ("change-recorder") that makes the records one at a time, so memory stays
// that of one comparison (catalog_diff.h) however many scans end at once.
//
// The writer's side, around the rename of a new catalog into place:
//   keep_previous()  before the rename (false: no record will follow; the
//                    catalog goes in place all the same);
//   record()         after it: queues the record and returns a future of
//                    its summary; or
//   abandon()        when the catalog did not go in place.
// start() first resolves what a process killed between the two left
// (ChangeHistory::recover), on the worker; stop() ends the worker, leaving
// queued records' markers for the next start.
//
// A record with removed entries is logged as one WARNING line with the
// counts, the bytes and the first paths.
//
// Threads: any (scans on HTTP workers and catalog-scanner, imports, the
// agent's start); the reads go straight to the history files. Blocks on:
// the history's files; record() never waits for the comparison.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/base/json.h"
#include "agent/base/thread_annotations.h"
#include "agent/catalog/change_history.h"

namespace lumora {

// The summary a scan answers: {"added","removed","changed"} of a record
// (each {"files","folders","bytes"}); all 0 for no record.
Json change_summary_json(const std::optional<Json>& record);

// The WARNING line of a record that removed entries: counts, bytes and up
// to `first_paths.size()` paths. "" when nothing was removed.
std::string removed_files_warning(const std::string& slug, const Json& record,
                                  const std::vector<std::string>& first_paths);

class ChangeRecorder {
 public:
  ChangeRecorder(std::string state_dir, std::string catalog_dir,
                 size_t max_records = kDefaultChangeHistoryRecords);
  ~ChangeRecorder();
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;

  // Starts the worker, which recovers first (nothing when it runs).
  void start();
  // Stops the worker; a comparison in progress is cancelled (its marker
  // stays for the next start). Unmade futures resolve to nullopt.
  void stop();

  // Never throws: a failure is logged and false returned.
  bool keep_previous(const std::string& slug, std::string_view kind, const std::string& new_fingerprint,
                     const std::string& scanned_at);
  void abandon(const std::string& slug) { history_.abandon(slug); }
  // The record of the last keep_previous(), made on the worker: the future
  // gives the record, or nullopt when nothing changed or it was not made
  // (after stop() it is left for the next start). Before the first start()
  // the record is made on the calling thread.
  std::shared_future<std::optional<Json>> record(const std::string& slug);

  // Removes the drive's history (and any record still queued for it).
  void remove_drive(const std::string& slug);

  const ChangeHistory& history() const { return history_; }

  // The id of the last record whose removals the crew acknowledged ("" for
  // none), kept in "acknowledged.json" beside the drive's history.
  std::string acknowledged(const std::string& slug) const;
  // Throws std::system_error when the file cannot be written.
  void acknowledge(const std::string& slug, const std::string& id);

  // Waits until nothing is queued or being made; false after `seconds`.
  bool wait_idle(double seconds) const;

 private:
  struct Job {
    std::string slug;
    std::promise<std::optional<Json>> done;
  };
  void run();
  void make(Job& job);

  ChangeHistory history_;
  const std::string dir_;
  mutable Mutex mu_;
  mutable std::condition_variable cv_;  // with mu_: queue, busy or stop changed
  std::deque<std::unique_ptr<Job>> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool recovering_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;  // stop() called, no start() since
  std::atomic<bool> cancel_{false};
  std::thread worker_ GUARDED_BY(mu_);
};

}  // namespace lumora
