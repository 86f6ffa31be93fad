// DriveSendOrder keeps a drive's updates to the cloud in order with the
// drive's removal from the registry: one turn at a time per drive (slug).
//
// A drive update takes the turn, checks that the drive is still registered
// and sends it, all while holding the turn; a removal takes the turn to
// take the record out of the registry, and sends its cloud delete after
// giving the turn back. So an update either is answered by the cloud before
// the removal goes on (the delete sent after it arrives after it) or finds
// the drive gone and is not sent: a deleted drive never comes back.
//
// Thread-safe. A turn is held across one cloud call; only the same drive's
// removal (and its other updates) wait for it, never another drive's.
// Take a turn before the agent's registry lock, never while holding it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace lumora {

class DriveSendOrder {
 public:
  // A held turn, given back when it ends.
  class Turn {
   public:
    Turn(DriveSendOrder& order, std::string slug) : order_(&order), slug_(std::move(slug)) {}
    Turn(Turn&& other) noexcept : order_(other.order_), slug_(std::move(other.slug_)) { other.order_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    DriveSendOrder* order_;
    std::string slug_;
  };

  // Waits until no other thread holds the slug's turn, then holds it.
  [[nodiscard]] Turn take(const std::string& slug);
  // Threads waiting for the slug's turn (what a test waits for).
  size_t waiting(const std::string& slug) const;

 private:
  struct State {
    bool held = false;
    size_t waiting = 0;
  };
  void give_back(const std::string& slug);

  mutable std::mutex mu_;
  std::condition_variable given_back_;
  std::map<std::string, State> slugs_;  // slugs held or waited for; guarded by mu_
};

}  // namespace lumora
