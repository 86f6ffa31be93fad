// The persisted broker pairing: "broker_auth.json" in the state directory,
// with the device token and the device session token kept as keychain
// items. The file holds "keychain:<account>" references in their place; a
// token stays in the file (mode 0600) only while the keychain refuses it,
// and moves into the keychain on the next read that can store it.
//
// Reading, writing and clearing run under one process-wide lock shared by
// every CredentialStore, so a clear is never followed by a write of the
// pairing it cleared and no read sees a half-done change. Token values are
// never logged.
//
// Each file has a pairing generation, counted in this process: every new
// pairing written and every clear starts a new one. A session save names
// the generation it belongs to and is dropped when the pairing has changed
// since (re-paired, linked again or revoked), so an answer that was on its
// way while the pairing changed never brings the earlier pairing back.
#pragma once

#include <cstdint>
#include <string>

#include "agent/cloud/keychain.h"
#include "agent/base/json.h"

namespace lumora {

struct Settings;

// "catalog-<kind>-<first 16 hex digits of sha256(owner:agent:kind)>", each
// part normalised first (empty parts become "owner", "agent", "token").
std::string _keychain_account_name(const std::string& owner_uid, const std::string& agent_id,
                                   const std::string& kind);

// The normalised account of a "keychain:<account>" reference (prefix in any
// letter case); "" when the value is not a reference.
std::string _parse_keychain_reference(const std::string& value);

class CredentialStore {
 public:
  // Uses settings.STATE_DIR, LOCAL_AGENT_ID, LOCAL_AGENT_INSTANCE_ID and
  // KEYCHAIN_SERVICE_NAME (copied). `security_bin` is the keychain tool.
  explicit CredentialStore(const Settings& settings,
                           std::string security_bin = kKeychainSecurityBin);

  // The file's fields with both tokens resolved to their values; an empty
  // object when there is no usable file. Plain tokens found in the file are
  // moved into the keychain. `generation`, when given, receives the pairing
  // generation of what was read. Never throws.
  Json read_persisted_broker_auth(uint64_t* generation = nullptr) const;

  // Writes the pairing from plain values: ownerUid, agentId,
  // agentInstanceId, brokerBaseUrl, deviceToken, deviceSessionToken,
  // deviceSessionExpiresAt. Tokens go to the keychain where it takes them;
  // the item of an empty token is deleted. Throws std::system_error when
  // the file cannot be written. Starts a new pairing generation.
  void write_persisted_broker_auth(const Json& pairing) const;
  // The same write for a session of the pairing of `generation`; does
  // nothing and gives false when the pairing has changed since.
  bool write_persisted_broker_session(const Json& pairing, uint64_t generation) const;

  // Deletes the file and its keychain items; starts a new pairing
  // generation. Never throws.
  void clear_persisted_broker_auth() const;
  // The same, only while the pairing of `generation` is still the stored
  // one; false (nothing done) otherwise.
  bool clear_persisted_broker_auth_of(uint64_t generation) const;

  std::string path() const { return state_dir_ + "/broker_auth.json"; }
  const Keychain& keychain() const { return keychain_; }

  // Stores `secret` for the owner, agent and kind; gives the reference, or
  // the secret itself when the keychain refused it, or "" for an empty one.
  std::string _store_secret_reference(const std::string& owner_uid, const std::string& agent_id,
                                      const std::string& kind, const std::string& secret) const;
  // A reference gives its item's value ("" when missing); anything else
  // gives itself, trimmed.
  std::string _resolve_secret_reference(const std::string& value) const;

 private:
  std::string state_dir_;
  std::string local_agent_id_;
  std::string local_agent_instance_id_;
  Keychain keychain_;

  // Under the process-wide lock:
  uint64_t& generation_locked() const;
  void write_locked(const Json& pairing) const;
  void clear_locked() const;
};

}  // namespace lumora
