// lumora-pair: pairs the local agent with a broker from the command line,
// the way the agent's pairing endpoint does, for set-ups where that
// endpoint cannot be reached (the agent is not running yet).
//
//   echo "$PAIRING_KEY" | lumora-pair --broker URL [--label TEXT]
//
// The pairing key is read from standard input so it never appears on a
// command line. Settings (state directory, agent id, keychain service) come
// from the same environment variables as the agent's. On success the
// agent's owner is set to the broker's account and the pairing is stored
// with the credential store; restart (or reload) the agent to use it.
#include <iostream>
#include <string>

#include "agent/cloud/agent_identity.h"
#include "agent/cloud/credential_store.h"
#include "agent/core/fs.h"
#include "agent/core/settings.h"
#include "agent/core/state_dir.h"
#include "agent/core/util.h"

namespace lumora {
namespace {

int pair(int argc, char** argv) {
  std::string broker_url;
  std::string label;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--broker") {
      broker_url = argv[i + 1];
    } else if (name == "--label") {
      label = argv[i + 1];
    } else {
      std::cerr << "lumora-pair: unknown option " << name << "\n";
      return 2;
    }
  }
  Settings settings = load_settings(process_env(), program_dir(), host_name(), home_dir());
  ensure_state_dirs(settings.STATE_DIR);
  settings.LOCAL_AGENT_INSTANCE_ID = load_or_create_agent_instance_id(settings);
  std::string base_url = normalize_base_url(broker_url.empty() ? settings.PAIRING_BROKER_BASE_URL : broker_url);
  if (base_url.empty()) {
    std::cerr << "lumora-pair: Pairing broker URL is not configured.\n";
    return 2;
  }
  std::string key;
  std::getline(std::cin, key);
  auto [pairing_id, pairing_token] = parse_pairing_key(key);
  label = trim(label);
  if (label.empty()) label = trim(host_name());
  if (label.empty()) label = settings.LOCAL_AGENT_ID;

  Json answer = claim_pairing_with_broker(settings, base_url, pairing_id, pairing_token, label);
  std::string status = ascii_lower(text_field(answer, "status"));
  if (!flag_field(answer, "paired") && status != "paired" && status != "claimed") {
    std::cerr << "lumora-pair: Pairing did not complete. Try a new key.\n";
    return 1;
  }
  std::string owner = text_field(answer, "ownerUid");
  if (owner.empty()) owner = trim(settings.DEFAULT_OWNER_UID);
  if (owner.empty()) {
    std::cerr << "lumora-pair: Pairing owner is missing.\n";
    return 1;
  }
  auto [applied, changed] = ensure_agent_owner_for_uid(settings, owner, /*allow_reassign=*/true);
  CredentialStore store(settings);
  if (changed) store.clear_persisted_broker_auth();
  std::string token = extract_broker_device_token(answer);
  if (token.empty()) {
    std::cerr << "lumora-pair: the broker gave no device token.\n";
    return 1;
  }
  std::string agent_id = text_field(answer, "agentId");
  std::string instance = text_field(answer, "agentInstanceId");
  std::string answer_url = text_field(answer, "brokerBaseUrl");
  store.write_persisted_broker_auth(Json{{"ownerUid", applied},
                                         {"agentId", agent_id.empty() ? settings.LOCAL_AGENT_ID : agent_id},
                                         {"agentInstanceId", instance.empty() ? settings.LOCAL_AGENT_INSTANCE_ID : instance},
                                         {"brokerBaseUrl", answer_url.empty() ? base_url : answer_url},
                                         {"deviceToken", token},
                                         {"deviceSessionToken", ""},
                                         {"deviceSessionExpiresAt", ""}});
  std::cout << "Paired with " << base_url << " for account " << applied << std::endl;
  return 0;
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  try {
    return lumora::pair(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "lumora-pair: " << e.what() << "\n";
    return 1;
  }
}
