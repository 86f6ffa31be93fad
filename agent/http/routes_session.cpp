// GET /, GET /auth-config, GET /api/session, POST /api/agent/pair,
// POST /api/agent/link.
#include <stdexcept>

#include "agent/admin_page/admin_page.h"
#include "agent/cloud/agent_identity.h"
#include "agent/cloud/firebase_sync.h"
#include "agent/cloud/pairing.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/http/routes.h"
#include "agent/http/validation.h"

namespace lumora::http {

namespace {

constexpr const char* kBrokerUrlMissing = "Pairing broker URL is not configured.";
constexpr const char* kCannotReassign = "Cannot reassign local agent owner.";

// Offline auth is enough by itself; otherwise the claims must be a JSON object with a non-empty
// uid. session() and pair() test this before they ask for request_owner_uid(), so a request that
// names nobody is handled there as anonymous.
bool caller_identified(const RequestContext& ctx) {
  if (ctx.local_offline_auth) return true;
  return ctx.firebase_claims && ctx.firebase_claims->is_object() &&
         !text_field(*ctx.firebase_claims, "uid").empty();
}

// Looks at the claims only. A caller known just through local_offline_auth therefore gets "" here
// although caller_identified() is true for it, and session() must not read that "" as a different
// account.
std::string caller_uid(const RequestContext& ctx) {
  if (!ctx.firebase_claims || !ctx.firebase_claims->is_object()) return "";
  return text_field(*ctx.firebase_claims, "uid");
}

void maybe_set_session_cookie(const ApiContext& api, const Request& req, Response& res) {
  // Both conditions are needed because the cookie is built from LOCAL_SESSION_TOKEN: a request
  // from another machine gets the same response without the cookie.
  if (api.auth.local_offline_auth_available() && request_from_loopback(req)) {
    res.headers.emplace("Set-Cookie", local_session_cookie(api.settings.LOCAL_SESSION_TOKEN,
                                                           api.settings.LOCAL_SESSION_COOKIE_TTL_SECONDS));
  }
}

// The body's broker address; one that is empty or not http(s) counts as
// absent, and the configured broker is used instead.
std::string broker_address(const ApiContext& api, const std::optional<std::string>& from_body) {
  std::string base = from_body ? api.cloud.normalize_base_url(*from_body) : std::string();
  if (!base.empty()) return base;
  // The configured address goes through the same normalization, so the result can still be empty.
  // pair() and link() answer 400 in that case.
  return api.cloud.normalize_base_url(api.settings.PAIRING_BROKER_BASE_URL);
}

Response page(const ApiContext& api, const Request& req) {
  Response res;
  res.status = 200;
  res.content_type = "text/html; charset=utf-8";
  res.body = api.page_html;
  maybe_set_session_cookie(api, req, res);
  return res;
}

Response auth_config(const ApiContext& api, const Request& req) {
  Json body = Json::object();
  body["mode"] = api.settings.ADMIN_AUTH_MODE;
  // Outside firebase mode both members are left out rather than sent as null or false, so a reader
  // of this answer has to accept their absence.
  if (api.settings.firebase_mode()) {
    body["firebaseWebConfig"] = firebase_web_config(api.settings);
    // The same test as in maybe_set_session_cookie(), so in firebase mode the answer says true
    // exactly when it also carries the session cookie.
    body["localOfflineAuthAvailable"] =
        api.auth.local_offline_auth_available() && request_from_loopback(req);
  }
  add_admin_page_addresses(body, api.settings);
  Response res = json_response(200, body);
  // The answer depends on where the request came from and may carry a session cookie, so a stored
  // copy must not be replayed to another request.
  res.set_header("Cache-Control", "no-store");
  maybe_set_session_cookie(api, req, res);
  return res;
}

Response session(const ApiContext& api, const Request&, RequestContext& ctx) {
  std::string caller = caller_uid(ctx);
  std::string owner = trim(api.owner.current_owner_uid());
  // Taken before the fallback below, so it reports a stored owner only. With no stored owner and
  // an identified caller, ownerUid is filled from the request while claimed stays false.
  bool claimed = !owner.empty();
  if (owner.empty() && caller_identified(ctx)) owner = api.auth.request_owner_uid(ctx);
  std::string mismatch_detail = ctx.agent_owner_mismatch_detail ? trim(*ctx.agent_owner_mismatch_detail) : "";

  // The probe and the retry run before the status and the summary are read, so the answer
  // describes the state after them. Reading first would show publishes as pending that this very
  // request has just retried.
  api.cloud.probe_broker_pairing_now();
  Json last_retry = api.cloud.retry_pending_cloud_publishes();
  Json remote = api.cloud.remote_sync_status();
  Json publish = api.cloud.pending_publish_summary();
  // Setting a member by name throws on a JSON array or string, so anything but an object is
  // replaced before lastRetry is added.
  if (!publish.is_object()) publish = Json::object();
  publish["lastRetry"] = last_retry;

  Json body = Json::object();
  body["mode"] = api.settings.ADMIN_AUTH_MODE;
  body["ownerUid"] = owner;
  body["callerUid"] = caller;
  // Both sides must be known. Caller "u1" with owner "u2" gives true; an offline caller without
  // claims has an empty uid and gives false, whoever the owner is.
  body["ownerMismatch"] = !caller.empty() && !owner.empty() && caller != owner;
  body["ownerMismatchDetail"] = mismatch_detail;
  body["claimed"] = claimed;
  body["ownerPinned"] = !trim(api.settings.DEFAULT_OWNER_UID).empty();
  body["agentId"] = api.settings.LOCAL_AGENT_ID;
  body["agentInstanceId"] = api.settings.LOCAL_AGENT_INSTANCE_ID;
  body["remoteSync"] = remote;
  body["cloudPublish"] = publish;
  return json_response(200, body);
}

Response pair(const ApiContext& api, const Request& req, RequestContext& ctx) {
  BodyCheck check(req);
  auto key = check.text("pairingKey", true, 12, 512);
  auto broker_url = check.text("brokerBaseUrl", false, 0, 400);
  auto label_in = check.text("agentLabel", false, 0, 120);
  // Tested after all members are read, so one 422 lists every bad field. Past this point the
  // required key is known to be present and can be dereferenced.
  if (!check.ok()) return check.failure();

  // Being identified is optional here. An anonymous caller is passed to complete_pairing_claim()
  // as nullopt, which keeps "nobody is signed in" distinct from an owner with an empty name.
  bool identified = caller_identified(ctx);
  std::string caller_owner = identified ? api.auth.request_owner_uid(ctx) : "";

  std::string base = broker_address(api, broker_url);
  if (base.empty()) return detail_response(400, kBrokerUrlMissing);

  std::pair<std::string, std::string> parts;
  try {
    parts = api.cloud.parse_pairing_key(*key);
  } catch (const std::invalid_argument& e) {
    return detail_response(400, e.what());
  }

  std::string label = pairing_agent_label(api.settings, label_in.value_or(""), api.owner.host_name());

  Json answer;
  try {
    // The first call that involves the broker, placed after the body, the address and the key
    // format have been checked. A malformed key is the caller's error (400); a runtime_error from
    // the claim is reported as a failed upstream (502).
    answer = api.cloud.claim_pairing(base, parts.first, parts.second, label);
  } catch (const std::runtime_error& e) {
    return detail_response(502, e.what());
  }
  if (!answer.is_object()) answer = Json::object();

  PairingStore store;
  // complete_pairing_claim() changes the owner and the broker credentials through these callbacks.
  // They capture locals of this call by reference, so the store must not outlive it.
  store.apply_owner = [&](const std::string& owner) {
    OwnerOutcome outcome = api.owner.ensure_owner(owner, true);
    // The return value can only say whether the owner changed, so a refusal has to leave as an
    // exception.
    if (outcome.refused) throw OwnerPermissionError(outcome.refusal_text);
    return outcome.changed;
  };
  store.clear_broker_auth = [&] { api.cloud.clear_broker_auth(); };
  store.write_broker_auth = [&](const Json& fields) { api.cloud.write_broker_auth(fields); };
  const PairingOutcome outcome = complete_pairing_claim(
      api.settings, answer, identified ? std::optional<std::string>(caller_owner) : std::nullopt, base, store);
  // A refusal_status of 0 means the claim went through; any other value is sent as the HTTP
  // status.
  if (outcome.refusal_status != 0) return detail_response(outcome.refusal_status, outcome.refusal);
  if (outcome.device_token_stored) api.cloud.reload_remote_sync();

  // The broker's value wins and the local one fills the gap: an answer without agentLabel, or with
  // an empty one, reports the label that was sent with the claim.
  auto answer_text = [&](const char* key_name, const std::string& fallback) {
    std::string v = text_field(answer, key_name);
    return v.empty() ? fallback : v;
  };
  Json body = Json::object();
  body["paired"] = true;
  body["status"] = outcome.status.empty() ? "claimed" : outcome.status;
  body["pairingId"] = answer_text("pairingId", parts.first);
  body["ownerUid"] = outcome.owner;
  body["agentId"] = answer_text("agentId", api.settings.LOCAL_AGENT_ID);
  body["agentInstanceId"] = answer_text("agentInstanceId", api.settings.LOCAL_AGENT_INSTANCE_ID);
  body["agentLabel"] = answer_text("agentLabel", label);
  body["brokerBaseUrl"] = base;
  body["ownerReassigned"] = outcome.owner_changed;
  body["brokerDeviceTokenStored"] = outcome.device_token_stored;
  return json_response(200, body);
}

// Stores a device token that the caller already holds, without claiming anything at the broker.
// Every check comes before ensure_owner(), so a rejected request leaves the owner and the stored
// credentials as they were.
Response link(const ApiContext& api, const Request& req, RequestContext& ctx) {
  BodyCheck check(req);
  auto device_token_in = check.text("deviceToken", true, 8, 2048);
  auto broker_url = check.text("brokerBaseUrl", false, 0, 400);
  auto owner_in = check.text("ownerUid", false, 1, 256);
  auto agent_in = check.text("agentId", false, 1, 256);
  auto instance_in = check.text("agentInstanceId", false, 1, 256);
  auto session_token_in = check.text("deviceSessionToken", false, 1, 4096);
  auto session_expiry_in = check.text("deviceSessionExpiresAt", false, 4, 120);
  if (!check.ok()) return check.failure();

  std::string caller_owner = api.auth.request_owner_uid(ctx);
  std::string owner = api.owner.normalize_owner_uid(owner_in ? *owner_in : caller_owner);
  // An ownerUid in the body can only confirm the account making the request; it can't hand the
  // agent to another one.
  if (owner != caller_owner) {
    return detail_response(403, "Cannot link this local agent to a different signed-in account.");
  }
  std::string agent_id = agent_in ? trim(*agent_in) : "";
  // A blank agentId such as "  " passes the length check but trims to nothing, and then counts as
  // absent.
  if (agent_id.empty()) agent_id = api.settings.LOCAL_AGENT_ID;
  if (agent_id != api.settings.LOCAL_AGENT_ID) {
    return detail_response(409, "Provided agentId does not match this local agent.");
  }
  std::string instance_id = api.settings.LOCAL_AGENT_INSTANCE_ID;
  if (instance_in) {
    instance_id = api.cloud.normalize_agent_instance_id(*instance_in);
    if (instance_id != api.settings.LOCAL_AGENT_INSTANCE_ID) {
      return detail_response(409, "Provided agentInstanceId does not match this local agent.");
    }
  }
  std::string base = broker_address(api, broker_url);
  if (base.empty()) return detail_response(400, kBrokerUrlMissing);
  std::string device_token = trim(*device_token_in);
  // The minimum of 8 was counted before trimming, so a token of eight spaces gets this far and is
  // stopped here.
  if (device_token.empty()) return detail_response(400, "Device token is required.");

  OwnerOutcome outcome = api.owner.ensure_owner(owner, true);
  if (outcome.refused) {
    std::string text = trim(outcome.refusal_text);
    return detail_response(403, text.empty() ? kCannotReassign : text);
  }
  // Credentials kept for the previous owner are dropped before the new ones are written.
  if (outcome.changed) api.cloud.clear_broker_auth();

  Json fields = Json::object();
  fields["ownerUid"] = owner;
  fields["agentId"] = api.settings.LOCAL_AGENT_ID;
  fields["agentInstanceId"] = instance_id;
  fields["brokerBaseUrl"] = base;
  fields["deviceToken"] = device_token;
  // Optional session values that were not sent are written as empty strings, so the record has the
  // same members each time.
  fields["deviceSessionToken"] = session_token_in ? trim(*session_token_in) : "";
  fields["deviceSessionExpiresAt"] = session_expiry_in ? trim(*session_expiry_in) : "";
  api.cloud.write_broker_auth(fields);
  // Must follow the write, as the reload is meant to pick up the new credentials; the remoteSync
  // status in the answer is read after it.
  api.cloud.reload_remote_sync();

  Json body = Json::object();
  body["linked"] = true;
  body["ownerUid"] = owner;
  body["agentId"] = api.settings.LOCAL_AGENT_ID;
  body["brokerBaseUrl"] = base;
  body["ownerReassigned"] = outcome.changed;
  body["remoteSync"] = api.cloud.remote_sync_status();
  return json_response(200, body);
}

}  // namespace

std::vector<Route> session_routes(const ApiContext& api) {
  // The handlers keep this pointer, so the ApiContext must outlive the returned routes.
  const ApiContext* a = &api;
  std::vector<Route> routes;
  routes.push_back({"GET", std::regex("/"), [a](const Request& r, RequestContext&) { return page(*a, r); }});
  routes.push_back({"GET", std::regex("/auth-config"),
                    [a](const Request& r, RequestContext&) { return auth_config(*a, r); }});
  routes.push_back({"GET", std::regex("/api/session"),
                    [a](const Request& r, RequestContext& c) { return session(*a, r, c); }});
  routes.push_back({"POST", std::regex("/api/agent/pair"),
                    [a](const Request& r, RequestContext& c) { return pair(*a, r, c); }});
  routes.push_back({"POST", std::regex("/api/agent/link"),
                    [a](const Request& r, RequestContext& c) { return link(*a, r, c); }});
  return routes;
}

}  // namespace lumora::http
