// AppDelegate: all of the menu-bar app's state and behaviour. Its sources
// are split by concern: app_delegate.cpp (status menu and lifecycle),
// app_delegate_agent.cpp (agent control and health), app_delegate_volumes.cpp
// (volume sync), app_delegate_pages.cpp (logging and pages) and
// app_delegate_startup.cpp (run at startup).
//
// The app supervises the agent: it shows the agent's state and version in
// its status menu, starts and stops the agent through the control script
// "agentctl.sh" in the bundle's runtime folder, polls GET /healthz every 5
// seconds, posts the list of mounted volumes to the agent when volumes come
// and go, opens the app's pages and addresses, and registers itself to run at
// login. Before the app exits it stops the agent and waits for that.
//
// Threading: every method is called on the platform's main thread. Work that
// completes elsewhere (health answers, volume-sync answers, control-script
// results) is handed back to the main queue and dropped there when the
// delegate no longer exists. No member needs a lock.
//
// Invariants: the status line, the version line and `agentIsRunning` change
// only through `updateStateMenu`; at most one volume-sync post is in flight
// and at most one follow-up is remembered; the app never exits while it owes
// a termination reply before the stop command has returned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/core/app_logger.h"
#include "menubar/core/platform.h"
#include "menubar/core/run_at_startup.h"
#include "menubar/core/volume_list.h"

namespace lumora::menubar {

// Addresses and tools the delegate uses. The web host of the hosted admin
// and update pages is a build-time setting (LUMORA_MENUBAR_WEB_HOST) with no
// built-in value: while it is empty, cloudAdminURL and agentUpdateURL are
// empty and their menu items are hidden.
struct AppConfig {
  std::string cloudAdminURL;
  std::string agentUpdateURL;
  std::string localAdminURL = "http://127.0.0.1:8787/";
  std::string healthURL = "http://127.0.0.1:8787/healthz";
  std::string mountedVolumeSyncURL = "http://127.0.0.1:8787/api/mounted-volumes/cache-sync";
  std::string launchctlPath = "/bin/launchctl";
  std::vector<std::string> volumeFolders{kVolumesFolder};

  // The configuration for the web host `web_host` (for example
  // "catalog.example.com"); "" (trimmed) leaves both hosted addresses empty.
  static AppConfig forWebHost(const std::string& web_host);
};

enum class TerminateReply { now, later };

// The menu's items by role. Their positions come from the menu layout
// (`menu_index`), so adding an item moves nothing by hand.
enum class MenuKey {
  state,
  version,
  start,
  stop,
  openCloudAdmin,
  checkForUpdates,
  openLocalAdmin,
  openGettingStarted,
  openStartupPage,
  openLogs,
  runAtStartup,
  quit,
  separator,
};

// Position of the item `key` in the status menu.
int menu_index(MenuKey key);

// The state the delegate owns, readable by tests and the platform shells.
struct AppState {
  std::string launchAgentLabel = "com.keldra.agent.app";
  std::vector<std::string> obsoleteNativeLaunchAgentLabels = {
      "com.keldra.agent.menubarbeta.app", "com.keldra.agent.nativebeta.app", "com.keldra.agent"};
  std::string welcomePresentationDefaultsKey = "LumoraAgentWelcomePresentedBundleVersion";
  std::vector<MenuItem> menu;  // the status menu, in display order
  bool menuAttached = false;
  bool refreshTimerActive = false;
  bool agentIsRunning = false;
  bool startInFlight = false;
  bool stopInFlight = false;
  bool launchedAtLogin = false;
  std::string lastKnownVersion = "--";
  long long scansRunning = 0;  // from the last health answer
  std::string lastStateTitle;
  bool presentedWelcomeOnLaunch = false;
  bool terminationReplyPending = false;
  bool terminateAfterStop = false;
  bool stopAgentOnTerminate = true;
  std::vector<int> mountedVolumeObserverTokens;
  bool mountedVolumeSyncInFlight = false;
  bool mountedVolumeSyncPending = false;
  bool mountedVolumeSyncDebounceWaiting = false;  // a debounce work item is scheduled
  std::string lastMountedVolumeSyncSignature;
};

class AppDelegate {
 public:
  // Aborts when an address of `config` is not a URL (a programming error).
  AppDelegate(Platform& platform, AppLogger& logger, AppConfig config);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  const AppState& state() const { return s_; }
  const AppConfig& config() const { return config_; }

  // --- application delegate
  void applicationDidFinishLaunching();
  TerminateReply applicationShouldTerminate();
  void applicationWillTerminate();

  // --- menu actions (selector names) and the timer message
  void startAgentFromMenu();
  void stopAgentFromMenu();
  void openCloudAdmin();
  void openAgentUpdatePage();
  void openLocalAdmin();
  void openGettingStarted();
  void openStartupStatus();
  void openLogs();
  void toggleRunAtStartup();
  void quitApp();
  void refreshHealthTimerFired();
  // Runs the action named `selector`; false for an unknown name.
  bool performAction(const std::string& selector);

  // --- status menu
  void updateStateMenu(const std::string& title, const std::string& version, bool running);
  void updateMenuAvailability();
  void configureStatusButton(bool running);
  void finishTerminationAfterStop(int exitCode);

  // --- agent control and health
  std::optional<std::string> runtimeDirectory();
  void startAgent(bool openStatusPage);
  void requestAgentStop(bool terminateWhenFinished);
  // `completion` runs on the main queue with the healthy flag and the
  // version (the last known one when the answer reported none).
  void queryHealth(std::function<void(bool, std::string)> completion);
  void refreshHealth();
  void startAgentIfNeededOnLaunch();

  // --- mounted volumes
  void configureMountedVolumeMonitoring();
  void removeMountedVolumeMonitoring();
  void scheduleMountedVolumesSync(const std::string& reason, bool force);
  void syncMountedVolumesCache(const std::string& reason, bool force);
  std::vector<VolumeEntry> currentMountedVolumesPayload();

  // --- logging and pages
  std::string logsDirectory();
  bool openGettingStartedPage(bool markPresented);
  void openStartupPage(bool failed);
  std::string currentBundleVersion();

  // --- run at startup
  RunAtStartupState resolveRunAtStartupState();
  void refreshRunAtStartupState();
  void enableRunAtStartup();
  void disableRunAtStartup();
  void installLegacyRunAtStartup();
  void removeLegacyRunAtStartup();
  bool legacyRunAtStartupEnabled();
  std::string launchAgentPlistURL();
  std::vector<std::string> obsoleteNativeLaunchAgentPlistURLs();
  void removeObsoleteNativeLaunchAgentsIfPresent();
  void bootoutLegacyLaunchAgent(const std::string& plist);
  void bootstrapLegacyLaunchAgent(const std::string& plist, const std::string& label);

 private:
  struct WorkItem {
    bool cancelled = false;
  };

  void buildMenu();
  void setItem(MenuKey key, const MenuItem& item);
  void setItemEnabled(MenuKey key, bool enabled);
  void setItemHidden(MenuKey key, bool hidden);
  const MenuItem& item(MenuKey key) const;
  // The app has been asked to exit and stops the agent first.
  bool terminationPending() const { return s_.terminationReplyPending || s_.terminateAfterStop; }
  bool terminationStopRunning() const { return s_.terminateAfterStop && s_.stopInFlight; }
  void handleMountedVolumeSyncAnswer(const HttpResponse& response, const std::string& signature);
  std::string launchdDomain();
  // `task`, made to do nothing once the delegate is gone (for timers,
  // observers and delayed work on the main queue).
  Task whileAlive(Task task) const;
  // The completion for work that ends on another thread (a control-script
  // run, an HTTP answer): it hands `handler(result)` to the main queue, where
  // it is dropped when the delegate is gone by then. It reaches the platform
  // through a copied pointer, never through `this`.
  template <class Result>
  std::function<void(Result)> completionOnMain(std::function<void(const Result&)> handler) const {
    Platform* platform = &platform_;
    return [platform, alive = std::weak_ptr<int>(alive_), handler = std::move(handler)](Result result) {
      platform->main_async([alive, handler, result = std::move(result)] {
        if (!alive.expired()) handler(result);
      });
    };
  }

  Platform& platform_;
  AppLogger& logger_;
  const AppConfig config_;
  AppState s_;
  std::shared_ptr<WorkItem> debounceWorkItem_;  // mountedVolumeSyncDebounceWorkItem
  std::optional<int> refreshTimer_;             // token of the platform's repeating timer
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // weak references see the delegate go
};

}  // namespace lumora::menubar
