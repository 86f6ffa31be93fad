/*
 * Keeps one record per drive and works out due times from it on demand, so no timer is held.
 * observe() marks a return and scan_started() clears it; due() and next_due() both rely on
 * due_at(), so they agree on which drives wait.
 */
#include "agent/catalog/remount_scan.h"

#include <algorithm>

namespace lumora {

void RemountScanPolicy::observe(const std::string& slug, bool mounted, TimePoint now) {
  auto [it, first] = drives_.try_emplace(slug);
  Drive& d = it->second;
  // Only the change from away to mounted counts; repeated mounted reports do not restart the
  // settle time.
  if (!first && mounted && !d.mounted) {
    d.returned = true;
    d.mounted_at = now;
  }
  d.mounted = mounted;
}

void RemountScanPolicy::scan_started(const std::string& slug, TimePoint now) {
  auto it = drives_.find(slug);
  if (it == drives_.end()) return;
  Drive& d = it->second;
  d.scanning = true;
  // Scans that cover no return leave rescan_started alone, so they open no window.
  if (d.returned && d.mounted && now >= d.mounted_at) {
    d.returned = false;
    d.rescan_started = now;
  }
}

void RemountScanPolicy::scan_finished(const std::string& slug) {
  auto it = drives_.find(slug);
  if (it != drives_.end()) it->second.scanning = false;
}

void RemountScanPolicy::forget(const std::string& slug) { drives_.erase(slug); }

std::optional<RemountScanPolicy::TimePoint> RemountScanPolicy::due_at(const Drive& d) const {
  if (!options_.enabled || !d.returned || !d.mounted || d.scanning) return std::nullopt;
  TimePoint at = d.mounted_at + options_.settle;
  // With the defaults, a rescan at 11 and a return at 49 give max(59, 71) = 71.
  if (d.rescan_started) at = std::max(at, *d.rescan_started + options_.window);
  return at;
}

std::vector<std::string> RemountScanPolicy::due(TimePoint now) const {
  std::vector<std::string> slugs;
  for (const auto& [slug, d] : drives_) {
    if (std::optional<TimePoint> at = due_at(d); at && *at <= now) slugs.push_back(slug);
  }
  return slugs;
}

std::optional<RemountScanPolicy::TimePoint> RemountScanPolicy::next_due() const {
  std::optional<TimePoint> earliest;
  for (const auto& [slug, d] : drives_) {
    if (std::optional<TimePoint> at = due_at(d); at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

}  // namespace lumora
