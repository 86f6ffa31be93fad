// AppDelegate: the logs folder and the pages the app opens (getting started,
// startup status, cloud and local admin, updates).
#include "menubar/core/app_delegate.h"
#include "menubar/core/app_delegate_internal.h"

namespace lumora::menubar {

std::string AppDelegate::logsDirectory() { return logs_directory_for_home(platform_.home_dir()); }

// The folder is created before it is opened, so there is something to show when nothing has been
// logged yet. Neither the result nor the error text of the creation is used, and the open is tried
// in either case.
void AppDelegate::openLogs() {
  const std::string dir = logsDirectory();
  std::string ignored;
  platform_.make_dirs(dir, &ignored);
  logger_.log("Opening logs directory: " + dir);
  platform_.open_file(dir);
}

// False means the runtime folder could not be resolved; the stored version is then left alone, so
// the page still counts as not presented.
bool AppDelegate::openGettingStartedPage(bool markPresented) {
  std::optional<std::string> runtime = runtimeDirectory();
  if (!runtime) {
    logger_.log("Getting started page could not be resolved.");
    return false;
  }
  const std::string page = *runtime + "/welcome.html";
  // The bundle version is stored rather than a flag: with "41" stored, a bundle of version "42"
  // still gets the page at launch.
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

// Chooses by the flag of the last menu update and sends no health query of its own.
void AppDelegate::openStartupStatus() { openStartupPage(!s_.agentIsRunning); }

void AppDelegate::openCloudAdmin() {
  if (config_.cloudAdminURL.empty()) {  // the item is hidden then
    logger_.log("Cloud admin address is not set; nothing to open.");
    return;
  }
  logger_.log("Opening cloud admin.");
  platform_.open_url(config_.cloudAdminURL);
}

void AppDelegate::openAgentUpdatePage() {
  if (config_.agentUpdateURL.empty()) {  // the item is hidden then
    logger_.log("Update page address is not set; nothing to open.");
    return;
  }
  logger_.log("Opening update page.");
  platform_.open_url(config_.agentUpdateURL);
}

void AppDelegate::openLocalAdmin() {
  logger_.log("Opening local admin.");
  platform_.open_url(config_.localAdminURL);
}

// A blank value counts as absent, but a usable one is returned untrimmed: " 7 " stays " 7 ". The
// final "1" keeps the result non-empty.
std::string AppDelegate::currentBundleVersion() {
  for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString"}) {
    std::optional<std::string> v = platform_.info_string(key);
    if (v && !trim_space_and_newlines(*v).empty()) return *v;
  }
  return "1";
}

}  // namespace lumora::menubar
