// Run-at-login: the three-valued state, how it is resolved from the legacy
// login item and the login-item service, and the text of the legacy
// launch-agent property list.
#pragma once

#include <optional>
#include <string>

#include "menubar/core/platform.h"

namespace lumora::menubar {

enum class RunAtStartupState { disabled, enabled, needsApproval };

// `service_status` is nullopt on systems without the login-item service.
// A legacy item counts as enabled whatever the service says.
RunAtStartupState resolve_run_at_startup_state(bool legacy_enabled, std::optional<LoginItemStatus> service_status);

// Check mark and title of the "Run at Startup" item for a state.
CheckState run_at_startup_check_state(RunAtStartupState state);
std::string run_at_startup_title(RunAtStartupState state);

// Replaces & < > " ' by their XML entities, in that order.
std::string xml_escape(const std::string& text);

// The legacy login item's property-list text: runs `executable_path` with
// "--launched-at-login" at load in the Aqua session, output to
// "menu-app.out.log" and "menu-app.err.log" in `logs_dir`. No final line
// feed. The label is written as given (it is a fixed literal).
std::string legacy_launch_agent_plist(const std::string& label, const std::string& executable_path,
                                      const std::string& logs_dir);

inline constexpr const char* kLaunchedAtLoginArgument = "--launched-at-login";

}  // namespace lumora::menubar
