#include "agent/base/ordered_work.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/base/platform/thread_name.h"

namespace lumora {
namespace {

enum class Item : unsigned char { Waiting, Running, Done, Failed, Skipped };

// What the workers and the calling thread share.
struct Board {
  std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu:
  size_t next = 0;  // the first item no worker has taken
  size_t awaited = 0;  // the item the calling thread waits for; SIZE_MAX: all
  size_t unfinished = 0;  // items not yet Done, Failed or Skipped
  bool stop = false;  // no worker takes another item
  std::vector<Item> items;
  std::vector<std::exception_ptr> errors;  // of the Failed items

  // Takes the next item, or nothing once stopped or all are taken.
  bool take(size_t* index) {
    std::lock_guard<std::mutex> hold(mu);
    if (stop || next >= items.size()) return false;
    *index = next++;
    items[*index] = Item::Running;
    return true;
  }
  // Only the calling thread waits, and only for one item: it is woken for
  // that item or a stop, not for every item that ends before it.
  void finish(size_t index, Item state, std::exception_ptr error = nullptr) {
    bool wake;
    {
      std::lock_guard<std::mutex> hold(mu);
      items[index] = state;
      errors[index] = std::move(error);
      if (state != Item::Done) stop = true;
      --unfinished;
      wake = index == awaited || stop || (awaited == SIZE_MAX && unfinished == 0);
    }
    if (wake) changed.notify_one();
  }
  void halt() {
    {
      std::lock_guard<std::mutex> hold(mu);
      stop = true;
    }
    changed.notify_one();
  }
  // Waits until item `index` is settled: Done, Failed, or not to be worked
  // on (Skipped, or Waiting after a stop).
  Item settled(size_t index) {
    std::unique_lock<std::mutex> hold(mu);
    awaited = index;
    changed.wait(hold, [&] {
      const Item s = items[index];
      return s == Item::Done || s == Item::Failed || s == Item::Skipped ||
             (s == Item::Waiting && stop);
    });
    return items[index];
  }
  // Waits until every item has ended or a stop has come and no item runs.
  void all_settled() {
    std::unique_lock<std::mutex> hold(mu);
    awaited = SIZE_MAX;
    changed.wait(hold, [&] {
      return unfinished == 0 || (stop && std::none_of(items.begin(), items.end(),
                                                      [](Item s) { return s == Item::Running; }));
    });
  }
};

void worker(Board& board, const std::function<void(size_t)>& work,
            const std::function<bool()>& go_on) {
  name_this_thread("ordered-work");
  size_t i = 0;
  while (board.take(&i)) {
    if (go_on && !go_on()) {
      board.finish(i, Item::Skipped);
      return;
    }
    try {
      work(i);
    } catch (...) {
      board.finish(i, Item::Failed, std::current_exception());
      return;
    }
    board.finish(i, Item::Done);
  }
}

// Stops the workers and joins them however the calling thread leaves.
struct Crew {
  Board& board;
  std::vector<std::thread> threads;
  ~Crew() {
    board.halt();
    for (std::thread& t : threads) t.join();
  }
};

void run_inline(size_t count, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& after, const std::function<bool()>& go_on) {
  for (size_t i = 0; i < count; ++i) {
    if (go_on && !go_on()) return;
    work(i);
    if (after) after(i);
  }
}

}  // namespace

void run_ordered(size_t count, size_t width, const std::function<void(size_t)>& work,
                 const std::function<void(size_t)>& after, const std::function<bool()>& go_on) {
  if (count < 2 || width < 2) return run_inline(count, work, after, go_on);
  Board board;
  board.items.assign(count, Item::Waiting);
  board.errors.resize(count);
  board.unfinished = count;
  Crew crew{board, {}};
  const size_t threads = std::min(width, count);
  for (size_t t = 0; t < threads; ++t) {
    try {
      crew.threads.emplace_back(worker, std::ref(board), std::cref(work), std::cref(go_on));
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones started do the work
    }
  }
  if (crew.threads.empty()) return run_inline(count, work, after, go_on);
  if (!after) board.all_settled();
  for (size_t i = 0; i < count; ++i) {
    const Item state = board.settled(i);
    if (state == Item::Failed) {
      std::exception_ptr error;
      {
        std::lock_guard<std::mutex> hold(board.mu);
        error = board.errors[i];
      }
      std::rethrow_exception(error);
    }
    if (state != Item::Done) return;
    if (after) after(i);
  }
}

}  // namespace lumora
