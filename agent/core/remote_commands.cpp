/*
 * Takes commands from a queue, runs them and reports each result, doing all outside work through
 * the callbacks of RemoteCommandHost. poll_remote_commands claims one command at a time and hands
 * it to an execute function by type; that function gets an outcome from its run function and
 * passes it to complete. Failures thrown as std::exception while a command runs become outcomes
 * with success false, so the loop goes on to the next command. After the loop there is a single
 * scheduling decision. No state is kept here between polls.
 */
#include "agent/core/remote_commands.h"

#include <exception>

#include "agent/catalog/volumes.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

std::string command_id(const Json& command) { return trim(text_field(command, "commandId")); }

std::string owner_of(const Json& command, const RemoteCommandHost& host) {
  return host.normalize_owner(text_field(command, "ownerUid"));
}

// The command has already been dealt with by now, so a refused completion is only logged and not
// tried again here; `kind` serves the warning text alone.
void complete(const std::string& id, const RemoteCommandOutcome& outcome, const RemoteCommandHost& host,
              const char* kind) {
  if (!host.complete(id, outcome.success, outcome.message, outcome.result)) {
    log_warning(strfmt("Could not report completion for remote %s command %s.", kind, id.c_str()));
  }
}

}  // namespace

std::string remote_command_type(const Json& command) {
  std::string type = ascii_lower(trim(text_field(command, "commandType")));
  return type.empty() ? kRemoteScanCommandType : type;
}

RemoteCommandOutcome run_remote_scan_command(const Json& command, const RemoteCommandHost& host) {
  const std::string id = command_id(command);
  const std::string slug = trim(text_field(command, "slug"));
  if (slug.empty()) {
    return {false, "Remote scan command is missing catalog slug.", Json{{"status", "invalid-command"}}};
  }
  try {
    Json answer = host.scan(slug, owner_of(command, host));
    // Being offline comes back as a normal answer, not as an exception. Any other status counts as
    // success, for example `deleted`, and the whole answer travels on as the result.
    if (text_field(answer, "status") == "offline") {
      return {false, strfmt("Drive %s is offline on the owning agent.", slug.c_str()), answer};
    }
    return {true, strfmt("Scan completed for %s.", slug.c_str()), answer};
  } catch (const AgentError& e) {
    // The AgentError handler has to stand before the std::exception one, as the first match wins.
    // NotFound and Forbidden get a status of their own and no error log; the other kinds are
    // logged with their details.
    if (e.kind() == AgentErrorKind::NotFound) {
      return {false, strfmt("Catalog %s was not found on this agent.", slug.c_str()),
              Json{{"status", "missing-catalog"}, {"slug", slug}}};
    }
    if (e.kind() == AgentErrorKind::Forbidden) {
      return {false, strfmt("Catalog %s is not accessible for this agent.", slug.c_str()),
              Json{{"status", "permission-denied"}, {"slug", slug}}};
    }
    log_error_details(strfmt("Remote scan command %s failed for %s.", id.c_str(), slug.c_str()), e);
    return {false, strfmt("Scan failed for %s: %s", slug.c_str(), e.what()),
            Json{{"status", "error"}, {"slug", slug}}};
  } catch (const std::exception& e) {
    log_error_details(strfmt("Remote scan command %s failed for %s.", id.c_str(), slug.c_str()), e);
    return {false, strfmt("Scan failed for %s: %s", slug.c_str(), e.what()),
            Json{{"status", "error"}, {"slug", slug}}};
  }
}

RemoteCommandOutcome run_remote_create_command(const Json& command, const RemoteCommandHost& host) {
  const std::string id = command_id(command);
  const std::string project = collapse_white_space(text_field(command, "projectName"));
  const std::string path = normalize_volume_path(text_field(command, "volumePath"));
  const bool include_hidden = flag_field(command, "includeHidden");
  // Tested after the clean-up, so a name made of blanks counts as missing. With both fields
  // missing, the message names the project.
  if (project.empty()) {
    return {false, "Remote create command is missing project name.", Json{{"status", "invalid-command"}}};
  }
  if (path.empty()) {
    return {false, "Remote create command is missing volume path.", Json{{"status", "invalid-command"}}};
  }
  try {
    Json record = host.create(project, path, include_hidden, owner_of(command, host));
    const std::string slug = trim(text_field(record, "slug"));
    return {true, slug.empty() ? std::string("Catalog created.") : strfmt("Catalog created as %s.", slug.c_str()),
            Json{{"status", "created"},
                 {"slug", slug},
                 {"projectName", trim(text_field(record, "projectName"))},
                 {"publicUrl", trim(text_field(record, "publicUrl"))}}};
  } catch (const AgentError& e) {
    // For these two kinds the error text itself becomes the message, without a prefix or a log
    // entry; an empty text is replaced by a fixed one.
    if (e.kind() == AgentErrorKind::InvalidInput || e.kind() == AgentErrorKind::AlreadyExists) {
      const std::string text = trim(e.what());
      return {false, text.empty() ? std::string("Create command failed.") : text,
              Json{{"status", "invalid-request"}}};
    }
    if (e.kind() == AgentErrorKind::Forbidden) {
      return {false, "Catalog create command is not accessible for this agent.",
              Json{{"status", "permission-denied"}}};
    }
    log_error_details(strfmt("Remote create command %s failed for path %s.", id.c_str(), path.c_str()), e);
    return {false, strfmt("Create catalog failed: %s", e.what()), Json{{"status", "error"}}};
  } catch (const std::exception& e) {
    log_error_details(strfmt("Remote create command %s failed for path %s.", id.c_str(), path.c_str()), e);
    return {false, strfmt("Create catalog failed: %s", e.what()), Json{{"status", "error"}}};
  }
}

void execute_remote_scan_command(const Json& command, const RemoteCommandHost& host) {
  const std::string id = command_id(command);
  // Checked before anything runs: without an id the result could not be reported, so the command
  // is not run at all.
  if (id.empty()) {
    log_warning("Skipping remote scan command with no commandId: " + dump_ascii(command));
    return;
  }
  complete(id, run_remote_scan_command(command, host), host, "scan");
}

void execute_remote_create_command(const Json& command, const RemoteCommandHost& host) {
  const std::string id = command_id(command);
  if (id.empty()) {
    log_warning("Skipping remote create command with no commandId: " + dump_ascii(command));
    return;
  }
  complete(id, run_remote_create_command(command, host), host, "create");
}

int poll_remote_commands(long long max_per_poll, const RemoteCommandHost& host) {
  int claimed = 0;
  bool interactive = false;
  bool claim_failed = false;
  for (long long i = 0; i < max_per_poll; ++i) {
    std::optional<Json> command = host.claim();
    // An empty queue and a failed claim can look alike here, so last_error tells them apart. It is
    // read at once, before another request can replace it.
    if (!command || !command->is_object() || command->empty()) {
      claim_failed = !trim(host.last_error()).empty();
      break;
    }
    ++claimed;
    const std::string type = remote_command_type(*command);
    const std::string id = command_id(*command);
    // Called for every claimed command, even once the flag is set, because the host may remember
    // the ids it is asked about. A form that stops early on a true flag would skip that.
    if (host.should_mark_interactive(id, type)) interactive = true;
    if (type == kRemoteScanCommandType) {
      execute_remote_scan_command(*command, host);
    } else if (type == kRemoteCreateCommandType) {
      execute_remote_create_command(*command, host);
    } else {
      log_warning(strfmt("Skipping unsupported remote command type %s for command %s.", type.c_str(),
                         id.c_str()));
      if (id.empty()) continue;  // nothing to complete without an id
      complete(id,
               {false, "Unsupported remote command type: " + type,
                Json{{"status", "unsupported-command-type"}, {"commandType", type}}},
               host, "scan");
    }
  }
  // Work done outweighs a later failed claim: if one command ran and the second claim failed, the
  // poll is still scheduled as a success. With max_per_poll at 0 nothing is claimed, and the last
  // branch schedules it like an empty queue.
  if (claimed > 0) {
    if (interactive) {
      host.mark_activity();
      host.schedule_success(std::string("active"), "remote-command");
    } else {
      host.schedule_success(std::nullopt, "command-maintenance");
    }
  } else if (claim_failed) {
    host.schedule_error();
  } else {
    host.schedule_success(std::nullopt, "command-idle");
  }
  return claimed;
}

}  // namespace lumora
