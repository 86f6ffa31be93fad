/*
 * Pairs this machine with a broker from the command line, sending its request through an injected
 * sender. The broker address and key are checked first, so bad input ends before anything is sent.
 * The request then goes to the local agent, and an empty result from that attempt is the one
 * signal to continue here: claim the key, complete the claim against the state files and report
 * the outcome.
 */
#include "agent/cloud/pair_tool.h"

#include "agent/cloud/agent_identity.h"
#include "agent/cloud/broker_http.h"
#include "agent/cloud/pairing.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {
namespace {

// Nothing listens on the agent's port: the agent is not running.
bool agent_is_down(const TransportError& e) { return e.kind == TransportFailure::Connect; }

// The agent's pairing endpoint. nullopt when the agent is not running;
// otherwise the exit status.
std::optional<int> pair_through_agent(const Settings& settings, const PairToolRequest& request,
                                      const std::string& base_url, const HttpSender& sender,
                                      std::ostream& out, std::ostream& err) {
  Json body{{"pairingKey", trim(request.key)}, {"brokerBaseUrl", base_url}};
  // A label of only whitespace counts as none, so the field is left out instead of being sent
  // blank.
  if (!trim(request.label).empty()) body["agentLabel"] = trim(request.label);
  HttpRequest call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(request.agent_port) + "/api/agent/pair";
  call.headers = {{"Content-Type", "application/json"}};
  // In firebase mode, or with the password unset or empty, the request carries no Authorization
  // header.
  if (!settings.firebase_mode() && settings.ADMIN_PASSWORD && !settings.ADMIN_PASSWORD->empty()) {
    call.headers.emplace_back("Authorization",
                              "Basic " + base64_encode(settings.ADMIN_USER + ":" + *settings.ADMIN_PASSWORD));
  }
  call.body = body.dump();
  HttpResponse answer;
  try {
    // The endpoint claims with the broker before it answers.
    answer = sender(call, settings.PAIRING_REQUEST_TIMEOUT_SECONDS + 15);
  } catch (const TransportError& e) {
    // Only a failed connection may return nullopt, because the caller then claims the key itself.
    // A time-out must return 1 instead, since an agent may still be handling the request.
    if (agent_is_down(e)) return std::nullopt;
    err << "lumora-pair: the running agent did not answer (" << e.what()
        << "). Nothing was stored; try again.\n";
    return 1;
  }
  if (answer.is_error()) {
    err << "lumora-pair: the running agent refused the pairing: "
        << _extract_http_error_detail(answer, strfmt("Pairing failed (%ld).", answer.status)) << "\n";
    return 1;
  }
  // The HTTP status has already decided success, so a body that is not a JSON object only leaves
  // the account name blank in the message.
  std::optional<Json> result = parse_json_body(answer.body);
  std::string owner = result && result->is_object() ? text_field(*result, "ownerUid") : "";
  out << "Paired with " << base_url << " for account " << owner << " through the running agent"
      << std::endl;
  return 0;
}

}  // namespace

int run_pair_tool(const Settings& settings, const PairToolRequest& request, const HttpSender& sender,
                  std::ostream& out, std::ostream& err) {
  std::string base_url =
      normalize_base_url(request.broker_url.empty() ? settings.PAIRING_BROKER_BASE_URL : request.broker_url);
  if (base_url.empty()) {
    err << "lumora-pair: Pairing broker URL is not configured.\n";
    return 2;
  }
  std::pair<std::string, std::string> parts;
  try {
    parts = parse_pairing_key(request.key);
  } catch (const std::invalid_argument& e) {
    err << "lumora-pair: " << e.what() << "\n";
    return 2;
  }
  // This tests whether a status is present, not its value: 0 from a successful pairing also
  // returns here.
  if (std::optional<int> status = pair_through_agent(settings, request, base_url, sender, out, err)) {
    return *status;
  }

  // The agent is not running: the endpoint's steps, here.
  const std::string label = pairing_agent_label(settings, request.label, host_name());
  Json answer = claim_pairing_with_broker(settings, base_url, parts.first, parts.second, label, sender);
  // With no identified caller, the check against a caller's account does not apply, and the owner
  // is the broker's or else the pinned one.
  const PairingOutcome outcome =
      complete_pairing_claim(settings, answer, std::nullopt, base_url, pairing_store_for_files(settings));
  if (outcome.refusal_status != 0) {
    err << "lumora-pair: " << outcome.refusal << "\n";
    return 1;
  }
  out << "Paired with " << base_url << " for account " << outcome.owner << std::endl;
  // The owner is already applied at this point, so a missing token is reported but the exit status
  // stays 0.
  if (!outcome.device_token_stored) {
    err << "lumora-pair: the broker gave no device token; no broker credentials were stored.\n";
  }
  return 0;
}

}  // namespace lumora
