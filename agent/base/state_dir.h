// The state directory: the one-time move of state from the legacy folder and
// the creation of the folders the service writes into.
#pragma once

#include <string>

namespace lumora {

// When `state_dir` differs from `legacy_dir` and the legacy folder exists,
// copies the known state files (with permissions and modification time) and
// the catalogs tree, each only where the state directory lacks it. The legacy
// folder is never changed. The first failure ends the copy silently.
void migrate_legacy_state(const std::string& state_dir, const std::string& legacy_dir);

// Creates the state directory and its "catalogs" folder; throws
// std::system_error when that fails.
void ensure_state_dirs(const std::string& state_dir);

}  // namespace lumora
