// DriveUpsertQueue turns frequent drive-record changes (mount state,
// heartbeats) into a sparse, rate-limited stream of drive updates.
//
// Entries are keyed by slug (trimmed, lower-cased) and kept in insertion
// order. Promises:
//  - content the cloud already accepted (same signature) is never queued;
//  - one entry per slug: the same content queued again only upgrades a plain
//    entry to a priority one (it keeps its place), other content replaces the
//    entry and goes to the end;
//  - a slug is sent at most once per `priority_min_interval` seconds for
//    priority entries and once per `min_interval` seconds otherwise, counted
//    from the last send attempt, successful or not;
//  - a flush sends at most `cap` entries, waiting a random stagger between
//    consecutive sends; the wait ends the flush when the owner is stopping;
//  - a refused entry moves to the end of the queue and is retried after its
//    spacing.
//
// Thread-safe. `mu_` guards the queue and both last-sent maps; it is never
// held across a send or a stagger wait, so queuing never waits for the cloud.
// Flushes are serialised by `flush_mu_`, held for a whole flush: a flush
// that overlaps another waits for it and then sees what it sent. The
// injected clock may be read with either held and must not call back into
// the queue.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/base/json.h"

namespace lumora {

// Content signature of a drive payload: SHA-256 (lower-case hex) of the
// payload without `mountStatusUpdatedAt`, serialised with keys sorted at
// every level, no spaces, non-ASCII written as UTF-8.
std::string drive_upsert_signature(const Json& payload);

struct DriveUpsertQueueConfig {
  double min_interval_seconds = 45;
  double priority_min_interval_seconds = 8;
  double stagger_min_seconds = 0.6;
  double stagger_max_seconds = 1.2;
};

struct DriveUpsertFlush {
  int sent = 0;
  int failed = 0;
  int deferred = 0;
  bool operator==(const DriveUpsertFlush&) const = default;
};

class DriveUpsertQueue {
 public:
  using Clock = std::function<double()>;                  // monotonic seconds
  using Random = std::function<double(double, double)>;  // uniform in [lo, hi]
  // Waits `seconds`; true when the owner was told to stop meanwhile.
  using StopWait = std::function<bool(double seconds)>;
  // Sends one payload; true when the cloud accepted it.
  using Send = std::function<bool(const Json& payload)>;

  DriveUpsertQueue(DriveUpsertQueueConfig config, Clock clock, Random random, StopWait wait);

  // Queues `payload`; true when a new entry was appended.
  bool enqueue(const Json& payload, bool priority, const std::string& reason);
  // Sends due entries in queue order, at most `cap` of them.
  DriveUpsertFlush flush(long long cap, const Send& send);

  // Forgets every slug not in `registered` (lower-cased slugs).
  void retain(const std::set<std::string>& registered);
  void clear();

  size_t size() const;
  size_t priority_backlog() const;
  // Queued slugs in order, with their reasons (for logs and tests).
  std::vector<std::pair<std::string, std::string>> entries() const;
  bool is_priority(const std::string& slug) const;

 private:
  struct Entry {
    std::string slug;
    Json payload;
    std::string signature;
    bool priority = false;
    std::string reason;
    double enqueued_at = 0;
  };
  // Caller holds mu_.
  std::vector<Entry>::iterator find_locked(const std::string& slug);

  const DriveUpsertQueueConfig config_;
  const Clock clock_;
  const Random random_;
  const StopWait wait_;

  std::mutex flush_mu_;  // one flush at a time; taken before mu_
  mutable std::mutex mu_;
  std::vector<Entry> queue_;                                    // guarded by mu_
  std::map<std::string, std::string> last_signature_;  // accepted content; guarded by mu_
  std::map<std::string, double> last_attempt_at_;      // last send attempt; guarded by mu_
};

}  // namespace lumora
