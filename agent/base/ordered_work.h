// Independent slow steps (network round trips) run a few at a time, with
// what follows each of them kept in the order of the items.
#pragma once

#include <cstddef>
#include <functional>

namespace lumora {

// Runs work(i) for every i in [0, count) on up to `width` threads of its
// own, and after(i) on the calling thread in index order: after(i) runs once
// work(i) has returned and after(i - 1) has run, while later items are still
// being worked on. work(i) hands its result over in storage of the caller's
// (a slot per index, written only by work(i) and read only by after(i));
// everything work(i) wrote is visible to after(i). `after` may be empty:
// the calling thread then only waits for the work to end.
//
// go_on (when given) is asked, on a worker thread, before each item starts;
// once it says false no further item starts, and after() runs for the items
// before the first one that did not. An exception from work(i) is rethrown
// on the calling thread in place of after(i); an exception from after(i)
// leaves at once. Either way no further item starts, and the workers are
// joined before run_ordered returns or throws.
//
// With count or width below 2 everything runs on the calling thread:
// work(0), after(0), work(1), after(1), ...
void run_ordered(size_t count, size_t width, const std::function<void(size_t)>& work,
                 const std::function<void(size_t)>& after,
                 const std::function<bool()>& go_on = {});

}  // namespace lumora
