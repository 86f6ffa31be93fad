#include "agent/core/drive_send_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace lumora {
namespace {

// Waits (bounded) until `n` threads wait for the slug's turn.
bool waits_for_turn(const DriveSendOrder& order, const std::string& slug, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (order.waiting(slug) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A drive's turn is held by one thread at a time; other drives' turns are
// free meanwhile, and the waiting thread goes on once the turn is given
// back.
TEST(DriveSendOrder, OneTurnPerDriveAtATime) {
  DriveSendOrder order;
  std::atomic<bool> second_had_it{false};
  std::optional<DriveSendOrder::Turn> first(order.take("a"));
  std::thread second([&] {
    DriveSendOrder::Turn turn = order.take("a");
    second_had_it = true;
  });
  ASSERT_TRUE(waits_for_turn(order, "a", 1)) << "the second thread never asked for the turn";
  { DriveSendOrder::Turn other = order.take("b"); }  // another drive: not held up
  EXPECT_FALSE(second_had_it.load());
  first.reset();
  second.join();
  EXPECT_TRUE(second_had_it.load());
  EXPECT_EQ(order.waiting("a"), 0u);
  DriveSendOrder::Turn again = order.take("a");  // given back by the second thread too
}

}  // namespace
}  // namespace lumora
