// When a registered drive whose volume comes back is rescanned.
//
// RemountScanPolicy is told what the mount-status passes see (observe()),
// and when scans of a drive start and end; due() says which drives to
// rescan now. The rules:
//
// - Only a return counts: the first state seen for a drive is taken as it
//   is (a volume mounted when the agent starts is not "back").
// - A drive is due once its volume has been mounted, unchanged, for
//   `settle` since it came back: a volume that comes and goes keeps moving
//   its time on.
// - At most one rescan per drive starts within `window` (a volume flapping
//   five times in a minute gives at most one scan in that minute; the next
//   one, when it is still needed, waits for the window's end).
// - Never beside a running scan of the drive. A scan of any kind that
//   starts after the volume came back covers the return, so no rescan
//   follows it.
//
// Plain logic: time comes in as arguments (a monotonic clock's readings).
// Not thread-safe; its owner calls it from one thread or under its own
// lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

class RemountScanPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Options {
    bool enabled = true;
    std::chrono::seconds settle{10};
    std::chrono::seconds window{60};
  };

  explicit RemountScanPolicy(Options options) : options_(options) {}

  // The volume of `slug` is (or is not) mounted, as a pass saw it at `now`.
  void observe(const std::string& slug, bool mounted, TimePoint now);
  // A scan of `slug` (of any kind) started or ended.
  void scan_started(const std::string& slug, TimePoint now);
  void scan_finished(const std::string& slug);
  // The drive is no longer registered.
  void forget(const std::string& slug);

  // The drives to rescan now, by slug; each stays due until its scan
  // starts (scan_started()).
  std::vector<std::string> due(TimePoint now) const;
  // The earliest time a drive is due (in the past when one is due now);
  // nullopt when none waits but behind a running scan or an away volume.
  std::optional<TimePoint> next_due() const;

 private:
  struct Drive {
    bool mounted = false;
    bool returned = false;            // came back and not yet covered by a scan
    TimePoint mounted_at{};           // the last return
    bool scanning = false;
    std::optional<TimePoint> rescan_started;  // the last rescan this policy asked for
  };
  std::optional<TimePoint> due_at(const Drive& d) const;

  Options options_;
  std::map<std::string, Drive> drives_;
};

}  // namespace lumora
