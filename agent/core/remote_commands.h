// Remote commands: the poll that claims commands from the broker queue and
// the two executors (scan a registered drive, register a new drive).
//
// Everything the poll and the executors touch is injected through
// RemoteCommandHost, so the outcome table and the scheduling rules are
// tested with fakes; CatalogAgent::process_remote_scan_commands fills it.
// It owns no state and no lock. Threads: `catalog-scanner` (the loop's
// command poll, also between the scans of all drives) and the thread that
// stops the agent (its shutdown scan). Blocks on: the
// claim and completion calls to the broker and the scan or new drive a
// command runs (a whole scan, publish included). Promises:
//  - a claimed command is run once and completed once; a command without an
//    id is logged and dropped without completion;
//  - failures while running a command never escape: each becomes a
//    completion with success false;
//  - the poll claims at most `max_per_poll` commands and always tells the
//    scheduler how it went (error after a failed claim, "command-idle" on an
//    empty queue, "remote-command" / "command-maintenance" after work).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/base/json.h"

namespace lumora {

inline constexpr const char* kRemoteScanCommandType = "scan_catalog";
inline constexpr const char* kRemoteCreateCommandType = "create_catalog";

// What a command comes to: the three members of its completion.
struct RemoteCommandOutcome {
  bool success = false;
  std::string message;
  Json result = Json::object();
};

struct RemoteCommandHost {
  // The broker queue.
  std::function<std::optional<Json>()> claim;
  std::function<std::string()> last_error;  // "" when the last request succeeded
  std::function<bool(const std::string& id, bool success, const std::string& message,
                     const Json& result)>
      complete;
  // The agent. `scan` and `create` throw AgentError (or any exception) on
  // failure; `scan` answers as scan_drive does, `create` gives the new record.
  std::function<Json(const std::string& slug, const std::string& owner_uid)> scan;
  std::function<Json(const std::string& project, const std::string& path, bool include_hidden,
                     const std::string& owner_uid)>
      create;
  std::function<std::string(const std::string&)> normalize_owner;
  // The scheduler's "commands" key.
  std::function<bool(const std::string& id, const std::string& type)> should_mark_interactive;
  std::function<void()> mark_activity;  // opens the active window ("remote-command")
  std::function<void(std::optional<std::string> mode, const std::string& reason)> schedule_success;
  std::function<void()> schedule_error;
};

// Trimmed, lower-cased commandType; "scan_catalog" when absent or empty.
std::string remote_command_type(const Json& command);

// The outcome of a scan command / create command, without completing it.
// The id must already be known to be non-empty.
RemoteCommandOutcome run_remote_scan_command(const Json& command, const RemoteCommandHost& host);
RemoteCommandOutcome run_remote_create_command(const Json& command, const RemoteCommandHost& host);

// Run and complete one command of its type (unknown types complete as
// unsupported).
void execute_remote_scan_command(const Json& command, const RemoteCommandHost& host);
void execute_remote_create_command(const Json& command, const RemoteCommandHost& host);

// One poll (the caller has checked that it is due): claims and runs up to
// `max_per_poll` commands, schedules the next poll; returns the number
// claimed.
int poll_remote_commands(long long max_per_poll, const RemoteCommandHost& host);

}  // namespace lumora
