// What a running walk has seen so far, and the request to stop it.
//
// The walker adds each folder's counts once the folder has been read and
// looks at `stop` before it opens the next one; other threads read the
// counts at any time. All members are relaxed atomics: a reader gets each
// count as it stood a moment ago, which is all a progress display needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace lumora {

struct WalkProgress {
  std::atomic<int64_t> folders{1};  // the root included, as BuildResult counts
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> bytes{0};    // sizes of the files seen
  std::atomic<bool> stop{false};
  // Runs on the walking thread after each folder's counts were added; tests
  // hold a walk here. Set before the walk starts.
  std::function<void()> after_folder;

  bool stop_requested() const { return stop.load(std::memory_order_relaxed); }
  void add_folder(int64_t subfolders, int64_t files_found, int64_t bytes_found) {
    folders.fetch_add(subfolders, std::memory_order_relaxed);
    files.fetch_add(files_found, std::memory_order_relaxed);
    bytes.fetch_add(bytes_found, std::memory_order_relaxed);
  }
};

// Thrown by build_tree() when the walk was asked to stop.
class WalkStopped : public std::runtime_error {
 public:
  WalkStopped() : std::runtime_error("The walk was stopped.") {}
};

}  // namespace lumora
