/*
 * Holds waiting drive payloads, at most one per slug, and hands them to a caller-supplied send
 * function at a limited rate. enqueue() compares a payload's signature with the last accepted one
 * and the queued one, and appends it only if it differs from both. flush() copies the slugs, looks
 * each entry up again, checks its spacing, sends it with mu_ released and records the outcome.
 * Recorded signatures steer later enqueue() calls, and recorded attempt times steer later flushes.
 */
#include "agent/core/drive_upsert_queue.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/base/digest.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

std::string slug_key(const Json& payload) {
  auto it = payload.find("slug");
  // find() on anything but an object gives end(), so null or an array also yields the empty slug
  // that enqueue() refuses.
  if (it == payload.end() || !it->is_string()) return "";
  return ascii_lower(trim(it->get<std::string>()));
}

}  // namespace

std::string drive_upsert_signature(const Json& payload) {
  Json reduced = payload;
  if (reduced.is_object()) reduced.erase("mountStatusUpdatedAt");
  // nlohmann::json (unlike the ordered form) keeps object keys sorted at
  // every level, which makes the text independent of member order.
  const nlohmann::json sorted = nlohmann::json::parse(
      reduced.dump(-1, ' ', false, Json::error_handler_t::replace));
  return sha256_hex(sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

DriveUpsertQueue::DriveUpsertQueue(DriveUpsertQueueConfig config, Clock clock, Random random,
                                   StopWait wait)
    : config_(config), clock_(std::move(clock)), random_(std::move(random)), wait_(std::move(wait)) {}

std::vector<DriveUpsertQueue::Entry>::iterator DriveUpsertQueue::find_locked(const std::string& slug) {
  return std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.slug == slug; });
}

bool DriveUpsertQueue::enqueue(const Json& payload, bool priority, const std::string& reason) {
  const std::string slug = slug_key(payload);
  if (slug.empty()) return false;
  const std::string signature = drive_upsert_signature(payload);
  std::lock_guard<std::mutex> g(mu_);
  auto last = last_signature_.find(slug);
  // Checked before the queue lookup, so accepted content is refused even while a different payload
  // for the slug is waiting.
  if (last != last_signature_.end() && last->second == signature) return false;
  auto it = find_locked(slug);
  if (it != queue_.end()) {
    if (it->signature == signature) {
      if (priority && !it->priority) {
        it->priority = true;
        it->reason = reason;
      }
      return false;
    }
    queue_.erase(it);
  }
  queue_.push_back(Entry{slug, payload, signature, priority, reason, clock_()});
  return true;
}

DriveUpsertFlush DriveUpsertQueue::flush(long long cap, const Send& send) {
  std::lock_guard<std::mutex> serial(flush_mu_);
  DriveUpsertFlush counts;
  std::vector<std::string> slugs;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (cap <= 0) {
      // With no sends allowed the whole queue counts as deferred, whereas entries left over when a
      // positive cap is reached are not counted.
      counts.deferred = static_cast<int>(queue_.size());
      return counts;
    }
    // The copied list bounds the loop: a refused entry moved to the end is not tried twice, and
    // slugs first queued meanwhile wait for the next flush.
    for (const Entry& e : queue_) slugs.push_back(e.slug);
  }
  double now = clock_();
  for (const std::string& slug : slugs) {
    if (counts.sent >= cap) break;
    Json payload;
    std::string signature;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = find_locked(slug);
      if (it == queue_.end()) continue;
      if (!it->payload.is_object() || it->payload.empty()) {
        queue_.erase(it);
        continue;
      }
      const double spacing = it->priority ? config_.priority_min_interval_seconds
                                          : config_.min_interval_seconds;
      auto last = last_attempt_at_.find(slug);
      // With the default 8 seconds for priority entries, an attempt at 1000 defers the slug at
      // 1005 and lets it go at 1008.
      if (last != last_attempt_at_.end() && now - last->second < spacing) {
        ++counts.deferred;
        continue;
      }
      payload = it->payload;
      signature = it->signature;
    }
    const bool accepted = send(payload);  // no lock held across the cloud call
    {
      std::lock_guard<std::mutex> g(mu_);
      last_attempt_at_[slug] = now;
      auto it = find_locked(slug);
      if (accepted) {
        last_signature_[slug] = signature;
        // A newer payload queued during the send stays queued.
        if (it != queue_.end() && it->signature == signature) queue_.erase(it);
      } else if (it != queue_.end() && it->signature == signature) {
        // Moved out first because erase() destroys the element and shifts those behind it.
        Entry moved = std::move(*it);
        queue_.erase(it);
        queue_.push_back(std::move(moved));
      }
    }
    if (!accepted) {
      ++counts.failed;
      // A refusal uses up none of the cap and skips the stagger, so the next slug is tried at
      // once.
      continue;
    }
    ++counts.sent;
    if (counts.sent >= cap) break;
    if (config_.stagger_max_seconds > 0) {
      // Keeps the range valid for random_: a minimum of 2 with a maximum of 1.2 gives 1.2, a
      // negative minimum gives 0.
      const double lo = std::max(0.0, std::min(config_.stagger_min_seconds, config_.stagger_max_seconds));
      if (wait_(random_(lo, config_.stagger_max_seconds))) break;
      now = clock_();
    }
  }
  return counts;
}

void DriveUpsertQueue::retain(const std::set<std::string>& registered) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(queue_, [&](const Entry& e) { return !registered.count(e.slug); });
  // With its signature and attempt time gone, a slug that comes back is treated as new: the same
  // content is queued and sent without spacing.
  std::erase_if(last_signature_, [&](const auto& kv) { return !registered.count(kv.first); });
  std::erase_if(last_attempt_at_, [&](const auto& kv) { return !registered.count(kv.first); });
}

void DriveUpsertQueue::clear() {
  std::lock_guard<std::mutex> g(mu_);
  queue_.clear();
  last_signature_.clear();
  last_attempt_at_.clear();
}

size_t DriveUpsertQueue::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

size_t DriveUpsertQueue::priority_backlog() const {
  std::lock_guard<std::mutex> g(mu_);
  return std::count_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.priority; });
}

std::vector<std::pair<std::string, std::string>> DriveUpsertQueue::entries() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& e : queue_) out.emplace_back(e.slug, e.reason);
  return out;
}

bool DriveUpsertQueue::is_priority(const std::string& slug) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Entry& e : queue_) {
    if (e.slug == slug) return e.priority;
  }
  return false;
}

}  // namespace lumora
