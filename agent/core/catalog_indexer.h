// CatalogIndexer: keeps the catalog index in step with the local store, on
// a thread of its own ("catalog-indexer"), so neither a scan nor a request
// waits for indexing.
//
// When started it opens the index (rebuilding a missing, damaged or older
// one) and reconciles it with the store: every stored catalog whose bytes
// the index does not hold is indexed, and the rows of catalogs no longer
// stored are dropped. After that it follows catalog_changed() notes: the
// stored catalog of the slug is read again and its rows replaced, or dropped
// when the file is gone. A note for a catalog whose bytes did not change
// costs one read and one hash; the rows stay as they are.
//
// When the index cannot be opened or written (a full disk, say), the worker
// tries again after a wait that doubles from 1 s to at most 5 minutes, and
// at once when the next catalog_changed() note comes (a catalog was just
// written, so there may be room again). It never gives up while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent/catalog/catalog_index.h"

namespace lumora {

class CatalogIndexer {
 public:
  // How the worker waits `delay` seconds after a failure; it is called on
  // the worker with no lock held. `until_woken` waits, however long, until
  // a note or stop() comes. Without one, the worker waits for whichever
  // comes first. Tests pass one to see the delays without waiting.
  using RetryWait = std::function<void(double delay, const std::function<void()>& until_woken)>;

  // The first wait after a failure, and the longest.
  static constexpr double kFirstRetrySeconds = 1;
  static constexpr double kLongestRetrySeconds = 300;

  CatalogIndexer(std::string index_path, std::string catalog_dir, RetryWait retry_wait = {});
  ~CatalogIndexer();
  CatalogIndexer(const CatalogIndexer&) = delete;
  CatalogIndexer& operator=(const CatalogIndexer&) = delete;

  // Starts the worker (nothing when it runs).
  void start();
  // Stops the worker, abandoning an indexing in progress (its transaction
  // is rolled back). Notes that arrive later wait for the next start().
  void stop();

  // The stored catalog of `slug` was written or deleted.
  void catalog_changed(const std::string& slug);

  // The open index; null before the worker opened it or when it cannot be
  // opened. Queries may run on it from any thread.
  std::shared_ptr<CatalogIndex> index() const;
  // Whether the rows of `slug` may be behind its stored catalog (queued,
  // being indexed, or the start-up reconciliation not done yet).
  bool behind(const std::string& slug) const;
  // Waits until the worker has nothing to do; false after `seconds`.
  bool wait_idle(double seconds) const;

 private:
  void run();
  void open_index(bool discard);
  void reconcile();
  void sync_catalog(const std::string& slug);
  // Waits before the next attempt (see RetryWait).
  void wait_to_retry(double delay);

  const std::string index_path_;
  const std::string catalog_dir_;
  const RetryWait retry_wait_;  // may be empty

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // guarded by mu_: queue, busy or stop changed
  std::deque<std::string> queue_;      // guarded by mu_
  std::set<std::string> queued_;       // guarded by mu_
  std::string busy_;                   // guarded by mu_: the slug being indexed
  bool reconciled_ = false;            // guarded by mu_
  bool running_ = false;               // guarded by mu_
  bool noted_ = false;                 // guarded by mu_: a note came since the last failure
  std::shared_ptr<CatalogIndex> index_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace lumora
