// Who this agent is to the cloud, and pairing with a broker.
//
//  - agent id: Settings::LOCAL_AGENT_ID (host name or CATALOG_AGENT_ID);
//  - agent instance id: random, made once per installation and kept in
//    "agent_instance.json" (load_or_create_agent_instance_id);
//  - owner uid: pinned by CATALOG_OWNER_UID (Settings::DEFAULT_OWNER_UID) or
//    claimed at run time and kept in "agent_owner.json".
//
// The owner file is read and written only under one process-wide
// re-entrant lock, so a claim's read-check-write is never interleaved with
// another claim or with current_agent_owner_uid().
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "agent/cloud/http_client.h"
#include "agent/base/json.h"

namespace lumora {

struct Settings;

// A claim refused because the agent belongs to another account. what() is
// the operator's text; the HTTP layer answers 403 with it.
struct OwnerPermissionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Trimmed; empty gives the pinned owner when set, else "local-admin".
std::string normalize_owner_uid(std::string_view value, const Settings& settings);

// A clean http(s) base URL: scheme and host required, remote http upgraded
// to https (localhost, ::1 and 127.0.0.1 keep http), query and fragment
// dropped, trailing "/" removed. "" for anything else.
std::string normalize_base_url(std::string_view value);

// Trimmed, lower-cased, every run of characters outside [a-z0-9._-]
// replaced by one "-", outer "-" stripped, cut to `max_length` characters.
std::string collapse_to_identifier(std::string_view value, size_t max_length);

// collapse_to_identifier with at most 160 characters.
std::string normalize_agent_instance_id(std::string_view value);

// The instance id of agent_instance.json in settings.STATE_DIR, creating
// the file with a fresh id when it is missing, unreadable or empty. Called
// once at start-up; the result becomes Settings::LOCAL_AGENT_INSTANCE_ID.
// Throws only when a new file cannot be written.
std::string load_or_create_agent_instance_id(const Settings& settings);

// "id.token" split at the first "."; both parts trimmed and non-empty.
// Throws std::invalid_argument("Pairing key is invalid. Generate a new key
// and try again.") otherwise.
std::pair<std::string, std::string> parse_pairing_key(std::string_view key);

// POSTs the pairing claim to `<base_url>/api/pairings/claim` (base_url
// already normalised) and returns the broker's answer object (empty for an
// empty body). Throws std::runtime_error with the operator's text for every
// failure (redirect, error status, unreachable, time-out, bad body). The
// pairing token is never logged. `sender` defaults to the system trust.
Json claim_pairing_with_broker(const Settings& settings, const std::string& base_url,
                               const std::string& pairing_id, const std::string& pairing_token,
                               const std::string& agent_label, const HttpSender& sender = {});

// The device token from a claim answer (the first non-empty of the known
// places), or "".
std::string extract_broker_device_token(const Json& answer);

// The steps of a pairing shared by the pairing endpoint and the
// command-line tool:
// the label a claim is made with: `given` trimmed, else the host name,
// else LOCAL_AGENT_ID;
std::string pairing_agent_label(const Settings& settings, std::string_view given,
                                std::string_view host_name);
// whether a claim answer says the pairing went through (`paired` true, or a
// `status` of "paired" or "claimed" in any letter case);
bool pairing_claim_completed(const Json& answer);
// the broker_auth.json fields (credential_store.h) of a completed claim for
// `owner`: agent id, instance id and broker address from the answer when it
// has them, else this agent's and `base_url`; no session yet.
Json broker_auth_from_claim(const Settings& settings, const Json& answer, const std::string& owner,
                            const std::string& base_url, const std::string& device_token);

// The pinned owner, else agent_owner.json's ownerUid; "" when unclaimed
// (no such file). Throws ServiceUnavailableError when the file is there but
// cannot be read or parsed (out of descriptors, say): the owner is then
// unknown, and whatever needed it is refused.
std::string current_agent_owner_uid(const Settings& settings);

// Claims the agent for `uid`, or checks that it already belongs to it.
// Returns (owner uid, changed). Throws std::invalid_argument("Missing
// account id.") for an empty uid, OwnerPermissionError when another account
// holds the agent (pinned, or stored without `allow_reassign`),
// ServiceUnavailableError when agent_owner.json cannot be read (nothing is
// claimed then), and std::system_error when it cannot be written.
std::pair<std::string, bool> ensure_agent_owner_for_uid(const Settings& settings,
                                                        std::string_view uid,
                                                        bool allow_reassign = false);

}  // namespace lumora
