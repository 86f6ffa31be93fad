/*
 * Carries a pairing answer into local state in a fixed order: check the answer, choose an owner,
 * apply it, drop old credentials, write new ones. Checks and owner choice come before the first
 * change, which goes through the PairingStore callbacks. The file-backed store built here shares
 * one CredentialStore between its clear and write callbacks.
 */
#include "agent/cloud/pairing.h"

#include <memory>

#include "agent/base/settings.h"
#include "agent/base/text.h"
#include "agent/cloud/agent_identity.h"
#include "agent/cloud/credential_store.h"

namespace lumora {

PairingOutcome complete_pairing_claim(const Settings& settings, const Json& answer_in,
                                      const std::optional<std::string>& caller_owner,
                                      const std::string& base_url, const PairingStore& store) {
  const Json answer = answer_in.is_object() ? answer_in : Json::object();
  PairingOutcome out;
  auto refuse = [&](int status, std::string text) {
    out.refusal_status = status;
    out.refusal = std::move(text);
    return out;
  };
  out.status = ascii_lower(text_field(answer, "status"));
  if (!pairing_claim_completed(answer)) return refuse(409, "Pairing did not complete. Try a new key.");

  const std::string broker_owner = text_field(answer, "ownerUid");
  // An answer without an owner passes, as there is nothing to compare, and the caller's owner is
  // used below. With "bob" in the answer and "alice" calling, the claim ends in 409.
  if (caller_owner && !broker_owner.empty() && broker_owner != *caller_owner) {
    return refuse(409, "This pairing key belongs to a different signed-in account.");
  }
  out.owner = broker_owner;
  if (out.owner.empty() && caller_owner) out.owner = *caller_owner;
  if (out.owner.empty()) out.owner = trim(settings.DEFAULT_OWNER_UID);
  if (out.owner.empty()) return refuse(500, "Pairing owner is missing.");

  try {
    out.owner_changed = store.apply_owner(out.owner);
  } catch (const OwnerPermissionError& e) {
    const std::string text = trim(e.what());
    return refuse(403, text.empty() ? "Cannot reassign local agent owner." : text);
  }
  // Must run before the write below, or it would erase the new token.
  if (out.owner_changed) store.clear_broker_auth();

  const std::string device_token = extract_broker_device_token(answer);
  if (!device_token.empty()) {
    store.write_broker_auth(broker_auth_from_claim(settings, answer, out.owner, base_url, device_token));
    out.device_token_stored = true;
  }
  return out;
}

PairingStore pairing_store_for_files(const Settings& settings) {
  auto credentials = std::make_shared<CredentialStore>(settings);
  PairingStore store;
  // `settings` is captured by reference and must outlive the store; the shared_ptr keeps the
  // credentials alive with the callbacks.
  store.apply_owner = [&settings](const std::string& owner) {
    return ensure_agent_owner_for_uid(settings, owner, /*allow_reassign=*/true).second;
  };
  store.clear_broker_auth = [credentials] { credentials->clear_persisted_broker_auth(); };
  store.write_broker_auth = [credentials](const Json& fields) { credentials->write_persisted_broker_auth(fields); };
  return store;
}

}  // namespace lumora
