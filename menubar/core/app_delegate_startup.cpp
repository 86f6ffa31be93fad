// AppDelegate: run at startup, through the login-item service where the
// system has it and a launch agent plist otherwise.
#include "menubar/core/app_delegate.h"
#include "menubar/core/process_runner.h"

namespace lumora::menubar {

// launchd's name for the login session of a user, for example "gui/501" for user id 501.
std::string AppDelegate::launchdDomain() { return "gui/" + std::to_string(platform_.real_uid()); }

std::string AppDelegate::launchAgentPlistURL() {
  return platform_.home_dir() + "/Library/LaunchAgents/" + s_.launchAgentLabel + ".plist";
}

std::vector<std::string> AppDelegate::obsoleteNativeLaunchAgentPlistURLs() {
  std::vector<std::string> urls;
  for (const std::string& label : s_.obsoleteNativeLaunchAgentLabels) {
    urls.push_back(platform_.home_dir() + "/Library/LaunchAgents/" + label + ".plist");
  }
  return urls;
}

// Our own plist counts by its mere existence. A file under an obsolete label counts only if its
// text is valid UTF-8 and holds the login argument, because another program's job may use the same
// label.
bool AppDelegate::legacyRunAtStartupEnabled() {
  if (platform_.file_exists(launchAgentPlistURL())) return true;
  for (const std::string& path : obsoleteNativeLaunchAgentPlistURLs()) {
    std::optional<std::string> text = platform_.read_file(path);
    if (text && is_valid_utf8(*text) && text->find(kLaunchedAtLoginArgument) != std::string::npos) return true;
  }
  return false;
}

RunAtStartupState AppDelegate::resolveRunAtStartupState() {
  bool legacy = legacyRunAtStartupEnabled();
  std::optional<LoginItemStatus> status;
  if (platform_.login_item_service_available()) status = platform_.login_item_status();
  return resolve_run_at_startup_state(legacy, status);
}

// Starts from a copy of the current item so that only the check mark and the title change, while
// the action and the enabled flag survive.
void AppDelegate::refreshRunAtStartupState() {
  RunAtStartupState state = resolveRunAtStartupState();
  MenuItem changed = item(MenuKey::runAtStartup);
  changed.state = run_at_startup_check_state(state);
  changed.title = run_at_startup_title(state);
  setItem(MenuKey::runAtStartup, changed);
}

// Any state other than disabled leads to disabling, including a registration that still waits for
// approval. The state is resolved again afterwards, so the menu shows what took effect and not
// what was asked for.
void AppDelegate::toggleRunAtStartup() {
  if (resolveRunAtStartupState() == RunAtStartupState::disabled) {
    enableRunAtStartup();
  } else {
    disableRunAtStartup();
  }
  refreshRunAtStartupState();
}

void AppDelegate::enableRunAtStartup() {
  if (!platform_.login_item_service_available()) {
    installLegacyRunAtStartup();
    return;
  }
  std::optional<ServiceError> error = platform_.login_item_register();
  if (!error) {
    logger_.log("Enabled run-at-startup with SMAppService.");
    // Unloading the legacy job may end the job that started this process; a
    // termination meanwhile must not stop the agent.
    s_.stopAgentOnTerminate = false;
    removeLegacyRunAtStartup();
    s_.stopAgentOnTerminate = true;
    // Registration can succeed and still need the user's consent, so the status is asked for
    // separately.
    if (platform_.login_item_status() == LoginItemStatus::requiresApproval) {
      logger_.log("SMAppService registration requires approval. Opening Login Items settings.");
      platform_.open_login_items_settings();
    }
    return;
  }
  logger_.log("SMAppService registration failed: domain=" + error->domain + " code=" + std::to_string(error->code) +
              " message=" + error->message);
  // With this code the legacy item is removed and no fallback is installed, so the app is not set
  // to start in two ways.
  if (error->code == 12) {
    removeLegacyRunAtStartup();
    return;
  }
  if (error->code == 11 || platform_.login_item_status() == LoginItemStatus::requiresApproval) {
    logger_.log("User approval is required for login-item registration. Opening Login Items settings.");
    platform_.open_login_items_settings();
    return;
  }
  // Any other failure falls back to the launch agent plist, so run at startup still works without
  // the service.
  installLegacyRunAtStartup();
}

void AppDelegate::disableRunAtStartup() {
  if (platform_.login_item_service_available()) {
    std::optional<ServiceError> error = platform_.login_item_unregister();
    if (!error) {
      logger_.log("Disabled run-at-startup with SMAppService.");
    } else if (error->code != 6) {
      logger_.log("SMAppService unregister failed: domain=" + error->domain + " code=" + std::to_string(error->code) +
                  " message=" + error->message);
    }
  }
  // Runs whatever the service answered, since a legacy plist left in place would keep launching
  // the app at login.
  removeLegacyRunAtStartup();
}

void AppDelegate::installLegacyRunAtStartup() {
  std::optional<std::string> executable = platform_.executable_path();
  if (!executable) {
    logger_.log("Could not resolve app executable path for legacy run-at-startup.");
    return;
  }
  const std::string plist = launchAgentPlistURL();
  const std::string logs = logsDirectory();
  const std::string folder = plist.substr(0, plist.rfind('/'));
  std::string error;
  // The chain stops at the first failure, so `error` describes the step that failed and nothing is
  // loaded into launchd from an unwritten plist.
  bool ok = platform_.make_dirs(folder, &error) && platform_.make_dirs(logs, &error) &&
            platform_.write_file_atomic(plist, legacy_launch_agent_plist(s_.launchAgentLabel, *executable, logs),
                                        &error);
  if (!ok) {
    logger_.log("Failed writing legacy run-at-startup plist: " + error);
    // Only the title changes; the version and the running flag are passed back as they are because
    // the agent is not affected.
    updateStateMenu("Status: Could not save startup setting", s_.lastKnownVersion, s_.agentIsRunning);
    return;
  }
  removeObsoleteNativeLaunchAgentsIfPresent();
  bootstrapLegacyLaunchAgent(plist, s_.launchAgentLabel);
  logger_.log("Enabled legacy run-at-startup plist at " + plist);
}

void AppDelegate::removeLegacyRunAtStartup() {
  const std::string plist = launchAgentPlistURL();
  // Unloading comes before deletion: `bootoutLegacyLaunchAgent` does nothing once the file is
  // gone, and the job would stay loaded.
  bootoutLegacyLaunchAgent(plist);
  platform_.remove_file(plist);
  logger_.log("Removed legacy run-at-startup plist at " + plist);
  removeObsoleteNativeLaunchAgentsIfPresent();
}

void AppDelegate::removeObsoleteNativeLaunchAgentsIfPresent() {
  for (const std::string& path : obsoleteNativeLaunchAgentPlistURLs()) {
    std::optional<std::string> text = platform_.read_file(path);
    if (!text || !is_valid_utf8(*text)) continue;
    if (text->find(kLaunchedAtLoginArgument) == std::string::npos) continue;
    bootoutLegacyLaunchAgent(path);
    platform_.remove_file(path);
    logger_.log("Removed obsolete beta run-at-startup plist at " + path);
  }
}

void AppDelegate::bootoutLegacyLaunchAgent(const std::string& plist) {
  if (!platform_.file_exists(plist)) return;
  ProcessRunner::runSync(platform_, logger_, config_.launchctlPath, {"bootout", launchdDomain(), plist});
}

// An already loaded job cannot be bootstrapped again, so it is booted out first; the result is
// ignored because usually nothing is loaded. The kickstart is sent even after a failed bootstrap,
// and its -k ends a running instance before starting a new one.
void AppDelegate::bootstrapLegacyLaunchAgent(const std::string& plist, const std::string& label) {
  const std::string domain = launchdDomain();
  ProcessRunner::runSync(platform_, logger_, config_.launchctlPath, {"bootout", domain, plist});
  ProcessResult r = ProcessRunner::runSync(platform_, logger_, config_.launchctlPath, {"bootstrap", domain, plist});
  if (r.exitCode != 0) logger_.log("Legacy bootstrap failed for " + plist);
  ProcessRunner::runSync(platform_, logger_, config_.launchctlPath, {"kickstart", "-k", domain + "/" + label});
}

}  // namespace lumora::menubar
