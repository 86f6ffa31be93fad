// AppDelegate: starting and stopping the agent through its control script,
// and the health poll that keeps the status line current.
#include "menubar/core/app_delegate.h"
#include "menubar/core/app_delegate_internal.h"
#include "menubar/core/health_payload.h"
#include "menubar/core/process_runner.h"

namespace lumora::menubar {

// Any trailing slashes on the resources path are dropped first, so "/A/Resources/" and
// "/A/Resources" both give "/A/Resources/runtime". The folder itself is not checked for existence.
// An empty result means the bundle has no resources folder, and callers must handle it.
std::optional<std::string> AppDelegate::runtimeDirectory() {
  std::optional<std::string> resources = platform_.resources_dir();
  if (!resources) return std::nullopt;
  std::string dir = *resources;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/runtime";
}

void AppDelegate::startAgentFromMenu() { startAgent(true); }

void AppDelegate::stopAgentFromMenu() { requestAgentStop(false); }

// Returns before the script has finished; the outcome arrives later on the main queue. Both early
// exits leave the in-flight flags as they were and open no page, because the runtime folder and
// the script are checked first.
void AppDelegate::startAgent(bool openStatusPage) {
  std::optional<std::string> runtime = runtimeDirectory();
  if (!runtime) {
    logger_.log("Could not resolve agentctl.sh inside app bundle.");
    updateStateMenu("Status: Missing runtime files", s_.lastKnownVersion, false);
    return;
  }
  const std::string script = *runtime + "/agentctl.sh";
  if (!platform_.is_executable_file(script)) {
    logger_.log("agentctl.sh exists but is not executable: " + script);
    updateStateMenu("Status: Missing runtime files", s_.lastKnownVersion, false);
    return;
  }
  if (openStatusPage) openStartupPage(false);
  s_.startInFlight = true;
  // Start and stop clear each other's flag, so the latest request decides which waiting title a
  // failed health answer shows.
  s_.stopInFlight = false;
  updateStateMenu("Status: Starting...", s_.lastKnownVersion, false);
  ProcessRunner::run(platform_, logger_, script, {"start"},
                     completionOnMain<ProcessResult>([this, openStatusPage](const ProcessResult& r) {
                       s_.startInFlight = false;
                       // This only sends the query. Its answer is queued for later, so a "Start
                       // failed" line set below stays visible until that answer replaces it.
                       refreshHealth();
                       if (r.exitCode != 0) {
                         logger_.log("Agent start command failed with exit code " + std::to_string(r.exitCode));
                         if (openStatusPage) {
                           openStartupPage(true);
                           openLogs();
                         }
                         updateStateMenu("Status: Start failed", s_.lastKnownVersion, false);
                       }
                     }));
}

void AppDelegate::requestAgentStop(bool terminateWhenFinished) {
  // The flag is only ever raised here: a menu stop that follows a quit passes false and must not
  // cancel the exit already asked for.
  s_.terminateAfterStop = s_.terminateAfterStop || terminateWhenFinished;
  std::optional<std::string> runtime = runtimeDirectory();
  if (!runtime) {
    logger_.log("Could not resolve agentctl.sh for stop request.");
    // No command will run, so no completion could end the termination. It has to be finished here
    // or the exit would wait forever.
    if (s_.terminateAfterStop) finishTerminationAfterStop(1);
    return;
  }
  s_.stopInFlight = true;
  s_.startInFlight = false;
  updateStateMenu(s_.terminateAfterStop ? "Status: Stopping and Scanning..." : "Status: Stopping...",
                  s_.lastKnownVersion, false);
  ProcessRunner::run(platform_, logger_, *runtime + "/agentctl.sh", {"stop"},
                     completionOnMain<ProcessResult>([this](const ProcessResult& r) {
                       s_.stopInFlight = false;
                       refreshHealth();
                       if (r.exitCode != 0) {
                         logger_.log("Agent stop command finished with exit code " + std::to_string(r.exitCode));
                       }
                       // The flag is read when the command returns, not captured when it was
                       // started. A quit that arrives during a menu stop is therefore completed by
                       // that same stop.
                       if (s_.terminateAfterStop) finishTerminationAfterStop(r.exitCode);
                     }));
}

// The response is evaluated where it arrives, and only the result moves to the main queue. Nothing
// outside that queued handler may touch `s_`.
void AppDelegate::queryHealth(std::function<void(bool, std::string)> completion) {
  HttpRequest request;
  request.method = "GET";
  request.url = config_.healthURL;
  request.timeout_seconds = kHealthTimeoutSeconds;
  request.ignore_local_cache = true;
  // The last known version belongs to the main thread: substitute it there.
  auto onMain = completionOnMain<HealthAnswer>([this, completion = std::move(completion)](const HealthAnswer& answer) {
    completion(answer.healthy, answer.version.empty() ? s_.lastKnownVersion : answer.version);
  });
  platform_.http_send(request, [onMain](HttpResponse response) { onMain(evaluate_health_response(response)); });
}

void AppDelegate::refreshHealthTimerFired() { refreshHealth(); }

void AppDelegate::refreshHealth() {
  queryHealth([this](bool healthy, std::string version) {
    // Tested when the answer arrives, not when the query was sent, so an answer to an older query
    // cannot overwrite the quit message either.
    if (terminationStopRunning()) {
      // The agent may answer until the stop command has ended; the line
      // keeps saying what the app is doing until then.
      updateStateMenu("Status: Stopping and Scanning...", version, false);
      return;
    }
    if (healthy) {
      // Must be read before `updateStateMenu` changes `agentIsRunning`. It limits the forced
      // volume sync to the step from not running to running; without it every healthy poll would
      // post the list again.
      bool wasRunning = s_.agentIsRunning;
      s_.startInFlight = false;
      s_.stopInFlight = false;
      updateStateMenu("Status: Running", version, true);
      if (!wasRunning) scheduleMountedVolumesSync("agent-running", true);
      return;
    }
    const char* title = s_.startInFlight  ? "Status: Starting..."
                        : s_.stopInFlight ? "Status: Stopping..."
                                          : "Status: Stopped";
    updateStateMenu(title, version, false);
  });
}

void AppDelegate::startAgentIfNeededOnLaunch() {
  logger_.log(std::string("Launch flow starting. launchedAtLogin=") + bool_text(s_.launchedAtLogin));
  if (terminationPending()) {
    logger_.log("Termination pending during launch. Not starting agent.");
    return;
  }
  // The reported version is ignored here and the last known one stays. A first answer of "9.9"
  // leaves the line at "--" until an ordinary refresh is answered.
  queryHealth([this](bool healthy, std::string) {
    if (terminationPending()) {
      // A quit that came while the check was out wins: starting now could
      // run the agent after the stop that the quit asked for.
      logger_.log("Termination pending during launch. Not starting agent.");
      return;
    }
    if (healthy) {
      updateStateMenu("Status: Running", s_.lastKnownVersion, true);
      logger_.log("Agent already healthy during launch.");
      return;
    }
    logger_.log("Agent not healthy during launch. Starting agent.");
    // The status page opens only if the user launched the app by hand and no welcome page was
    // shown, so at most one of the two pages appears.
    startAgent(!s_.launchedAtLogin && !s_.presentedWelcomeOnLaunch);
  });
}

}  // namespace lumora::menubar
