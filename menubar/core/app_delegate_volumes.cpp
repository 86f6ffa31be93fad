// AppDelegate: posting the list of mounted volumes to the agent when volumes
// come and go, debounced, with at most one post in flight.
#include <memory>

#include "menubar/core/app_delegate.h"

namespace lumora::menubar {

namespace {

constexpr double kVolumeSyncDebounceSeconds = 1.0;
constexpr double kVolumeSyncTimeoutSeconds = 3.0;

constexpr VolumeNotification kVolumeNotifications[] = {
    VolumeNotification::didMount, VolumeNotification::didUnmount, VolumeNotification::didRenameVolume};

}  // namespace

// Calling this again does not register observers twice, because the old tokens are removed first.
// The forced launch sync posts even if the list matches the last accepted signature.
void AppDelegate::configureMountedVolumeMonitoring() {
  removeMountedVolumeMonitoring();
  for (VolumeNotification notification : kVolumeNotifications) {
    std::string reason = platform_.notification_name(notification);
    s_.mountedVolumeObserverTokens.push_back(
        platform_.add_observer(notification, whileAlive([this, reason] { scheduleMountedVolumesSync(reason, false); })));
  }
  scheduleMountedVolumesSync("app-launch", true);
}

void AppDelegate::removeMountedVolumeMonitoring() {
  // The queued closure holds its own reference to the work item, so resetting the pointer alone
  // would not stop it. The flag makes it return early.
  if (debounceWorkItem_) debounceWorkItem_->cancelled = true;
  debounceWorkItem_.reset();
  s_.mountedVolumeSyncDebounceWaiting = false;
  for (int token : s_.mountedVolumeObserverTokens) platform_.remove_observer(token);
  s_.mountedVolumeObserverTokens.clear();
}

// Each call replaces the waiting one, so a burst collapses into a single sync carrying the last
// reason. Events at 0, 0.4 and 0.9 s lead to one run at about 1.9 s. A forced call skips the delay
// but is still queued on the main thread.
void AppDelegate::scheduleMountedVolumesSync(const std::string& reason, bool force) {
  if (debounceWorkItem_) debounceWorkItem_->cancelled = true;
  auto item = std::make_shared<WorkItem>();
  debounceWorkItem_ = item;
  s_.mountedVolumeSyncDebounceWaiting = true;
  Task run = whileAlive([this, item, reason, force] {
    if (item->cancelled) return;
    if (debounceWorkItem_ == item) {
      debounceWorkItem_.reset();
      s_.mountedVolumeSyncDebounceWaiting = false;
    }
    syncMountedVolumesCache(reason, force);
  });
  if (force) {
    platform_.main_async(std::move(run));
  } else {
    platform_.main_after(kVolumeSyncDebounceSeconds, std::move(run));
  }
}

std::vector<VolumeEntry> AppDelegate::currentMountedVolumesPayload() {
  return build_volume_list(platform_.list_directory(config_.volumesFolder));
}

void AppDelegate::syncMountedVolumesCache(const std::string& reason, bool force) {
  std::vector<VolumeEntry> list = currentMountedVolumesPayload();
  std::string signature = volume_list_signature(list);
  // The newer list is dropped here, not queued. The answer handler reads the volumes afresh, so
  // several events during one post cost a single follow-up.
  if (s_.mountedVolumeSyncInFlight) {
    s_.mountedVolumeSyncPending = true;
    return;
  }
  if (!force && signature == s_.lastMountedVolumeSyncSignature) return;
  std::optional<std::string> body = volume_sync_body(list, reason);
  if (!body) {
    logger_.log("Mounted volume sync payload encoding failed.");
    return;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = config_.mountedVolumeSyncURL;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(*body);
  request.timeout_seconds = kVolumeSyncTimeoutSeconds;
  request.ignore_local_cache = true;
  s_.mountedVolumeSyncInFlight = true;
  // The signature travels with the request, so what gets recorded is the list that was sent, even
  // if volumes change before the answer.
  platform_.http_send(request, completionOnMain<HttpResponse>([this, signature](const HttpResponse& response) {
                        handleMountedVolumeSyncAnswer(response, signature);
                      }));
}

void AppDelegate::handleMountedVolumeSyncAnswer(const HttpResponse& response, const std::string& signature) {
  s_.mountedVolumeSyncInFlight = false;
  if (response.transport_error) {
    logger_.log("Mounted volume sync request failed: " + response.error_description);
  } else if (response.has_response && response.is_http) {
    if (response.status < 200 || response.status > 299) {
      logger_.log("Mounted volume sync request failed with status " + std::to_string(response.status) + ".");
    } else {
      // Recorded only on a 2xx status. After a failure the old signature stays, so the next
      // unforced event with this same list is not skipped as a duplicate.
      s_.lastMountedVolumeSyncSignature = signature;
    }
  } else {
    logger_.log("Mounted volume sync request received no HTTP response.");
  }
  if (s_.mountedVolumeSyncPending) {
    // Cleared before the new post. Left set, it would make every answer start another forced post
    // without end.
    s_.mountedVolumeSyncPending = false;
    syncMountedVolumesCache("coalesced", true);
  }
}

}  // namespace lumora::menubar
