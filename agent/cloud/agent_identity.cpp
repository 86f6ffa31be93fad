/*
 * Keeps track of which account owns this agent and which instance id it runs under, and carries a
 * pairing from its key to the credential fields. A pairing runs through parse_pairing_key(),
 * claim_pairing_with_broker(), pairing_claim_completed() and extract_broker_device_token(), and
 * broker_auth_from_claim() then builds the fields for its caller. Ownership is separate: an
 * account pinned in the settings goes before agent_owner.json, which is used only under
 * agent_owner_lock(). The two state files treat failure differently: an unreadable instance file
 * is replaced with a fresh id, while an unreadable owner file refuses the request.
 */
#include "agent/cloud/agent_identity.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "agent/cloud/broker_http.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/own_limits.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {
namespace {

// Guards agent_owner.json: its read-check-write in
// ensure_agent_owner_for_uid() and the read in current_agent_owner_uid().
std::recursive_mutex& agent_owner_lock() {
  // Created on first use, which C++ makes thread-safe, so the lock is ready even for a caller that
  // runs during static initialisation.
  static std::recursive_mutex lock;
  return lock;
}

std::string owner_file(const Settings& settings) { return settings.STATE_DIR + "/agent_owner.json"; }
std::string instance_file(const Settings& settings) {
  return settings.STATE_DIR + "/agent_instance.json";
}

// Lets unique_ptr free the curl handle on each early return of normalize_base_url().
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part that is absent and a part that is empty both give "". The flag 0 asks for no decoding, so
// an escape such as %40 in a user name survives and the parts can be joined again. curl allocates
// the text, which must go back through curl_free().
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// The ownerUid of agent_owner.json, trimmed; "" when the file is missing or
// holds no object. Any other failure (unreadable, not JSON) throws
// ServiceUnavailableError: the owner is unknown, which is not the same as
// unclaimed. Caller holds agent_owner_lock().
std::string read_stored_owner(const Settings& settings) {
  std::string path = owner_file(settings);
  std::optional<std::string> text;
  Json data;
  try {
    text = read_file(path);
    if (!text) return "";
    data = parse_json(*text);
  } catch (const std::exception& e) {
    // The cause is logged here, and one exception type leaves the function. Returning "" instead
    // would look like an unclaimed agent, and ensure_agent_owner_for_uid() would then hand it to
    // whoever asked.
    log_error_details(strfmt("Failed reading %s. The request that needs the agent's owner is refused.",
                             path.c_str()),
                      e);
    throw ServiceUnavailableError(std::string("The agent's owner could not be read (") + e.what() +
                                  "); nothing was changed. Try again; if this persists, check " + path +
                                  ".");
  }
  if (!data.is_object()) return "";
  return text_field(data, "ownerUid");
}

// Replaces the whole file, so a field other than these three does not survive a claim. The caller
// must hold agent_owner_lock() from its read up to this write.
void write_stored_owner(const Settings& settings, const std::string& uid) {
  Json data = Json::object();
  data["ownerUid"] = uid;
  data["agentId"] = settings.LOCAL_AGENT_ID;
  data["updatedAt"] = now_iso();
  write_file_atomic(owner_file(settings), dump_ascii(data, 2) + "\n", 0600);
}

}  // namespace

// Does not look at agent_owner.json, so an empty value does not turn into the account that claimed
// the agent; current_agent_owner_uid() answers that question.
std::string normalize_owner_uid(std::string_view value, const Settings& settings) {
  std::string uid = trim(value);
  if (!uid.empty()) return uid;
  std::string pinned = trim(settings.DEFAULT_OWNER_UID);
  return pinned.empty() ? "local-admin" : pinned;
}

std::string normalize_base_url(std::string_view value) {
  std::string text = trim(value);
  if (text.empty()) return "";
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return "";
  // Unknown schemes are let through here and turned away by the scheme check below. No flag asks
  // curl to guess, so text without a scheme, such as "example.com", fails at this point.
  // CURLU_PATH_AS_IS leaves "." and ".." segments as they were written.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return "";
  }
  std::string scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME));
  std::string host = url_part(url.get(), CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || host.empty()) return "";
  std::string bare_host = ascii_lower(host);
  // curl returns an IPv6 host in its brackets. They are removed only for the comparison, so
  // "[::1]" matches "::1", while the result is built from the host with brackets, as a URL needs.
  if (bare_host.size() > 2 && bare_host.front() == '[' && bare_host.back() == ']') {
    bare_host = bare_host.substr(1, bare_host.size() - 2);
  }
  bool local = bare_host == "localhost" || bare_host == "::1" || bare_host == "127.0.0.1";
  if (scheme == "http" && !local) scheme = "https";

  std::string user = url_part(url.get(), CURLUPART_USER);
  std::string password = url_part(url.get(), CURLUPART_PASSWORD);
  std::string port = url_part(url.get(), CURLUPART_PORT);
  std::string path = url_part(url.get(), CURLUPART_PATH);
  // Parameters of the last path segment (";...") are dropped with the query.
  size_t last_slash = path.rfind('/');
  // The search starts at the last slash, so parameters of earlier segments stay: "/a;b/c;d"
  // becomes "/a;b/c".
  size_t semicolon = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semicolon != std::string::npos) path.resize(semicolon);

  std::string out = scheme + "://";
  if (!user.empty() || !password.empty()) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  // The port is present only if the input gave one, because curl was not asked to fill in the
  // default for the scheme.
  if (!port.empty()) out += ":" + port;
  // curl reports "/" when the address has no path. The loop below removes it along with any other
  // trailing slashes, so callers can append a path that starts with "/".
  out += path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string collapse_to_identifier(std::string_view value, size_t max_length) {
  return identifier_form(value, "._-", max_length);
}

std::string normalize_agent_instance_id(std::string_view value) {
  return collapse_to_identifier(value, 160);
}

std::string load_or_create_agent_instance_id(const Settings& settings) {
  std::string path = instance_file(settings);
  try {
    std::optional<std::string> text = read_file(path);
    if (text) {
      Json data = parse_json(*text);
      if (data.is_object()) {
        // A stored id is normalised again before use, so an edited file still yields a well-formed
        // id. If nothing is left of it, control falls through to making a new one.
        std::string id = normalize_agent_instance_id(text_field(data, "agentInstanceId"));
        if (!id.empty()) return id;
      }
    }
  } catch (const std::exception& e) {
    // The exception stops here on purpose of the flow below: a damaged file costs the agent its
    // old id but does not keep it from starting.
    log_error_details(strfmt("Failed reading %s. Regenerating agent instance id.", path.c_str()), e);
  }
  // The random part tells apart installations that share the same agent id.
  std::string id = normalize_agent_instance_id(settings.LOCAL_AGENT_ID + "-" +
                                               ascii_lower(random_urlsafe_text(18)));
  if (id.empty()) id = normalize_agent_instance_id(settings.LOCAL_AGENT_ID + "-instance");
  Json data = Json::object();
  data["agentInstanceId"] = id;
  data["updatedAt"] = now_iso();
  // This write is outside the try block, so a failure reaches the caller. Otherwise the agent
  // would run with an id that changes at the next start.
  write_file_atomic(path, dump_ascii(data, 2) + "\n", 0644);
  return id;
}

std::pair<std::string, std::string> parse_pairing_key(std::string_view key) {
  std::string text = trim(key);
  // Only the first dot separates, so the token may contain dots: " ab . c.d " gives "ab" and
  // "c.d".
  size_t dot = text.find('.');
  if (dot != std::string::npos) {
    std::string id = trim(std::string_view(text).substr(0, dot));
    std::string token = trim(std::string_view(text).substr(dot + 1));
    if (!id.empty() && !token.empty()) return {id, token};
  }
  // A key without a dot and a key with an empty half both end here, and the message does not
  // repeat the key.
  throw std::invalid_argument("Pairing key is invalid. Generate a new key and try again.");
}

Json claim_pairing_with_broker(const Settings& settings, const std::string& base_url,
                               const std::string& pairing_id, const std::string& pairing_token,
                               const std::string& agent_label, const HttpSender& sender) {
  Json body = Json::object();
  body["pairingId"] = pairing_id;
  body["pairingToken"] = pairing_token;
  body["agentId"] = settings.LOCAL_AGENT_ID;
  body["agentInstanceId"] = settings.LOCAL_AGENT_INSTANCE_ID;
  body["agentLabel"] = agent_label;
  body["platform"] = "macos";
  body["version"] = settings.CATALOG_AGENT_VERSION;

  HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/api/pairings/claim";
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", "catalog-agent/" + settings.CATALOG_AGENT_VERSION},
                     {"X-Agent-Version", settings.CATALOG_AGENT_VERSION}};
  request.body = body.dump();

  HttpResponse answer;
  try {
    // A caller can supply its own sender, for instance with other trust settings or in a test.
    // Only transport failures are translated below; an HTTP error status comes back as an answer
    // and is handled after the try block.
    answer = sender ? sender(request, settings.PAIRING_REQUEST_TIMEOUT_SECONDS)
                    : open_url_without_redirects(request, settings.PAIRING_REQUEST_TIMEOUT_SECONDS);
  } catch (const TransportError& e) {
    // A time-out gets its own short text. The other failures share one sentence, to which the
    // reason and any fitting hints are added.
    if (e.kind == TransportFailure::Timeout) {
      throw std::runtime_error("Timed out while contacting pairing service.");
    }
    std::string reason = trim(e.what());
    std::string text = "Could not reach pairing service. Verify broker URL and network access.";
    if (!reason.empty()) text += " (" + reason + ")";
    // The text is searched as well as the kind, so a name lookup failure reported under another
    // kind still gets the DNS hint.
    if (e.kind == TransportFailure::Resolve ||
        ascii_lower(reason).find("name or service not known") != std::string::npos) {
      text += " Check DNS/network egress from this machine.";
    }
    if (ascii_lower(reason).find("certificate verify failed") != std::string::npos) {
      text +=
          " Install or update the CA certificates that this service trusts (the system's "
          "ca-certificates) and try again.";
    }
    throw std::runtime_error(text);
  }

  // A redirect is reported and not followed, so the pairing token is not sent on to the address in
  // Location. That address goes into the message to help correct the broker URL.
  if (answer.is_redirect()) {
    std::string text = strfmt(
        "Pairing service redirected the request (%ld). Verify broker URL uses HTTPS.", answer.status);
    std::string location = answer.header("Location");
    if (!location.empty()) text += " Location: " + location;
    throw std::runtime_error(text);
  }
  if (answer.is_error()) {
    throw std::runtime_error(_extract_http_error_detail(
        answer, strfmt("Pairing service rejected the request (%ld).", answer.status)));
  }
  // A success without a body is not an error here, but the empty object carries neither a paired
  // flag nor a status to show that the claim was completed.
  if (answer.body.empty()) return Json::object();
  std::optional<Json> parsed = parse_json_body(answer.body);
  if (!parsed) throw std::runtime_error("Pairing service returned an invalid response.");
  if (!parsed->is_object()) throw std::runtime_error("Pairing service returned an unexpected response.");
  return *parsed;
}

// Names at the top level go before nested ones, and an empty value does not end the search:
// {"deviceToken":"","device":{"token":"t1"}} gives "t1".
std::string extract_broker_device_token(const Json& answer) {
  if (!answer.is_object()) return "";
  for (const char* key : {"deviceToken", "brokerDeviceToken", "device_token", "deviceAuthToken"}) {
    std::string v = text_field(answer, key);
    if (!v.empty()) return v;
  }
  // A missing key and a value that is not an object both count as no token, so an answer of
  // another shape does not throw here.
  auto nested = [&answer](const char* object_key, const char* key) -> std::string {
    auto it = answer.find(object_key);
    if (it == answer.end() || !it->is_object()) return "";
    return text_field(*it, key);
  };
  for (auto [object_key, key] : {std::pair{"device", "token"}, std::pair{"device", "deviceToken"},
                                 std::pair{"agent", "deviceToken"}, std::pair{"pairing", "deviceToken"}}) {
    std::string v = nested(object_key, key);
    if (!v.empty()) return v;
  }
  return "";
}

std::string pairing_agent_label(const Settings& settings, std::string_view given,
                                std::string_view host_name) {
  std::string label = trim(given);
  if (label.empty()) label = trim(host_name);
  if (label.empty()) label = settings.LOCAL_AGENT_ID;
  return label;
}

// Looks only at the flag and the status. Whether the answer also holds a device token is a
// separate question for extract_broker_device_token().
bool pairing_claim_completed(const Json& answer) {
  if (!answer.is_object()) return false;
  std::string status = ascii_lower(text_field(answer, "status"));
  return flag_field(answer, "paired") || status == "paired" || status == "claimed";
}

Json broker_auth_from_claim(const Settings& settings, const Json& answer, const std::string& owner,
                            const std::string& base_url, const std::string& device_token) {
  // An empty field in the answer counts as missing, so it cannot blank out the agent's own id or
  // address.
  auto answer_text = [&](const char* key, const std::string& fallback) {
    std::string v = answer.is_object() ? text_field(answer, key) : "";
    return v.empty() ? fallback : v;
  };
  Json fields = Json::object();
  fields["ownerUid"] = owner;
  fields["agentId"] = answer_text("agentId", settings.LOCAL_AGENT_ID);
  fields["agentInstanceId"] = answer_text("agentInstanceId", settings.LOCAL_AGENT_INSTANCE_ID);
  fields["brokerBaseUrl"] = answer_text("brokerBaseUrl", base_url);
  // The token is passed in because an answer may hold it in several places, and this function does
  // not search for it.
  fields["deviceToken"] = device_token;
  fields["deviceSessionToken"] = "";
  fields["deviceSessionExpiresAt"] = "";
  return fields;
}

std::string current_agent_owner_uid(const Settings& settings) {
  std::string pinned = trim(settings.DEFAULT_OWNER_UID);
  // With a pinned account neither the lock nor the file is touched, so a damaged agent_owner.json
  // has no effect.
  if (!pinned.empty()) return pinned;
  std::lock_guard<std::recursive_mutex> hold(agent_owner_lock());
  return read_stored_owner(settings);
}

// With "a" stored, a claim by "a" returns {"a", false}. A claim by "b" throws, unless
// allow_reassign is set, in which case the file is rewritten and {"b", true} returned.
std::pair<std::string, bool> ensure_agent_owner_for_uid(const Settings& settings,
                                                        std::string_view uid_in,
                                                        bool allow_reassign) {
  std::string uid = trim(uid_in);
  if (uid.empty()) throw std::invalid_argument("Missing account id.");
  std::string pinned = trim(settings.DEFAULT_OWNER_UID);
  // A pinned account cannot be reassigned: allow_reassign is not consulted here, and nothing is
  // written.
  if (!pinned.empty()) {
    if (uid != pinned) throw OwnerPermissionError("This local agent is pinned to a different account.");
    return {pinned, false};
  }
  // Held from the read to the write. Without it, two first claims could both find no owner, and
  // both would report success while only the later one stayed in the file.
  std::lock_guard<std::recursive_mutex> hold(agent_owner_lock());
  std::string stored = read_stored_owner(settings);
  if (stored.empty()) {
    // The write comes before the log line and the return, so a failed write throws and the claim
    // is not reported as done.
    write_stored_owner(settings, uid);
    log_info(strfmt("Local agent claimed by account id: %s", uid.c_str()));
    return {uid, true};
  }
  if (stored == uid) return {stored, false};
  if (!allow_reassign) throw OwnerPermissionError("This local agent belongs to a different account.");
  write_stored_owner(settings, uid);
  log_info(strfmt("Local agent ownership reassigned from account id %s to %s.", stored.c_str(),
                  uid.c_str()));
  return {uid, true};
}

}  // namespace lumora
