// AppDelegate: the status menu, the application lifecycle (launch, quit,
// termination after the agent's stop) and the table of menu actions.
#include "menubar/core/app_delegate.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "menubar/core/app_delegate_internal.h"

namespace lumora::menubar {

namespace {

bool looks_like_url(const std::string& url) {
  static const std::regex re(R"(^(https?)://[A-Za-z0-9.-]+(:[0-9]+)?(/[^\s]*)?$)");
  return std::regex_match(url, re);
}

constexpr double kRefreshIntervalSeconds = 5.0;
// Counted from launch, not from the answer to the first refreshHealth(), so the start check runs
// whether or not that answer has come.
constexpr double kLaunchHealthCheckDelaySeconds = 0.4;

struct MenuEntry {
  MenuKey key;
  MenuItem item;
};

// Information lines start disabled and carry no selector, while action() entries start enabled and
// name a selector that performAction() must know.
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

}  // namespace

// The position in kMenuLayout is also the position in s_.menu and in the platform's menu, so this
// one lookup serves both: MenuKey::start is 3, after two information lines and a separator.
// Separators share one key and cannot be looked up; asking for one, or for a key not in the
// layout, aborts.
int menu_index(MenuKey key) {
  for (size_t i = 0; i < std::size(kMenuLayout); ++i) {
    if (kMenuLayout[i].key == key && key != MenuKey::separator) return static_cast<int>(i);
  }
  std::fprintf(stderr, "No menu item for key %d\n", static_cast<int>(key));
  std::abort();
}

AppConfig AppConfig::forWebHost(const std::string& web_host) {
  AppConfig c;
  const std::string host = trim_space_and_newlines(web_host);
  if (host.empty()) return c;
  c.cloudAdminURL = "https://" + host + "/admin.html";
  c.agentUpdateURL = "https://" + host + "/downloads/";
  return c;
}

AppDelegate::AppDelegate(Platform& platform, AppLogger& logger, AppConfig config)
    : platform_(platform), logger_(logger), config_(std::move(config)) {
  // The loop holds pointers to the members of config_ so that it can tell which address it is
  // checking. Cloud admin and agent update may be empty, which hides their menu items; the other
  // three must be valid or the program ends here.
  for (const std::string* url : {&config_.cloudAdminURL, &config_.agentUpdateURL, &config_.localAdminURL,
                                 &config_.healthURL, &config_.mountedVolumeSyncURL}) {
    const bool may_be_unset = url == &config_.cloudAdminURL || url == &config_.agentUpdateURL;
    if (!(may_be_unset && url->empty()) && !looks_like_url(*url)) {
      std::fprintf(stderr, "Invalid URL literal: %s\n", url->c_str());
      std::abort();
    }
  }
  // The delegate works on its own copy, so titles and flags change in s_.menu while kMenuLayout
  // keeps the initial texts. The order must be kept, because menu_index() is used on both.
  for (const MenuEntry& entry : kMenuLayout) s_.menu.push_back(entry.item);
}

AppDelegate::~AppDelegate() {
  // Covers an exit that did not pass through applicationWillTerminate(), which resets
  // refreshTimer_ and so prevents a second stop.
  if (refreshTimer_) platform_.stop_timer(*refreshTimer_);
}

// The task holds only a weak reference to alive_, so one that fires after the delegate is gone
// does nothing instead of using a dead object. It is checked once, before the task, and does not
// keep the delegate alive; tasks must therefore run on the thread that destroys it.
Task AppDelegate::whileAlive(Task task) const {
  return [alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
    if (!alive.expired()) task();
  };
}

// ---------------------------------------------------------------- lifecycle

void AppDelegate::applicationDidFinishLaunching() {
  logger_.log("Application did finish launching.");
  for (const std::string& arg : platform_.process_arguments()) {
    if (arg == kLaunchedAtLoginArgument) s_.launchedAtLogin = true;
  }
  if (std::optional<std::string> id = platform_.bundle_identifier(); id && !id->empty()) {
    // The count includes this process, hence more than one. The check comes before the menu,
    // monitoring and timer are set up, so a duplicate leaves with none of them started.
    if (platform_.running_instances(*id) > 1) {
      logger_.log("Duplicate app instance detected. Terminating new instance.");
      // Without this, applicationShouldTerminate() would stop the agent, which the instance that
      // stays is still using.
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
    // The welcome page is tied to the bundle version: no stored value, or one from another
    // version, opens it. A launch at login skips it altogether.
    std::optional<std::string> presented = platform_.default_string(s_.welcomePresentationDefaultsKey);
    if (!presented || *presented != currentBundleVersion()) {
      s_.presentedWelcomeOnLaunch = openGettingStartedPage(true);
    }
  }
  refreshRunAtStartupState();
  refreshHealth();
  // This task and the timer's both go through whileAlive(), since either may fire after the
  // delegate has been destroyed.
  platform_.main_after(kLaunchHealthCheckDelaySeconds, whileAlive([this] { startAgentIfNeededOnLaunch(); }));
  refreshTimer_ = platform_.start_repeating_timer(kRefreshIntervalSeconds, whileAlive([this] { refreshHealthTimerFired(); }));
  s_.refreshTimerActive = true;
}

void AppDelegate::buildMenu() {
  // Automatic enabling is off; the two information lines stay disabled.
  s_.menu[static_cast<size_t>(menu_index(MenuKey::state))].enabled = false;
  s_.menu[static_cast<size_t>(menu_index(MenuKey::version))].enabled = false;
  // Passes the whole menu at once, including changes made before this point. From menuAttached on,
  // setItem() sends single items instead.
  platform_.attach_menu(s_.menu);
  s_.menuAttached = true;
}

const MenuItem& AppDelegate::item(MenuKey key) const { return s_.menu[static_cast<size_t>(menu_index(key))]; }

// s_.menu is updated first and is what item() reads; the platform receives a copy only once the
// menu is attached.
void AppDelegate::setItem(MenuKey key, const MenuItem& item) {
  const int index = menu_index(key);
  s_.menu[static_cast<size_t>(index)] = item;
  if (s_.menuAttached) platform_.update_menu_item(index, item);
}

void AppDelegate::setItemEnabled(MenuKey key, bool enabled) {
  MenuItem changed = item(key);
  // updateMenuAvailability() runs with every state update, so skipping unchanged items keeps it
  // from sending the platform the same values each time. setItemHidden() does likewise.
  if (changed.enabled == enabled) return;
  changed.enabled = enabled;
  setItem(key, changed);
}

void AppDelegate::setItemHidden(MenuKey key, bool hidden) {
  MenuItem changed = item(key);
  if (changed.hidden == hidden) return;
  changed.hidden = hidden;
  setItem(key, changed);
}

// Answers "now" only when the agent is to be left alone. Otherwise it answers "later", and the
// exit waits for the stop, whose end leads to finishTerminationAfterStop() and the pending reply.
TerminateReply AppDelegate::applicationShouldTerminate() {
  if (!s_.stopAgentOnTerminate) {
    logger_.log("Termination requested with stop bypass enabled.");
    return TerminateReply::now;
  }
  if (s_.terminationReplyPending) return TerminateReply::later;  // a second quit is absorbed
  logger_.log("Application termination requested. Stopping agent before exit.");
  // Both flags are set before the stop is requested, so they are already in place even if it
  // finishes before requestAgentStop() returns.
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

// The exit code is only logged: a failed stop does not keep the application open. A pending
// "later" is settled with a single reply, its flag cleared first; without one, termination is
// requested afresh.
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
  // Set again so that a quit from the menu stops the agent even if the flag was cleared earlier.
  // The stop itself begins in applicationShouldTerminate().
  s_.stopAgentOnTerminate = true;
  platform_.request_termination();
}

bool AppDelegate::performAction(const std::string& selector) {
  // These names must match the selectors in kMenuLayout letter for letter. Nothing checks this at
  // compile time: a mismatch only makes performAction() return false, and the menu item does
  // nothing. The last entry has no menu item.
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
  // Stored before updateMenuAvailability() below, which reads it to decide between Start and Stop.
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
  // Only a new title is logged, so repeated refreshes do not fill the log; a change of version or
  // running state under the same title goes unlogged.
  if (title != s_.lastStateTitle) {
    s_.lastStateTitle = title;
    logger_.log("State updated: " + title + " version=" + s_.lastKnownVersion + " running=" + bool_text(running));
  }
}

void AppDelegate::updateMenuAvailability() {
  // Start needs an agent that is not running and no start under way, Stop a running one and no
  // stop under way. While a running agent is being stopped, both are therefore disabled.
  setItemEnabled(MenuKey::start, !s_.startInFlight && !s_.agentIsRunning);
  setItemEnabled(MenuKey::stop, !s_.stopInFlight && s_.agentIsRunning);
  setItemEnabled(MenuKey::openLocalAdmin, true);
  setItemEnabled(MenuKey::openCloudAdmin, true);
  setItemEnabled(MenuKey::checkForUpdates, true);
  // An address that was not configured is no item to offer.
  setItemHidden(MenuKey::openCloudAdmin, config_.cloudAdminURL.empty());
  setItemHidden(MenuKey::checkForUpdates, config_.agentUpdateURL.empty());
  // Both page items depend on a runtime directory being found. It is looked up again on each call,
  // so they follow if it appears or disappears.
  bool pages = runtimeDirectory().has_value();
  setItemEnabled(MenuKey::openGettingStarted, pages);
  setItemEnabled(MenuKey::openStartupPage, pages);
  setItemEnabled(MenuKey::openLogs, true);
  setItemEnabled(MenuKey::runAtStartup, true);
}

void AppDelegate::configureStatusButton(bool running) {
  // A missing button is logged and otherwise ignored, so the menu and the agent's state go on
  // being updated.
  if (!platform_.configure_status_button(running, running ? "Lumora Agent is running" : "Lumora Agent is offline")) {
    logger_.log("Status item button was unavailable.");
  }
}

}  // namespace lumora::menubar
