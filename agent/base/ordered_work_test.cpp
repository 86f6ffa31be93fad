#include "agent/base/ordered_work.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumora
