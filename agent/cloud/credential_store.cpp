/*
 * Keeps a broker pairing in a JSON file whose token fields normally hold keychain references, and
 * turns them back into tokens on reading. A write passes plain values through
 * _store_secret_reference into the file; a read goes back through _resolve_secret_reference. The
 * public read, write and clear methods take the process-wide mutex, then call the *_locked
 * helpers, which rely on it being held. The generation number obtained from a read is handed back
 * with a later session save or conditional clear, which is refused if the number has moved on.
 */
#include "agent/cloud/credential_store.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "agent/cloud/agent_identity.h"
#include "agent/cloud/broker_http.h"
#include "agent/base/digest.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {
namespace {

// Part of both the readable name and the digest of a keychain account, so another spelling here
// would point at different items.
constexpr const char* kDeviceTokenKind = "device-token";
constexpr const char* kDeviceSessionKind = "device-session";

// Guards broker_auth.json and the keychain items it refers to, for every
// CredentialStore of the process.
std::mutex& broker_auth_lock() {
  // Not recursive: code holding it may call the *_locked helpers, but not a public method that
  // locks again.
  static std::mutex lock;
  return lock;
}

std::string or_default(std::string value, const std::string& def) {
  return value.empty() ? def : value;
}

}  // namespace

std::string _keychain_account_name(const std::string& owner_uid, const std::string& agent_id,
                                   const std::string& kind) {
  std::string owner = or_default(_normalize_keychain_account(owner_uid), "owner");
  std::string agent = or_default(_normalize_keychain_account(agent_id), "agent");
  std::string kind_part = or_default(_normalize_keychain_account(kind), "token");
  // Hashes the normalised parts, so owners "UID-Abc" and "uid-abc" share one item. With no owner
  // or agent the hashed text is "owner:agent:device-token".
  std::string digest = sha256_hex(owner + ":" + agent + ":" + kind_part).substr(0, 16);
  return "catalog-" + kind_part + "-" + digest;
}

std::string _parse_keychain_reference(const std::string& value) {
  std::string text = trim(value);
  static const std::string kPrefix = "keychain:";
  // The size test comes first so that a short token is rejected without comparing a cut-off
  // prefix.
  if (text.size() < kPrefix.size() || ascii_lower(text.substr(0, kPrefix.size())) != kPrefix) {
    return "";
  }
  return _normalize_keychain_account(trim(text.substr(kPrefix.size())));
}

CredentialStore::CredentialStore(const Settings& settings, std::string security_bin)
    : state_dir_(settings.STATE_DIR),
      local_agent_id_(settings.LOCAL_AGENT_ID),
      local_agent_instance_id_(settings.LOCAL_AGENT_INSTANCE_ID),
      keychain_(or_default(trim(settings.KEYCHAIN_SERVICE_NAME), "com.keldra.agent"),
                std::move(security_bin)) {}

std::string CredentialStore::_store_secret_reference(const std::string& owner_uid,
                                                     const std::string& agent_id,
                                                     const std::string& kind,
                                                     const std::string& secret_in) const {
  std::string secret = trim(secret_in);
  if (secret.empty()) return "";
  std::string account = _keychain_account_name(owner_uid, agent_id, kind);
  // The caller can't tell from the call itself whether the keychain took the secret; it has to run
  // _parse_keychain_reference on the result.
  if (keychain_.set_secret(account, secret)) return "keychain:" + account;
  return secret;
}

std::string CredentialStore::_resolve_secret_reference(const std::string& value) const {
  std::string account = _parse_keychain_reference(value);
  if (!account.empty()) return keychain_.get_secret(account);
  return trim(value);
}

uint64_t& CredentialStore::generation_locked() const {
  // Keyed by path and shared by the whole process, so two stores on the same file see one count. A
  // path starts at 0 on first use, and the returned reference stays valid because map nodes do not
  // move.
  static std::map<std::string, uint64_t> generations;
  return generations[path()];
}

Json CredentialStore::read_persisted_broker_auth(uint64_t* generation) const {
  std::lock_guard<std::mutex> hold(broker_auth_lock());
  // Taken under the same lock as the file read, and before the early returns, so the caller gets a
  // matching number even when the result is empty.
  if (generation) *generation = generation_locked();
  std::string file = path();
  Json data;
  try {
    std::optional<std::string> text = read_file(file);
    if (!text) return Json::object();
    data = parse_json(*text);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed reading %s. Ignoring broker auth state.", file.c_str()), e);
    return Json::object();
  }
  if (!data.is_object()) return Json::object();

  std::string owner = text_field(data, "ownerUid");
  std::string agent = or_default(text_field(data, "agentId"), local_agent_id_);
  // Two copies from here on: result receives the plain tokens for the caller, while data keeps
  // what may go back to disk.
  Json result = data;
  bool migrated = false;
  for (auto [field, kind] : {std::pair{"deviceToken", kDeviceTokenKind},
                             std::pair{"deviceSessionToken", kDeviceSessionKind}}) {
    std::string stored = text_field(data, field);
    std::string value = _resolve_secret_reference(stored);
    result[field] = value;
    // Only a plain, non-empty token is moved. A reference whose item is missing resolves to "" and
    // stays in the file as it was.
    if (!value.empty() && _parse_keychain_reference(stored).empty()) {
      std::string reference = _store_secret_reference(owner, agent, kind, value);
      // If the keychain refused, the reference is the token itself; the field is left alone and
      // the next read tries again.
      if (!_parse_keychain_reference(reference).empty()) {
        data[field] = reference;
        migrated = true;
      }
    }
  }
  if (migrated) {
    try {
      // The generation stays the same, since the pairing has not changed. A failed write is only
      // logged: the file still holds the plain token and the result is already complete.
      write_file_atomic(file, dump_ascii(data, 2) + "\n", 0600);
    } catch (const std::exception& e) {
      log_error_details("Failed migrating broker auth secrets into Keychain.", e);
    }
  }
  return result;
}

void CredentialStore::write_persisted_broker_auth(const Json& pairing) const {
  std::lock_guard<std::mutex> hold(broker_auth_lock());
  // Raised before the write, so session saves of the earlier pairing are refused even if writing
  // throws.
  ++generation_locked();
  write_locked(pairing);
}

bool CredentialStore::write_persisted_broker_session(const Json& pairing, uint64_t generation) const {
  std::lock_guard<std::mutex> hold(broker_auth_lock());
  // Check and write share one hold of the lock, so no clear can slip between them. For example, a
  // save that read generation 3 is dropped once a clear has made it 4. A successful save leaves
  // the number as it is, so it can be used again.
  if (generation_locked() != generation) return false;
  write_locked(pairing);
  return true;
}

void CredentialStore::write_locked(const Json& pairing) const {
  std::string owner = text_field(pairing, "ownerUid");
  std::string agent = or_default(text_field(pairing, "agentId"), local_agent_id_);
  std::string instance = or_default(normalize_agent_instance_id(text_field(pairing, "agentInstanceId")),
                                    local_agent_instance_id_);
  // The keychain is updated before the file, so a reference is written only after its item has
  // been stored.
  std::string device = _store_secret_reference(owner, agent, kDeviceTokenKind,
                                               text_field(pairing, "deviceToken"));
  std::string session = _store_secret_reference(owner, agent, kDeviceSessionKind,
                                                text_field(pairing, "deviceSessionToken"));
  if (device.empty()) keychain_.delete_secret(_keychain_account_name(owner, agent, kDeviceTokenKind));
  if (session.empty()) {
    keychain_.delete_secret(_keychain_account_name(owner, agent, kDeviceSessionKind));
  }
  Json data = Json::object();
  data["ownerUid"] = owner;
  data["agentId"] = agent;
  data["agentInstanceId"] = instance;
  data["brokerBaseUrl"] = normalize_base_url(text_field(pairing, "brokerBaseUrl"));
  data["deviceToken"] = device;
  data["deviceSessionToken"] = session;
  data["deviceSessionExpiresAt"] = text_field(pairing, "deviceSessionExpiresAt");
  data["updatedAt"] = now_iso();
  // Mode 0600 matters because a token the keychain refused is in this text as plain value.
  write_file_atomic(path(), dump_ascii(data, 2) + "\n", 0600);
}

void CredentialStore::clear_persisted_broker_auth() const {
  std::lock_guard<std::mutex> hold(broker_auth_lock());
  ++generation_locked();
  clear_locked();
}

bool CredentialStore::clear_persisted_broker_auth_of(uint64_t generation) const {
  std::lock_guard<std::mutex> hold(broker_auth_lock());
  if (generation_locked() != generation) return false;
  ++generation_locked();
  clear_locked();
  return true;
}

void CredentialStore::clear_locked() const {
  std::string file = path();
  try {
    // The file has to be read before it is deleted, since it names the items to remove. A file
    // that cannot be parsed is logged and still deleted below.
    std::optional<std::string> text = read_file(file);
    if (text) {
      Json data = parse_json(*text);
      if (data.is_object()) {
        std::string owner = text_field(data, "ownerUid");
        std::string agent = or_default(text_field(data, "agentId"), local_agent_id_);
        for (auto [field, kind] : {std::pair{"deviceToken", kDeviceTokenKind},
                                   std::pair{"deviceSessionToken", kDeviceSessionKind}}) {
          std::string account = _parse_keychain_reference(text_field(data, field));
          if (!account.empty()) keychain_.delete_secret(account);
          // Also removes the item under the derived name, which the field does not reveal when it
          // holds a plain token. Without an owner the name would fall back to the "owner"
          // placeholder, so this is skipped.
          if (!owner.empty()) keychain_.delete_secret(_keychain_account_name(owner, agent, kind));
        }
      }
    }
  } catch (const std::exception& e) {
    log_error_details("Failed cleaning broker auth secrets from Keychain.", e);
  }
  // A file that is already gone counts as cleared, which lets clear be called repeatedly.
  if (unlink(file.c_str()) != 0 && errno != ENOENT) {
    log_error_details(strfmt("Failed clearing %s.", file.c_str()),
                      std::system_error(errno, std::generic_category()));
  }
}

}  // namespace lumora
