// What a running walk has seen so far, and the request to stop it.
//
// The walker's threads add each folder's counts once the folder has been
// read and look at `stop` before they open the next one; other threads read the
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
  // Runs after each folder's counts were added, on whichever of the
  // walker's threads read that folder, so several calls may run at once:
  // it must be safe to call concurrently (tests hold a walk here). Set
  // before the walk starts.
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
