// lumora-menubar: the menu-bar app's Linux stand-in.
//
// Runs the same AppDelegate as the Mac app on a main loop of its own. A
// controller (a test, or a person at a terminal) drives it with line
// commands on standard input; answers and events are lines on standard
// output:
//
//   menu                          item <i> <enabled 0|1> <off|on|mixed> <selector> <title>
//                                 (separators: item <i> separator), then menu-end
//   status                        status-line <title>, version-line <title>, running <0|1>
//   click <selector>              runs a menu action: clicked <selector> | unknown-action <selector>
//   image <running|offline> <png> [scale]   image-written <png> | image-failed <png>
//   state                         state <JSON of the delegate's flags>
//   terminate                     the system asks the app to quit (as at log-out)
//   flush-log                     log-flushed, once every earlier log line is written
//
// Events: "status <title>", "version <title>", "button <running|offline> <tip>",
// "run-at-startup <mark> <title>", "opened <target>", "terminated".
// End of input asks the app to terminate, as "terminate" does.
//
// Options: --bundle DIR (Contents/Info.json, Contents/Resources/runtime),
// --defaults FILE, --login-items FILE, --opened-log FILE, --xdg-open,
// --launchctl PATH, --web-host HOST, --launched-at-login.
#include <curl/curl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "menubar/core/app_delegate.h"
#include "menubar/core/app_logger.h"
#include "menubar/linux/cairo_status_image.h"
#include "menubar/linux/linux_platform.h"

namespace lumora::menubar {
namespace {

void handle_command(const std::string& line, AppDelegate& delegate, LinuxPlatform& platform, AppLogger& logger) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  const AppState& s = delegate.state();
  if (cmd == "menu") {
    for (size_t i = 0; i < s.menu.size(); ++i) {
      const MenuItem& m = s.menu[i];
      if (m.separator) {
        LinuxPlatform::emit("item " + std::to_string(i) + " separator");
      } else if (m.hidden) {
        LinuxPlatform::emit("item " + std::to_string(i) + " hidden " + (m.action.empty() ? "-" : m.action) + " " + m.title);
      } else {
        LinuxPlatform::emit("item " + std::to_string(i) + " " + (m.enabled ? "1" : "0") + " " + check_state_text(m.state) +
                            " " + (m.action.empty() ? "-" : m.action) + " " + m.title);
      }
    }
    LinuxPlatform::emit("menu-end");
  } else if (cmd == "status") {
    if (!s.menu.empty()) {
      LinuxPlatform::emit("status-line " + s.menu[static_cast<size_t>(menu_index(MenuKey::state))].title);
      LinuxPlatform::emit("version-line " + s.menu[static_cast<size_t>(menu_index(MenuKey::version))].title);
    }
    LinuxPlatform::emit(std::string("running ") + (s.agentIsRunning ? "1" : "0"));
  } else if (cmd == "click") {
    std::string selector;
    in >> selector;
    LinuxPlatform::emit((delegate.performAction(selector) ? "clicked " : "unknown-action ") + selector);
  } else if (cmd == "image") {
    std::string variant, path;
    int scale = 1;
    in >> variant >> path >> scale;
    bool ok = write_status_image_png(variant == "running", path, scale);
    LinuxPlatform::emit((ok ? "image-written " : "image-failed ") + path);
  } else if (cmd == "state") {
    nlohmann::json j = {{"agentIsRunning", s.agentIsRunning},
                        {"startInFlight", s.startInFlight},
                        {"stopInFlight", s.stopInFlight},
                        {"launchedAtLogin", s.launchedAtLogin},
                        {"lastKnownVersion", s.lastKnownVersion},
                        {"presentedWelcomeOnLaunch", s.presentedWelcomeOnLaunch},
                        {"terminationReplyPending", s.terminationReplyPending},
                        {"terminateAfterStop", s.terminateAfterStop},
                        {"stopAgentOnTerminate", s.stopAgentOnTerminate},
                        {"mountedVolumeSyncInFlight", s.mountedVolumeSyncInFlight},
                        {"mountedVolumeSyncPending", s.mountedVolumeSyncPending},
                        {"lastMountedVolumeSyncSignature", s.lastMountedVolumeSyncSignature}};
    LinuxPlatform::emit("state " + j.dump());
  } else if (cmd == "terminate") {
    platform.request_termination();
  } else if (cmd == "flush-log") {
    logger.flush();
    LinuxPlatform::emit("log-flushed");
  } else if (!cmd.empty()) {
    LinuxPlatform::emit("unknown-command " + cmd);
  }
}

int run(int argc, char** argv) {
  LinuxOptions options;
  std::string web_host = LUMORA_MENUBAR_WEB_HOST;
  std::string launchctl = "/bin/launchctl";
  options.arguments.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--bundle") options.bundle_dir = value();
    else if (a == "--defaults") options.defaults_path = value();
    else if (a == "--login-items") options.login_items_path = value();
    else if (a == "--opened-log") options.opened_log_path = value();
    else if (a == "--xdg-open") options.use_xdg_open = true;
    else if (a == "--launchctl") launchctl = value();
    else if (a == "--web-host") web_host = value();
    else options.arguments.push_back(a);  // for example --launched-at-login
  }
  if (options.defaults_path.empty()) {
    const char* home = std::getenv("HOME");
    options.defaults_path = std::string(home ? home : "/") + "/Library/Preferences/lumora-menubar-defaults.json";
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  AppLogger& logger = AppLogger::shared();
  // The same volume folders as the agent's (CATALOG_VOLUME_ROOTS, else
  // /Volumes where it exists and the desktop's media folders).
  const char* roots = std::getenv("CATALOG_VOLUME_ROOTS");
  const passwd* user = ::getpwuid(::getuid());
  std::error_code ec;
  options.volumes_folders = volume_folders(roots ? roots : "", std::filesystem::is_directory(kVolumesFolder, ec),
                                           user && user->pw_name ? user->pw_name : "");
  LinuxPlatform platform(options);
  AppConfig config = AppConfig::forWebHost(web_host);
  config.launchctlPath = launchctl;
  config.volumeFolders = options.volumes_folders;
  int status = 0;
  {
    AppDelegate delegate(platform, logger, config);
    platform.set_delegate(&delegate);
    platform.main_async([&delegate] { delegate.applicationDidFinishLaunching(); });

    // Commands are read on their own thread and run on the main queue. The
    // reader is detached: it may be blocked in a read when the app exits.
    std::thread([&platform, &delegate, &logger] {
      for (std::string line; std::getline(std::cin, line);) {
        platform.main_async([line, &delegate, &platform, &logger] { handle_command(line, delegate, platform, logger); });
      }
      platform.main_async([&platform] { platform.request_termination(); });
    }).detach();

    platform.loop().run();
    platform.shutdown();
    platform.set_delegate(nullptr);
  }
  logger.flush();
  curl_global_cleanup();
  std::cout.flush();
  // The detached reader may still hold references; leave without unwinding it.
  std::_Exit(status);
}

}  // namespace
}  // namespace lumora::menubar

int main(int argc, char** argv) { return lumora::menubar::run(argc, argv); }
