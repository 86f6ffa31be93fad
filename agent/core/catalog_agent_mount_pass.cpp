// CatalogAgent: the drive update queue, which the mount-status pass
// (mount_pass.h) sends through.
#include <algorithm>
#include <set>

#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/drive_upsert_queue.h"
#include "agent/base/log.h"
#include "agent/core/mount_status.h"
#include "agent/core/poll_scheduler.h"
#include "agent/base/json.h"
#include "agent/base/time.h"

namespace lumora {

// ---- Drive update queue ----

DriveUpsertQueue& CatalogAgent::upsert_queue() {
  // Built on first use. call_once gives threads that arrive together the same queue, and the
  // settings are read just this once, so later changes to them do not reach it.
  std::call_once(upsert_queue_once_, [this] {
    DriveUpsertQueueConfig config;
    config.min_interval_seconds = settings_.DRIVE_UPSERT_MIN_INTERVAL_SECONDS;
    config.priority_min_interval_seconds = settings_.DRIVE_UPSERT_PRIORITY_MIN_INTERVAL_SECONDS;
    config.stagger_min_seconds = settings_.DRIVE_UPSERT_STAGGER_MIN_SECONDS;
    config.stagger_max_seconds = settings_.DRIVE_UPSERT_STAGGER_MAX_SECONDS;
    // The queue's pauses wait on the stop event, so stopping the agent cuts them short.
    upsert_queue_ = std::make_shared<DriveUpsertQueue>(
        config, [this] { return env_.monotonic(); }, default_uniform_random(),
        [this](double seconds) { return _stop_event.wait(seconds); });
  });
  return *upsert_queue_;
}

// Goes through upsert_queue(), so it builds an empty queue if none exists yet.
void CatalogAgent::reset_drive_upsert_queue() { upsert_queue().clear(); }

}  // namespace lumora
