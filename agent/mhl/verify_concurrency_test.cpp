// A hash job on its own thread, watched and cancelled from another, as the
// agent's job runner and its status requests do.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/mhl/mhl_test_support.h"
#include "agent/mhl/verify.h"

namespace lumora::mhl {
namespace {

using namespace lumora::mhl::testing;

// Waits up to 30 s for `done`; false when it never came.
template <typename Condition>
bool wait_for(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(HashJobThreads, ProgressIsReadAndTheJobCancelledFromAnotherThread) {
  TempDir card;
  std::vector<HashJobFile> files;
  for (int i = 0; i < 8; ++i) {
    write_text(card.path() + "/f" + std::to_string(i), std::string(1 << 20, static_cast<char>('a' + i)));
    HashJobFile f;
    f.path = "f" + std::to_string(i);
    f.size = 1 << 20;
    f.formats = {HashFormat::Xxh64, HashFormat::Md5};
    files.push_back(f);
  }
  HashJobProgress progress;
  // The job holds after each chunk until the watcher has seen progress, so
  // the cancel always lands mid-job however the threads are scheduled.
  std::atomic<bool> seen{false};
  progress.after_chunk = [&] {
    if (!wait_for([&] { return seen.load() || progress.cancel.load(); })) std::abort();
  };
  HashJobOptions options;
  options.buffer_bytes = 64 << 10;
  HashJobResult result;
  std::thread job([&] { result = run_hash_job(card.path(), files, &progress, options); });
  EXPECT_TRUE(wait_for([&] { return progress.bytes_done.load() > 0; })) << "the job read nothing";
  EXPECT_EQ(progress.bytes_total.load(), 8 << 20);
  EXPECT_EQ(progress.files_total.load(), 8);
  progress.cancel = true;
  seen = true;
  job.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_LT(progress.bytes_done.load(), 8 << 20);
  EXPECT_LT(result.files.size(), 8u);
}

}  // namespace
}  // namespace lumora::mhl
