// CatalogAgent: the rescan of a registered drive whose volume came back, so
// its change record is there by the time the crew looks (remount_scan.h has
// the rules: settled, debounced, never beside a running scan of it).
#include <chrono>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/core/catalog_agent.h"

namespace lumora {

RemountScanPolicy::TimePoint CatalogAgent::remount_now() {
  return RemountScanPolicy::TimePoint(std::chrono::duration_cast<RemountScanPolicy::Clock::duration>(
      std::chrono::duration<double>(env_.monotonic())));
}

int CatalogAgent::rescan_returned_drives() {
  if (!settings_.REMOUNT_SCAN) return 0;
  std::vector<std::pair<std::string, std::string>> drives;  // slug, volume path
  {
    RecursiveMutexLock g(registry_._lock);
    for (const auto& [slug, record] : registry_._drives.items()) drives.emplace_back(slug, text_field(record, "volumePath"));
  }
  std::vector<std::string> due;
  {
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& [slug, path] : drives) seen.emplace_back(slug, registry_._drive_path_is_mounted(path));
    MutexLock g(remount_mu_);
    const auto now = remount_now();
    for (const auto& [slug, mounted] : seen) remount_.observe(slug, mounted, now);
    due = remount_.due(now);
  }
  int started = 0;
  for (const std::string& slug : due) {
    if (stopping()) break;
    log_info(strfmt("The volume of %s is back; scanning it.", slug.c_str()));
    ++started;
    try {
      scan_drive(slug, true);
    } catch (const AgentError& e) {
      if (e.kind() == AgentErrorKind::Cancelled) log_info(e.what());
      else log_error_details(strfmt("Scan of the returned drive %s failed", slug.c_str()), e);
    } catch (const std::exception& e) {
      log_error_details(strfmt("Scan of the returned drive %s failed", slug.c_str()), e);
    }
    // A scan that did not start (the drive went away again) still counts
    // for the policy's window: one attempt per return.
    MutexLock g(remount_mu_);
    remount_.scan_started(slug, remount_now());
    remount_.scan_finished(slug);
  }
  return started;
}

std::optional<double> CatalogAgent::next_remount_scan_at() {
  MutexLock g(remount_mu_);
  const auto next = remount_.next_due();
  if (!next) return std::nullopt;
  return std::chrono::duration<double>(next->time_since_epoch()).count();
}

}  // namespace lumora
