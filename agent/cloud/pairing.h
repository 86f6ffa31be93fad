// The steps that follow a pairing claim, shared by the agent's pairing
// endpoint and the command-line pairing tool (when no agent runs), so that
// the same broker answer leaves the same owner and credentials behind.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/base/json.h"

namespace lumora {

struct Settings;

// Where the steps store what they decide: the endpoint goes through its
// backend (which also reloads the running sync), the tool straight to the
// state files (pairing_store_for_files).
struct PairingStore {
  // Makes `owner` the agent's owner, reassignment allowed; true when it was
  // newly set or changed. Throws OwnerPermissionError when the agent is
  // pinned to another account.
  std::function<bool(const std::string& owner)> apply_owner;
  std::function<void()> clear_broker_auth;
  // Fields as broker_auth_from_claim makes them.
  std::function<void(const Json& fields)> write_broker_auth;
};

struct PairingOutcome {
  // 0 when paired; otherwise 409 (not completed, or another account's
  // key), 500 (no owner) or 403 (pinned elsewhere), with `refusal`.
  int refusal_status = 0;
  std::string refusal;
  std::string status;  // the broker's status, lower-cased; "" when none
  std::string owner;   // the owner applied
  bool owner_changed = false;
  bool device_token_stored = false;
};

// After a claim at `base_url` answered `answer`: checks that the pairing
// went through and, when the caller is identified (`caller_owner` set),
// that the key is the caller's account's; chooses the owner (the broker's,
// else the caller's, else the pinned one) and applies it; discards the
// previous owner's broker credentials when the owner changed; stores the
// device token when the answer has one. Nothing is stored on a refusal.
PairingOutcome complete_pairing_claim(const Settings& settings, const Json& answer,
                                      const std::optional<std::string>& caller_owner,
                                      const std::string& base_url, const PairingStore& store);

// A PairingStore on the agent's own state files.
PairingStore pairing_store_for_files(const Settings& settings);

}  // namespace lumora
