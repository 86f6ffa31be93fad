#include "agent/base/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora {
namespace {

// A failure in an item, on a worker or on the calling thread, ends the run
// with that failure after the items before it have been followed up, in
// order, whether the items run on threads or inline.
TEST(RunOrdered, AFailureEndsTheRunAfterTheItemsBeforeIt) {
  struct Case {
    size_t width;
    bool work_fails;  // else the follow-up of the same item fails
  };
  for (const Case c : {Case{1, true}, Case{1, false}, Case{3, true}, Case{3, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + (c.work_fails ? " work" : " after"));
    constexpr size_t kFailing = 5;
    std::vector<int> results(40, -1);
    std::vector<size_t> followed;
    auto work = [&](size_t i) {
      if (c.work_fails && i == kFailing) throw std::runtime_error("item failed");
      results[i] = static_cast<int>(i) * 2;
    };
    auto after = [&](size_t i) {
      EXPECT_EQ(results[i], static_cast<int>(i) * 2);  // work(i)'s result is visible
      followed.push_back(i);
      if (!c.work_fails && i == kFailing) throw std::runtime_error("follow-up failed");
    };
    try {
      run_ordered(results.size(), c.width, work, after);
      ADD_FAILURE() << "no failure came back";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.work_fails ? "item failed" : "follow-up failed");
    }
    std::vector<size_t> expected;
    for (size_t i = 0; i < (c.work_fails ? kFailing : kFailing + 1); ++i) expected.push_back(i);
    EXPECT_EQ(followed, expected);
  }
}

// Without a follow-up the calling thread only waits: every item is worked
// exactly once and its result is there when run_ordered returns, and a
// failing item still ends the run with its failure.
TEST(RunOrdered, WithoutFollowUpEveryItemIsWorkedOnce) {
  for (size_t width : {1, 3, 8}) {
    for (bool failing : {false, true}) {
      SCOPED_TRACE(std::to_string(width) + (failing ? " failing" : ""));
      std::vector<std::atomic<int>> worked(200);
      auto work = [&](size_t i) {
        worked[i].fetch_add(1);
        if (failing && i == 150) throw std::runtime_error("item failed");
      };
      if (failing) {
        EXPECT_THROW(run_ordered(worked.size(), width, work, {}), std::runtime_error);
        for (size_t i = 0; i <= 150; ++i) EXPECT_EQ(worked[i].load(), 1) << i;
      } else {
        run_ordered(worked.size(), width, work, {});
        for (size_t i = 0; i < worked.size(); ++i) EXPECT_EQ(worked[i].load(), 1) << i;
      }
      for (auto& w : worked) EXPECT_LE(w.load(), 1);
    }
  }
}

}  // namespace
}  // namespace lumora
