#include "menubar/core/app_delegate.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "menubar/core/health_payload.h"
#include "menubar/core/process_runner.h"

namespace lumora::menubar {

namespace {

const char* bool_text(bool v) { return v ? "true" : "false"; }

bool looks_like_url(const std::string& url) {
  static const std::regex re(R"(^(https?)://[A-Za-z0-9.-]+(:[0-9]+)?(/[^\s]*)?$)");
  return std::regex_match(url, re);
}

constexpr double kRefreshIntervalSeconds = 5.0;
constexpr double kLaunchHealthCheckDelaySeconds = 0.4;
constexpr double kVolumeSyncDebounceSeconds = 1.0;
constexpr double kVolumeSyncTimeoutSeconds = 3.0;

struct MenuEntry {
  MenuKey key;
  MenuItem item;
};

MenuEntry info(MenuKey key, const char* title) { return {key, MenuItem{false, title, "", false, CheckState::off}}; }
MenuEntry action(MenuKey key, const char* title, const char* selector) {
  return {key, MenuItem{false, title, selector, true, CheckState::off}};
}
const MenuEntry kSeparator{MenuKey::separator, MenuItem{true, "", "", false, CheckState::off}};

// The status menu in display order.
const MenuEntry kMenuLayout[] = {
    info(MenuKey::state, "Status: Launching..."),
    info(MenuKey::version, "Version: --"),
    kSeparator,
    action(MenuKey::start, "Start Agent", "startAgentFromMenu"),
    action(MenuKey::stop, "Stop Agent", "stopAgentFromMenu"),
    kSeparator,
    action(MenuKey::openCloudAdmin, "Open Cloud Admin", "openCloudAdmin"),
    action(MenuKey::checkForUpdates, "Check for Updates", "openAgentUpdatePage"),
    action(MenuKey::openLocalAdmin, "Open Local Admin", "openLocalAdmin"),
    action(MenuKey::openGettingStarted, "Open Getting Started", "openGettingStarted"),
    action(MenuKey::openStartupPage, "Open Startup Status", "openStartupStatus"),
    action(MenuKey::openLogs, "Open Logs", "openLogs"),
    kSeparator,
    action(MenuKey::runAtStartup, "Run at Startup", "toggleRunAtStartup"),
    kSeparator,
    action(MenuKey::quit, "Quit", "quitApp"),
};

constexpr VolumeNotification kVolumeNotifications[] = {
    VolumeNotification::didMount, VolumeNotification::didUnmount, VolumeNotification::didRenameVolume};

}  // namespace

int menu_index(MenuKey key) {
  for (size_t i = 0; i < std::size(kMenuLayout); ++i) {
    if (kMenuLayout[i].key == key && key != MenuKey::separator) return static_cast<int>(i);
  }
  std::fprintf(stderr, "No menu item for key %d\n", static_cast<int>(key));
  std::abort();
}

AppConfig AppConfig::forWebHost(const std::string& web_host) {
  AppConfig c;
  c.cloudAdminURL = "https://" + web_host + "/admin.html";
  c.agentUpdateURL = "https://" + web_host + "/downloads/";
  return c;
}

AppDelegate::AppDelegate(Platform& platform, AppLogger& logger, AppConfig config)
    : platform_(platform), logger_(logger), config_(std::move(config)) {
  for (const std::string* url : {&config_.cloudAdminURL, &config_.agentUpdateURL, &config_.localAdminURL,
                                 &config_.healthURL, &config_.mountedVolumeSyncURL}) {
    if (!looks_like_url(*url)) {
      std::fprintf(stderr, "Invalid URL literal: %s\n", url->c_str());
      std::abort();
    }
  }
  for (const MenuEntry& entry : kMenuLayout) s_.menu.push_back(entry.item);
}

AppDelegate::~AppDelegate() {
  if (refreshTimer_) platform_.stop_timer(*refreshTimer_);
}

void AppDelegate::onMain(Task task) {
  std::weak_ptr<int> alive = alive_;
  platform_.main_async([alive, task = std::move(task)] {
    if (alive.expired()) return;
    task();
  });
}

// ---------------------------------------------------------------- lifecycle

void AppDelegate::applicationDidFinishLaunching() {
  logger_.log("Application did finish launching.");
  for (const std::string& arg : platform_.process_arguments()) {
    if (arg == kLaunchedAtLoginArgument) s_.launchedAtLogin = true;
  }
  if (std::optional<std::string> id = platform_.bundle_identifier(); id && !id->empty()) {
    if (platform_.running_instances(*id) > 1) {
      logger_.log("Duplicate app instance detected. Terminating new instance.");
      s_.stopAgentOnTerminate = false;
      platform_.request_termination();
      return;
    }
  }
  platform_.set_accessory_activation_policy();
  logger_.log("Configuring status menu.");
  buildMenu();
  updateMenuAvailability();
  configureStatusButton(false);
  configureMountedVolumeMonitoring();
  if (!s_.launchedAtLogin) {
    std::optional<std::string> presented = platform_.default_string(s_.welcomePresentationDefaultsKey);
    if (!presented || *presented != currentBundleVersion()) {
      s_.presentedWelcomeOnLaunch = openGettingStartedPage(true);
    }
  }
  refreshRunAtStartupState();
  refreshHealth();
  std::weak_ptr<int> alive = alive_;
  platform_.main_after(kLaunchHealthCheckDelaySeconds, [this, alive] {
    if (!alive.expired()) startAgentIfNeededOnLaunch();
  });
  std::weak_ptr<int> timerAlive = alive_;
  refreshTimer_ = platform_.start_repeating_timer(kRefreshIntervalSeconds, [this, timerAlive] {
    if (!timerAlive.expired()) refreshHealthTimerFired();
  });
  s_.refreshTimerActive = true;
}

void AppDelegate::buildMenu() {
  // Automatic enabling is off; the two information lines stay disabled.
  s_.menu[static_cast<size_t>(menu_index(MenuKey::state))].enabled = false;
  s_.menu[static_cast<size_t>(menu_index(MenuKey::version))].enabled = false;
  platform_.attach_menu(s_.menu);
  s_.menuAttached = true;
}

const MenuItem& AppDelegate::item(MenuKey key) const { return s_.menu[static_cast<size_t>(menu_index(key))]; }

void AppDelegate::setItem(MenuKey key, const MenuItem& item) {
  const int index = menu_index(key);
  s_.menu[static_cast<size_t>(index)] = item;
  if (s_.menuAttached) platform_.update_menu_item(index, item);
}

void AppDelegate::setItemEnabled(MenuKey key, bool enabled) {
  MenuItem changed = item(key);
  if (changed.enabled == enabled) return;
  changed.enabled = enabled;
  setItem(key, changed);
}

TerminateReply AppDelegate::applicationShouldTerminate() {
  if (!s_.stopAgentOnTerminate) {
    logger_.log("Termination requested with stop bypass enabled.");
    return TerminateReply::now;
  }
  if (s_.terminationReplyPending) return TerminateReply::later;  // a second quit is absorbed
  logger_.log("Application termination requested. Stopping agent before exit.");
  s_.terminationReplyPending = true;
  s_.terminateAfterStop = true;
  if (s_.stopInFlight) {
    // The stop started from the menu finishes the termination.
    updateStateMenu("Status: Stopping and Scanning...", s_.lastKnownVersion, false);
  } else {
    requestAgentStop(true);
  }
  return TerminateReply::later;
}

void AppDelegate::applicationWillTerminate() {
  logger_.log("Application will terminate.");
  if (refreshTimer_) platform_.stop_timer(*refreshTimer_);
  refreshTimer_.reset();
  s_.refreshTimerActive = false;
  removeMountedVolumeMonitoring();
}

void AppDelegate::finishTerminationAfterStop(int exitCode) {
  logger_.log("Termination stop finished with exit code " + std::to_string(exitCode) + ".");
  s_.terminateAfterStop = false;
  if (s_.terminationReplyPending) {
    s_.terminationReplyPending = false;
    platform_.reply_to_termination(true);
  } else {
    platform_.request_termination();
  }
}

void AppDelegate::quitApp() {
  logger_.log("Quit requested from menu.");
  s_.stopAgentOnTerminate = true;
  platform_.request_termination();
}

bool AppDelegate::performAction(const std::string& selector) {
  static const std::pair<const char*, void (AppDelegate::*)()> kActions[] = {
      {"startAgentFromMenu", &AppDelegate::startAgentFromMenu},
      {"stopAgentFromMenu", &AppDelegate::stopAgentFromMenu},
      {"openCloudAdmin", &AppDelegate::openCloudAdmin},
      {"openAgentUpdatePage", &AppDelegate::openAgentUpdatePage},
      {"openLocalAdmin", &AppDelegate::openLocalAdmin},
      {"openGettingStarted", &AppDelegate::openGettingStarted},
      {"openStartupStatus", &AppDelegate::openStartupStatus},
      {"openLogs", &AppDelegate::openLogs},
      {"toggleRunAtStartup", &AppDelegate::toggleRunAtStartup},
      {"quitApp", &AppDelegate::quitApp},
      {"refreshHealthTimerFired", &AppDelegate::refreshHealthTimerFired},
  };
  for (const auto& [name, method] : kActions) {
    if (selector == name) {
      (this->*method)();
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- status menu

void AppDelegate::updateStateMenu(const std::string& title, const std::string& version, bool running) {
  s_.agentIsRunning = running;
  s_.lastKnownVersion = version.empty() ? "--" : version;
  MenuItem state = item(MenuKey::state);
  state.title = title;
  setItem(MenuKey::state, state);
  MenuItem ver = item(MenuKey::version);
  ver.title = "Version: " + s_.lastKnownVersion;
  setItem(MenuKey::version, ver);
  configureStatusButton(running);
  updateMenuAvailability();
  if (title != s_.lastStateTitle) {
    s_.lastStateTitle = title;
    logger_.log("State updated: " + title + " version=" + s_.lastKnownVersion + " running=" + bool_text(running));
  }
}

void AppDelegate::updateMenuAvailability() {
  setItemEnabled(MenuKey::start, !s_.startInFlight && !s_.agentIsRunning);
  setItemEnabled(MenuKey::stop, !s_.stopInFlight && s_.agentIsRunning);
  setItemEnabled(MenuKey::openLocalAdmin, true);
  setItemEnabled(MenuKey::openCloudAdmin, true);
  setItemEnabled(MenuKey::checkForUpdates, true);
  bool pages = runtimeDirectory().has_value();
  setItemEnabled(MenuKey::openGettingStarted, pages);
  setItemEnabled(MenuKey::openStartupPage, pages);
  setItemEnabled(MenuKey::openLogs, true);
  setItemEnabled(MenuKey::runAtStartup, true);
}

void AppDelegate::configureStatusButton(bool running) {
  if (!platform_.configure_status_button(running, running ? "Lumora Agent is running" : "Lumora Agent is offline")) {
    logger_.log("Status item button was unavailable.");
  }
}

// ---------------------------------------------------------------- agent control

std::optional<std::string> AppDelegate::runtimeDirectory() {
  std::optional<std::string> resources = platform_.resources_dir();
  if (!resources) return std::nullopt;
  std::string dir = *resources;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/runtime";
}

void AppDelegate::startAgentFromMenu() { startAgent(true); }

void AppDelegate::stopAgentFromMenu() { requestAgentStop(false); }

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
  s_.stopInFlight = false;
  updateStateMenu("Status: Starting...", s_.lastKnownVersion, false);
  std::weak_ptr<int> alive = alive_;
  Platform* platform = &platform_;
  ProcessRunner::run(platform_, logger_, script, {"start"}, [this, alive, platform, openStatusPage](ProcessResult r) {
    platform->main_async([this, alive, openStatusPage, code = r.exitCode] {
      if (alive.expired()) return;
      s_.startInFlight = false;
      refreshHealth();
      if (code != 0) {
        logger_.log("Agent start command failed with exit code " + std::to_string(code));
        if (openStatusPage) {
          openStartupPage(true);
          openLogs();
        }
        updateStateMenu("Status: Start failed", s_.lastKnownVersion, false);
      }
    });
  });
}

void AppDelegate::requestAgentStop(bool terminateWhenFinished) {
  s_.terminateAfterStop = s_.terminateAfterStop || terminateWhenFinished;
  std::optional<std::string> runtime = runtimeDirectory();
  if (!runtime) {
    logger_.log("Could not resolve agentctl.sh for stop request.");
    if (s_.terminateAfterStop) finishTerminationAfterStop(1);
    return;
  }
  s_.stopInFlight = true;
  s_.startInFlight = false;
  updateStateMenu(s_.terminateAfterStop ? "Status: Stopping and Scanning..." : "Status: Stopping...",
                  s_.lastKnownVersion, false);
  std::weak_ptr<int> alive = alive_;
  Platform* platform = &platform_;
  ProcessRunner::run(platform_, logger_, *runtime + "/agentctl.sh", {"stop"}, [this, alive, platform](ProcessResult r) {
    platform->main_async([this, alive, code = r.exitCode] {
      if (alive.expired()) return;
      s_.stopInFlight = false;
      refreshHealth();
      if (code != 0) logger_.log("Agent stop command finished with exit code " + std::to_string(code));
      if (s_.terminateAfterStop) finishTerminationAfterStop(code);
    });
  });
}

void AppDelegate::queryHealth(std::function<void(bool, std::string)> completion) {
  HttpRequest request;
  request.method = "GET";
  request.url = config_.healthURL;
  request.timeout_seconds = kHealthTimeoutSeconds;
  request.ignore_local_cache = true;
  std::weak_ptr<int> alive = alive_;
  Platform* platform = &platform_;
  platform_.http_send(request, [this, alive, platform, completion = std::move(completion)](HttpResponse response) {
    HealthAnswer answer = evaluate_health_response(response);
    // The last known version belongs to the main thread: substitute it there.
    platform->main_async([this, alive, completion, answer] {
      if (alive.expired()) return;
      s_.scansRunning = answer.scans_running;
      completion(answer.healthy, answer.version.empty() ? s_.lastKnownVersion : answer.version);
    });
  });
}

void AppDelegate::refreshHealthTimerFired() { refreshHealth(); }

void AppDelegate::refreshHealth() {
  queryHealth([this](bool healthy, std::string version) {
    if (terminationStopRunning()) {
      // The agent may answer until the stop command has ended; the line
      // keeps saying what the app is doing until then.
      updateStateMenu("Status: Stopping and Scanning...", version, false);
      return;
    }
    if (healthy) {
      bool wasRunning = s_.agentIsRunning;
      s_.startInFlight = false;
      s_.stopInFlight = false;
      updateStateMenu(running_status_title(s_.scansRunning), version, true);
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
  queryHealth([this](bool healthy, std::string) {
    if (terminationPending()) {
      // A quit that came while the check was out wins: starting now could
      // run the agent after the stop that the quit asked for.
      logger_.log("Termination pending during launch. Not starting agent.");
      return;
    }
    if (healthy) {
      updateStateMenu(running_status_title(s_.scansRunning), s_.lastKnownVersion, true);
      logger_.log("Agent already healthy during launch.");
      return;
    }
    logger_.log("Agent not healthy during launch. Starting agent.");
    startAgent(!s_.launchedAtLogin && !s_.presentedWelcomeOnLaunch);
  });
}

// ---------------------------------------------------------------- mounted volumes

void AppDelegate::configureMountedVolumeMonitoring() {
  removeMountedVolumeMonitoring();
  for (VolumeNotification notification : kVolumeNotifications) {
    std::weak_ptr<int> alive = alive_;
    std::string reason = platform_.notification_name(notification);
    s_.mountedVolumeObserverTokens.push_back(platform_.add_observer(notification, [this, alive, reason] {
      if (!alive.expired()) scheduleMountedVolumesSync(reason, false);
    }));
  }
  scheduleMountedVolumesSync("app-launch", true);
}

void AppDelegate::removeMountedVolumeMonitoring() {
  if (debounceWorkItem_) debounceWorkItem_->cancelled = true;
  debounceWorkItem_.reset();
  s_.mountedVolumeSyncDebounceWaiting = false;
  for (int token : s_.mountedVolumeObserverTokens) platform_.remove_observer(token);
  s_.mountedVolumeObserverTokens.clear();
}

void AppDelegate::scheduleMountedVolumesSync(const std::string& reason, bool force) {
  if (debounceWorkItem_) debounceWorkItem_->cancelled = true;
  auto item = std::make_shared<WorkItem>();
  debounceWorkItem_ = item;
  s_.mountedVolumeSyncDebounceWaiting = true;
  std::weak_ptr<int> alive = alive_;
  Task run = [this, alive, item, reason, force] {
    if (item->cancelled || alive.expired()) return;
    if (debounceWorkItem_ == item) {
      debounceWorkItem_.reset();
      s_.mountedVolumeSyncDebounceWaiting = false;
    }
    syncMountedVolumesCache(reason, force);
  };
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
  std::weak_ptr<int> alive = alive_;
  Platform* platform = &platform_;
  platform_.http_send(request, [this, alive, platform, signature](HttpResponse response) {
    platform->main_async([this, alive, signature, response] {
      if (!alive.expired()) handleMountedVolumeSyncAnswer(response, signature);
    });
  });
}

void AppDelegate::handleMountedVolumeSyncAnswer(const HttpResponse& response, const std::string& signature) {
  s_.mountedVolumeSyncInFlight = false;
  if (response.transport_error) {
    logger_.log("Mounted volume sync request failed: " + response.error_description);
  } else if (response.has_response && response.is_http) {
    if (response.status < 200 || response.status > 299) {
      logger_.log("Mounted volume sync request failed with status " + std::to_string(response.status) + ".");
    } else {
      s_.lastMountedVolumeSyncSignature = signature;
    }
  } else {
    logger_.log("Mounted volume sync request received no HTTP response.");
  }
  if (s_.mountedVolumeSyncPending) {
    s_.mountedVolumeSyncPending = false;
    syncMountedVolumesCache("coalesced", true);
  }
}

// ---------------------------------------------------------------- pages and logs

std::string AppDelegate::logsDirectory() { return logs_directory_for_home(platform_.home_dir()); }

void AppDelegate::openLogs() {
  const std::string dir = logsDirectory();
  std::string ignored;
  platform_.make_dirs(dir, &ignored);
  logger_.log("Opening logs directory: " + dir);
  platform_.open_file(dir);
}

bool AppDelegate::openGettingStartedPage(bool markPresented) {
  std::optional<std::string> runtime = runtimeDirectory();
  if (!runtime) {
    logger_.log("Getting started page could not be resolved.");
    return false;
  }
  const std::string page = *runtime + "/welcome.html";
  if (markPresented) platform_.set_default_string(s_.welcomePresentationDefaultsKey, currentBundleVersion());
  logger_.log("Opening getting started page: " + page);
  platform_.open_file(page);
  return true;
}

void AppDelegate::openGettingStarted() { openGettingStartedPage(true); }

void AppDelegate::openStartupPage(bool failed) {
  std::optional<std::string> runtime = runtimeDirectory();
  if (!runtime) {
    logger_.log(std::string("Startup page could not be resolved. failed=") + bool_text(failed));
    return;
  }
  const std::string page = *runtime + (failed ? "/startup-status-failed.html" : "/startup-status.html");
  logger_.log("Opening startup page: " + page);
  platform_.open_file(page);
}

void AppDelegate::openStartupStatus() { openStartupPage(!s_.agentIsRunning); }

void AppDelegate::openCloudAdmin() {
  logger_.log("Opening cloud admin.");
  platform_.open_url(config_.cloudAdminURL);
}

void AppDelegate::openAgentUpdatePage() {
  logger_.log("Opening update page.");
  platform_.open_url(config_.agentUpdateURL);
}

void AppDelegate::openLocalAdmin() {
  logger_.log("Opening local admin.");
  platform_.open_url(config_.localAdminURL);
}

std::string AppDelegate::currentBundleVersion() {
  for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString"}) {
    std::optional<std::string> v = platform_.info_string(key);
    if (v && !trim_space_and_newlines(*v).empty()) return *v;
  }
  return "1";
}

// ---------------------------------------------------------------- run at startup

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

void AppDelegate::refreshRunAtStartupState() {
  RunAtStartupState state = resolveRunAtStartupState();
  MenuItem changed = item(MenuKey::runAtStartup);
  changed.state = run_at_startup_check_state(state);
  changed.title = run_at_startup_title(state);
  setItem(MenuKey::runAtStartup, changed);
}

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
    if (platform_.login_item_status() == LoginItemStatus::requiresApproval) {
      logger_.log("SMAppService registration requires approval. Opening Login Items settings.");
      platform_.open_login_items_settings();
    }
    return;
  }
  logger_.log("SMAppService registration failed: domain=" + error->domain + " code=" + std::to_string(error->code) +
              " message=" + error->message);
  if (error->code == 12) {
    removeLegacyRunAtStartup();
    return;
  }
  if (error->code == 11 || platform_.login_item_status() == LoginItemStatus::requiresApproval) {
    logger_.log("User approval is required for login-item registration. Opening Login Items settings.");
    platform_.open_login_items_settings();
    return;
  }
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
  bool ok = platform_.make_dirs(folder, &error) && platform_.make_dirs(logs, &error) &&
            platform_.write_file_atomic(plist, legacy_launch_agent_plist(s_.launchAgentLabel, *executable, logs),
                                        &error);
  if (!ok) {
    logger_.log("Failed writing legacy run-at-startup plist: " + error);
    updateStateMenu("Status: Could not save startup setting", s_.lastKnownVersion, s_.agentIsRunning);
    return;
  }
  removeObsoleteNativeLaunchAgentsIfPresent();
  bootstrapLegacyLaunchAgent(plist, s_.launchAgentLabel);
  logger_.log("Enabled legacy run-at-startup plist at " + plist);
}

void AppDelegate::removeLegacyRunAtStartup() {
  const std::string plist = launchAgentPlistURL();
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

void AppDelegate::bootstrapLegacyLaunchAgent(const std::string& plist, const std::string& label) {
  const std::string domain = launchdDomain();
  ProcessRunner::runSync(platform_, logger_, config_.launchctlPath, {"bootout", domain, plist});
  ProcessResult r = ProcessRunner::runSync(platform_, logger_, config_.launchctlPath, {"bootstrap", domain, plist});
  if (r.exitCode != 0) logger_.log("Legacy bootstrap failed for " + plist);
  ProcessRunner::runSync(platform_, logger_, config_.launchctlPath, {"kickstart", "-k", domain + "/" + label});
}

}  // namespace lumora::menubar
