// The state directory: the one-time move of state from the legacy folder and
// the creation of the folders the service writes into.
#pragma once

#include <string>
#include <vector>

#include "agent/base/settings.h"

namespace lumora {

// When `state_dir` differs from `legacy_dir` and the legacy folder exists,
// copies the known state files (with permissions and modification time) and
// the catalogs tree, each only where the state directory lacks it. The legacy
// folder is never changed. The first failure ends the copy silently.
void migrate_legacy_state(const std::string& state_dir, const std::string& legacy_dir);

// Creates the state directory and its "catalogs" folder; throws
// std::system_error when that fails.
void ensure_state_dirs(const std::string& state_dir);

// Where a tool that reads the agent's state (lumora-find) looks for it, in
// order: the agent's own state directory (`agent_state_dir`, which is
// CATALOG_AGENT_DATA_DIR when set, and then the only candidate), else that
// folder, then the one the run command gives the agent ($LUMORA_HOME/state,
// else ${XDG_DATA_HOME:-~/.local/share}/lumora-agent/state), then the one the
// menu-bar app's agent uses (~/Library/Application Support/KeldraAgent/state).
std::vector<std::string> agent_state_dir_candidates(const EnvLookup& env, const std::string& agent_state_dir,
                                                    const std::string& home_dir);

}  // namespace lumora
