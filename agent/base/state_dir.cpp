/*
 * Brings state over from an older folder, creates the folders the service needs and lists where a
 * reading tool should look. The migration skips whatever the target already has, so running it
 * again does not overwrite newer state. It has to run before ensure_state_dirs: that call creates
 * "catalogs", and an existing "catalogs" folder makes the migration skip the legacy tree.
 */
#include "agent/base/state_dir.h"

#include <filesystem>

#include "agent/base/fs.h"
#include "agent/base/text.h"

namespace lumora {

namespace fs = std::filesystem;

void migrate_legacy_state(const std::string& state_dir, const std::string& legacy_dir) {
  std::error_code ec;
  // equivalent() reports an error and returns false when the paths do not exist, so the text
  // comparison still catches two identical names.
  if (fs::equivalent(state_dir, legacy_dir, ec) || state_dir == legacy_dir) return;
  if (!fs::is_directory(legacy_dir, ec)) return;
  try {
    make_dirs(state_dir);
    static const char* const kFiles[] = {"drives.json", "agent_owner.json", "scan_settings.json",
                                         "broker_auth.json", "agent_instance.json"};
    for (const char* name : kFiles) {
      const fs::path from = fs::path(legacy_dir) / name;
      const fs::path to = fs::path(state_dir) / name;
      if (!fs::exists(from) || fs::exists(to)) continue;
      fs::copy_file(from, to);  // keeps the permission bits
      // The copy gets a fresh modification time, so the original one is put back.
      fs::last_write_time(to, fs::last_write_time(from));
    }
    const fs::path from_catalogs = fs::path(legacy_dir) / "catalogs";
    const fs::path to_catalogs = fs::path(state_dir) / "catalogs";
    if (fs::is_directory(from_catalogs) && !fs::exists(to_catalogs)) {
      fs::copy(from_catalogs, to_catalogs, fs::copy_options::recursive);
    }
  } catch (const std::exception&) {
    // Moving legacy state is best effort and silent; what was copied stays.
  }
}

void ensure_state_dirs(const std::string& state_dir) {
  make_dirs(state_dir);
  make_dirs(state_dir + "/catalogs");
}

std::vector<std::string> agent_state_dir_candidates(const EnvLookup& env, const std::string& agent_state_dir,
                                                    const std::string& home_dir) {
  // Makes unset and blank variables look the same to the checks below.
  auto value = [&env](const char* name) { return trim(env(name).value_or("")); };
  if (!value("CATALOG_AGENT_DATA_DIR").empty()) return {agent_state_dir};
  std::vector<std::string> dirs{agent_state_dir};
  std::string lumora_home = expand_home(value("LUMORA_HOME"), home_dir);
  if (lumora_home.empty()) {
    std::string data_home = value("XDG_DATA_HOME");
    lumora_home = (data_home.empty() ? home_dir + "/.local/share" : data_home) + "/lumora-agent";
  }
  dirs.push_back(lumora_home + "/state");
  dirs.push_back(home_dir + "/Library/Application Support/KeldraAgent/state");
  return dirs;
}

}  // namespace lumora
