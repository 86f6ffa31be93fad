/*
 * Gives each slug one holder at a time: take blocks on a shared condition variable until the slug
 * is free, and the Turn's destructor calls give_back, which wakes the waiters.
 */
#include "agent/core/drive_send_order.h"

namespace lumora {

DriveSendOrder::Turn::~Turn() {
  if (order_) order_->give_back(slug_);
}

DriveSendOrder::Turn DriveSendOrder::take(const std::string& slug) {
  std::unique_lock<std::mutex> g(mu_);
  State& state = slugs_[slug];  // std::map: the reference outlives other slugs' changes
  ++state.waiting;
  given_back_.wait(g, [&] { return !state.held; });
  --state.waiting;
  state.held = true;
  return Turn(*this, slug);
}

void DriveSendOrder::give_back(const std::string& slug) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = slugs_.find(slug);
    if (it == slugs_.end()) return;
    it->second.held = false;
    // Kept while threads wait, because their take holds a reference to it.
    if (it->second.waiting == 0) slugs_.erase(it);
  }
  // All slugs share this condition variable, so waking one thread could miss the right one.
  given_back_.notify_all();
}

size_t DriveSendOrder::waiting(const std::string& slug) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = slugs_.find(slug);
  return it == slugs_.end() ? 0 : it->second.waiting;
}

}  // namespace lumora
