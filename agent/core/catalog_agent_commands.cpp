// CatalogAgent: the remote command poll, which runs the commands that the
// poll (remote_commands.h) claims as scans and new drives of this agent.
// It returns at once while cloud sync is off.
#include <algorithm>
#include <cstdint>

#include "agent/catalog/local_store.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/log.h"
#include "agent/base/ordered_work.h"
#include "agent/core/poll_scheduler.h"
#include "agent/core/remote_commands.h"
#include "agent/base/json.h"
#include "agent/base/time.h"

namespace lumora {

// ---- Remote commands ----

int CatalogAgent::process_remote_scan_commands(bool force) {
  // Checked even for a forced poll: force only bypasses the schedule test on the next line.
  if (stopping() || !sync_->enabled()) return 0;
  if (!force && !scheduler_->poll_is_due("commands")) return 0;
  // An empty owner becomes nullopt, meaning no owner scope, while "owner-a" is passed on as it is.
  // Handing over the empty string would instead be a scope whose owner is "".
  auto scope = [](const std::string& owner) -> OwnerScope {
    if (owner.empty()) return std::nullopt;
    return owner;
  };
  RemoteCommandHost host;
  host.claim = [this] { return sync_->claim_next_command(std::nullopt); };
  // Asks for the command error, not the publish error. Otherwise an earlier failed publish would
  // make an empty queue look like a failed claim and raise the error streak.
  host.last_error = [this] { return sync_->command_error_detail(); };
  host.complete = [this](const std::string& id, bool success, const std::string& message,
                         const Json& result) {
    return sync_->complete_command(id, success, message, result);
  };
  host.scan = [this, scope](const std::string& slug, const std::string& owner) {
    return scan_drive(slug, true, scope(owner), true);
  };
  host.create = [this, scope](const std::string& project, const std::string& path, bool hidden,
                              const std::string& owner) {
    return add_drive(project, path, hidden, scope(owner));
  };
  host.normalize_owner = [this](const std::string& owner) {
    return normalize_owner_uid(owner, settings_);
  };
  host.should_mark_interactive = [this](const std::string& id, const std::string& type) {
    return scheduler_->should_mark_interactive_for_claim(id, type);
  };
  host.mark_activity = [this] { scheduler_->mark_poll_activity(std::nullopt, "remote-command"); };
  host.schedule_success = [this](std::optional<std::string> mode, const std::string& reason) {
    scheduler_->schedule_poll_success("commands", std::move(mode), reason);
  };
  // Success and error are both filed under "commands", the key poll_is_due reads above, so the
  // outcome of this poll affects when the next unforced one runs.
  host.schedule_error = [this] { scheduler_->schedule_poll_error("commands"); };
  // The callbacks capture this agent, and host is a local that lives until the call returns.
  return poll_remote_commands(settings_.REMOTE_COMMAND_MAX_PER_POLL, host);
}

}  // namespace lumora
