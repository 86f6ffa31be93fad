/*
 * Folds two sources of login-item state into one value, maps that value to a check mark and a
 * title, and builds the launch-agent property list as text. The functions work only on their
 * arguments and constants and touch no file or service, so fetching the status and storing the
 * text are left to the caller.
 */
#include "menubar/core/run_at_startup.h"

namespace lumora::menubar {

RunAtStartupState resolve_run_at_startup_state(bool legacy_enabled, std::optional<LoginItemStatus> service_status) {
  if (legacy_enabled) return RunAtStartupState::enabled;
  // Must come before the switch, because dereferencing an empty optional is undefined.
  if (!service_status) return RunAtStartupState::disabled;
  switch (*service_status) {
    case LoginItemStatus::enabled:
      return RunAtStartupState::enabled;
    case LoginItemStatus::requiresApproval:
      return RunAtStartupState::needsApproval;
    // Takes the remaining statuses, such as notRegistered and notFound; a status added later would
    // also read as disabled here.
    default:
      return RunAtStartupState::disabled;
  }
}

CheckState run_at_startup_check_state(RunAtStartupState state) {
  switch (state) {
    case RunAtStartupState::enabled:
      return CheckState::on;
    case RunAtStartupState::needsApproval:
      return CheckState::mixed;
    default:
      return CheckState::off;
  }
}

std::string run_at_startup_title(RunAtStartupState state) {
  return state == RunAtStartupState::needsApproval ? "Run at Startup (Needs Approval)" : "Run at Startup";
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is looked at once, so the ampersand of an inserted entity is not escaped
  // again. Bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string legacy_launch_agent_plist(const std::string& label, const std::string& executable_path,
                                      const std::string& logs_dir) {
  std::string dir = logs_dir;
  // Adds the separator only where it is missing: "/x" and "/x/" both lead to
  // "/x/menu-app.out.log", and an empty folder becomes "/".
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n";
  t += "<dict>\n";
  t += "  <key>Label</key>\n";
  t += "  <string>" + label + "</string>\n";
  t += "  <key>ProgramArguments</key>\n";
  t += "  <array>\n";
  t += "    <string>" + xml_escape(executable_path) + "</string>\n";
  t += "    <string>" + std::string(kLaunchedAtLoginArgument) + "</string>\n";
  t += "  </array>\n";
  t += "  <key>RunAtLoad</key>\n";
  t += "  <true/>\n";
  t += "  <key>LimitLoadToSessionType</key>\n";
  t += "  <array>\n";
  t += "    <string>Aqua</string>\n";
  t += "  </array>\n";
  t += "  <key>ProcessType</key>\n";
  t += "  <string>Interactive</string>\n";
  t += "  <key>StandardOutPath</key>\n";
  t += "  <string>" + xml_escape(dir + "menu-app.out.log") + "</string>\n";
  t += "  <key>StandardErrorPath</key>\n";
  t += "  <string>" + xml_escape(dir + "menu-app.err.log") + "</string>\n";
  t += "</dict>\n";
  t += "</plist>";
  return t;
}

}  // namespace lumora::menubar
