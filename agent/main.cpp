// agent_entrypoint: the service's start-up order.
//
//  1. read the settings (a malformed number stops here, before anything
//     listens) and resolve the state directory, copying legacy state once;
//  2. create the state directory and its catalogs folder;
//  3. derive the agent identifier and session token, configure the log;
//  4. load the agent instance identifier;
//  5. construct the one CatalogAgent;
//  6. create the application object;
//  7. bind 127.0.0.1:8787 (a port in use ends the process with status 1)
//     and run the start-up hook, serve, then shut down in the order
//     shut_down() states (agent/http/app.h).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "agent/base/command_line.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/cloud/remote_sync.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/own_limits.h"
#include "agent/base/platform/open_files.h"
#include "agent/base/process.h"
#include "agent/base/settings.h"
#include "agent/base/state_dir.h"
#include "agent/http/agent_backend.h"
#include "agent/http/app.h"
#include "agent/http/application.h"

namespace lumora {

int agent_entrypoint() {
  tune_memory_allocator();
  raise_open_file_limit();
  Settings settings;
  try {
    settings = load_settings(process_env(), program_dir(), host_name(), home_dir());
  } catch (const SettingsError& e) {
    std::fprintf(stderr, "agent: invalid setting: %s\n", e.what());
    return 2;
  }
  migrate_legacy_state(settings.STATE_DIR, settings.LEGACY_STATE_DIR);
  try {
    ensure_state_dirs(settings.STATE_DIR);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent: cannot create the state directory: %s\n", e.what());
    return 2;
  }
  settings.LOCAL_SESSION_TOKEN = make_session_token();
  try {
    settings.LOCAL_AGENT_INSTANCE_ID = load_or_create_agent_instance_id(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent: cannot store the agent instance id: %s\n", e.what());
    return 2;
  }

  set_volume_roots(settings.VOLUME_ROOTS);

  std::unique_ptr<CatalogAgent> agent;
  try {
    agent = std::make_unique<CatalogAgent>(settings, make_remote_sync(settings));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent: cannot start the catalog agent: %s\n", e.what());
    return 2;
  }

  ServiceHooks hooks = agent_service_hooks(*agent);
  hooks.on_start = [&settings, &agent, start = hooks.on_start] {
    for (const std::string& warning :
         http::startup_warnings(settings, env_at_use("FIREBASE_AUTH_EMULATOR_HOST"))) {
      log_warning(warning);
    }
    if (settings.firebase_mode()) {
      try {
        const std::string owner = current_agent_owner_uid(settings);
        if (!owner.empty()) {
          const int claimed = agent->claim_legacy_drives(owner);
          if (claimed > 0) {
            log_info(strfmt("Migrated %d legacy drive(s) to owner %s.", claimed, owner.c_str()));
          }
        }
      } catch (const ServiceUnavailableError& e) {
        log_warning(std::string("Legacy drives were not migrated at start: ") + e.what());
      }
    }
    start();
  };
  std::unique_ptr<http::ApiBackend> backend = http::make_agent_backend(settings, *agent);
  const int status = serve(settings, hooks, kListenPort, backend.get());
  if (agent->is_running()) {
    // stop() gave up waiting for the scanner thread, which still uses the
    // agent and the settings: end the process now rather than wait for the
    // scan or destroy what the thread is using.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace lumora

namespace {

constexpr const char* kAgentUsage =
    "usage: agent [--help | --version]\n"
    "Runs the Lumora catalog agent on http://127.0.0.1:8787/ until it is sent\n"
    "SIGTERM or SIGINT. It takes no other arguments: its settings come from the\n"
    "environment (CATALOG_AGENT_DATA_DIR for the state directory,\n"
    "CATALOG_ADMIN_USER and CATALOG_ADMIN_PASSWORD for the admin sign-in, and\n"
    "the others the README lists).\n";

}  // namespace

int main(int argc, char** argv) {
  // Asked about itself, or given an argument it does not take: answer and
  // end before anything is read, written or listened on.
  if (auto request = lumora::info_request(argc, argv)) {
    return lumora::answer_info_request(*request, "agent", kAgentUsage,
                                       lumora::program_version(lumora::process_env()), stdout);
  }
  if (argc > 1) return lumora::usage_error("agent", std::string("unknown argument ") + argv[1], kAgentUsage, stderr);
  return lumora::agent_entrypoint();
}
