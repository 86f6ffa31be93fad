/*
 * Keeps one worker thread that brings the index rows in line with the stored catalog files, one
 * slug at a time. catalog_changed() queues a slug once; run() takes it out, marks it busy and
 * hands it to sync_catalog(), which compares fingerprints before it writes rows. An index failure
 * leaves the inner loop, and after wait_to_retry() the outer loop opens the index again and queues
 * every known slug anew. mu_ guards the state shared with callers and is not held while a catalog
 * is indexed.
 */
#include "agent/core/catalog_indexer.h"

#include "agent/base/platform/thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/base/log.h"
#include "agent/base/process.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"

namespace lumora {

CatalogIndexer::CatalogIndexer(std::string index_path, std::string catalog_dir, RetryWait retry_wait)
    : index_path_(std::move(index_path)),
      catalog_dir_(std::move(catalog_dir)),
      retry_wait_(std::move(retry_wait)) {}

CatalogIndexer::~CatalogIndexer() { stop(); }

void CatalogIndexer::start() {
  std::lock_guard<std::mutex> g(mu_);
  // Assigning to thread_ while it is joinable would end the process, so a second start must return
  // here.
  if (running_) return;
  running_ = true;
  reconciled_ = false;
  stop_.store(false);
  thread_ = std::thread([this] {
    name_this_thread("catalog-indexer");
    // A cache: scans and requests come first.
    lower_this_thread_priority();
    run();
  });
}

void CatalogIndexer::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return;
    // Set under mu_ although it is atomic: a waiter that has just tested its condition but does
    // not sleep yet would otherwise miss the notify below.
    stop_.store(true);
  }
  cv_.notify_all();
  // Joined without mu_, because the worker takes it on its way out. running_ stays true until the
  // join is over, so a start() in between does nothing.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  running_ = false;
}

void CatalogIndexer::catalog_changed(const std::string& slug) {
  {
    std::lock_guard<std::mutex> g(mu_);
    noted_ = true;
    if (!queued_.insert(slug).second) return;
    queue_.push_back(slug);
  }
  cv_.notify_all();
}

std::shared_ptr<CatalogIndex> CatalogIndexer::index() const {
  std::lock_guard<std::mutex> g(mu_);
  return index_;
}

bool CatalogIndexer::behind(const std::string& slug) const {
  std::lock_guard<std::mutex> g(mu_);
  // run() moves a slug from queued_ to busy_ under one lock, so a slug waiting for its turn never
  // looks up to date in between.
  return !reconciled_ || busy_ == slug || queued_.count(slug) > 0;
}

bool CatalogIndexer::wait_idle(double seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty queue alone is not idle: before reconcile() has filled it, reconciled_ is still false
  // and the wait goes on.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return reconciled_ && queue_.empty() && busy_.empty(); });
}

// Callers that already hold the old index keep it alive through their shared_ptr; new callers of
// index() get null until the new one is in place. If opening throws, index_ stays null until a
// later attempt succeeds.
void CatalogIndexer::open_index(bool discard) {
  {
    std::lock_guard<std::mutex> g(mu_);
    index_.reset();
  }
  if (discard) {
    // The side files go with the main file, so that a new index does not meet the log of the old
    // one. A file that is not there is no error, as the result of unlink is not looked at.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((index_path_ + suffix).c_str());
  }
  auto opened = std::make_shared<CatalogIndex>(index_path_, CatalogIndex::Mode::ReadWrite);
  std::lock_guard<std::mutex> g(mu_);
  index_ = std::move(opened);
}

// Queues the union of both sides and leaves the decision to sync_catalog(). With a and b stored
// and b and c indexed, it queues a, b and c: a is indexed, b is compared by fingerprint, and the
// rows of c are dropped.
void CatalogIndexer::reconcile() {
  std::shared_ptr<CatalogIndex> ix = index();
  std::set<std::string> slugs;
  for (const std::string& slug : stored_catalog_slugs(catalog_dir_)) slugs.insert(slug);
  for (const IndexedCatalog& c : ix->catalogs()) slugs.insert(c.slug);
  for (const std::string& slug : slugs) catalog_changed(slug);
}

void CatalogIndexer::sync_catalog(const std::string& slug) {
  std::shared_ptr<CatalogIndex> ix = index();
  // Read from the file as indexing goes, so no catalog-sized copy is held for
  // the time it takes. The open file is the version indexed, whatever
  // replaces it meanwhile (that brings its own turn).
  const OwnedFd file = open_local_catalog_compressed(catalog_dir_, slug);
  if (!file) {
    if (ix->catalog(slug)) {
      ix->remove_catalog(slug);
      log_info(strfmt("Catalog index: dropped the rows of %s (no stored catalog).", slug.c_str()));
    }
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  try {
    const std::string fingerprint = stored_catalog_fingerprint(file.get());
    const auto indexed = ix->catalog(slug);
    if (indexed && indexed->fingerprint == fingerprint) return;
    // The worker passes its stop flag along, so stop() need not wait for a large catalog to be
    // finished.
    const int64_t rows = ix->replace_catalog(slug, file.get(), fingerprint, &stop_);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log_info(strfmt("Catalog index: %s indexed (%lld entries, %.2fs).", slug.c_str(),
                    static_cast<long long>(rows), seconds));
  } catch (const CatalogIndexError&) {
    // Faults of the index itself go up to run(), which opens it again. The last handler would put
    // the blame on the catalog file and drop its rows.
    throw;
  } catch (const CatalogIndexCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // The stored catalog does not read: it is not searchable until it is
    // written again.
    log_warning(strfmt("Catalog index: the stored catalog of %s does not read (%s); its rows are dropped.",
                       slug.c_str(), e.what()));
    ix->remove_catalog(slug);
  }
}

void CatalogIndexer::wait_to_retry(double delay) {
  {
    // Only a note from now on shortens the wait (reconcile() notes every
    // catalog itself).
    std::lock_guard<std::mutex> g(mu_);
    noted_ = false;
  }
  // Reads noted_, so it may be called only with mu_ held, as both waits below do.
  auto woken = [this] { return stop_.load() || noted_; };
  if (retry_wait_) {
    retry_wait_(delay, [this, &woken] {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, woken);
    });
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::duration<double>(delay), woken);
}

void CatalogIndexer::run() {
  bool discard = false;
  double delay = kFirstRetrySeconds;
  while (!stop_.load()) {
    try {
      open_index(discard);
      // Cleared only once the index is open: if opening fails after a discard was asked for, the
      // next attempt discards again.
      discard = false;
      reconcile();
      {
        std::lock_guard<std::mutex> g(mu_);
        reconciled_ = true;
      }
      cv_.notify_all();
      delay = kFirstRetrySeconds;
      for (;;) {
        std::string slug;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [&] { return stop_.load() || !queue_.empty(); });
          if (stop_.load()) return;
          slug = std::move(queue_.front());
          queue_.pop_front();
          // Taken out before the file is read, so a note that comes during indexing queues the
          // slug again and the newer file gets its own turn.
          queued_.erase(slug);
          busy_ = slug;
        }
        try {
          sync_catalog(slug);
        } catch (...) {
          std::lock_guard<std::mutex> g(mu_);
          busy_.clear();
          // Tried again after the index is reopened.
          if (queued_.insert(slug).second) queue_.push_front(slug);
          throw;
        }
        bool idle;
        {
          std::lock_guard<std::mutex> g(mu_);
          busy_.clear();
          idle = queue_.empty();
        }
        cv_.notify_all();
        if (idle) {
          // Nothing more to write for now: what indexing used goes back.
          index()->release_memory();
          return_free_memory();
        }
      }
    } catch (const CatalogIndexCancelled&) {
      return;
    } catch (const CatalogIndexError& e) {
      log_error_details(strfmt("Catalog index failure; trying again in %.0f s or after the next catalog write.",
                               delay),
                        e);
      discard = discard || e.corrupt();
    } catch (const std::exception& e) {
      log_error_details(strfmt("Catalog index failure; trying again in %.0f s or after the next catalog write.",
                               delay),
                        e);
    }
    {
      // The index open so far (if any) still answers queries meanwhile.
      std::lock_guard<std::mutex> g(mu_);
      // Until the next reconcile() is through, behind() answers true for every slug and
      // wait_idle() cannot succeed.
      reconciled_ = false;
    }
    cv_.notify_all();
    wait_to_retry(delay);
    // While opening keeps failing, the waits are 1, 2, 4 and so on up to 256 s; the next would be
    // 512 and is cut to 300.
    delay = std::min(delay * 2, kLongestRetrySeconds);
  }
}

}  // namespace lumora
