/*
 * Turns an Authorization header into user claims, or into nothing. decode_firebase_bearer_token()
 * extracts the token, verifies it locally when a project id is available, and otherwise, or when
 * that fails, asks the account lookup service. Both routes put the user id under "uid", so callers
 * need not know which one answered. CertificateCache holds state that outlives a call, behind its
 * own mutex; clock, network and emulator setting come in through arguments and callbacks.
 */
#include "agent/http/firebase_token.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "agent/cloud/broker_http.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora::http {

namespace {

// Leaves claims unset, which is how a caller tells failure from success. The type is what gets
// logged by the bearer check, so expiry passes its own.
TokenCheck invalid(const std::string& why, const char* type = "InvalidIdTokenError") {
  TokenCheck check;
  check.error_type = type;
  check.error = why;
  return check;
}

// Reads the PEM certificate, takes its public key and checks the SHA-256 signature with it. Each
// OpenSSL object is owned by a unique_ptr with its matching free function, so the early returns
// release whatever was made so far. Any failure along the way counts as a bad signature.
bool rs256_signature_ok(const std::string& pem, const std::string& signed_part,
                        const std::string& signature) {
  // The BIO reads straight from the string's buffer without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), &EVP_PKEY_free);
  // RS256 means RSA; a certificate with another kind of key is refused before its key is used.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // The result is compared with 1 because OpenSSL may return a negative value on errors, which
  // would pass as true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()),
                          signed_part.size()) == 1;
}

// A numeric claim; nullopt when absent or not a number.
std::optional<double> number_claim(const Json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Percent-encodes everything except letters, digits and "-_.~", so the value cannot end the query
// parameter or start another. "+" is byte 0x2B: its high half gives "2", its low half 11 gives
// "B", and the result is "%2B".
std::string query_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that values from 0x80 up do not become negative indexes into
  // hex.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Checks shape first, then signature, then claims, and stops at the first failure. Nothing is
// fetched and nothing is logged here.
TokenCheck verify_firebase_id_token(const std::string& token, const std::string& project_id,
                                    const CertificateMap& certificates, int64_t now,
                                    bool emulator) {
  auto first = token.find('.');
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, giving segments "a", "b" and
  // "c"; with no first dot, second becomes npos as well and the token is refused.
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return invalid("Token is not a JWT.");
  }
  auto header_text = base64_decode(std::string_view(token).substr(0, first), true);
  auto payload_text = base64_decode(std::string_view(token).substr(first + 1, second - first - 1), true);
  auto signature = base64_decode(std::string_view(token).substr(second + 1), true);
  if (!header_text || !payload_text || !signature) return invalid("Token segments are not Base64.");
  Json header = parse_json_or_discarded(*header_text);
  Json claims = parse_json_or_discarded(*payload_text);
  if (!header.is_object() || !claims.is_object()) return invalid("Token segments are not JSON objects.");

  if (!emulator) {
    if (text_field(header, "alg") != "RS256" || !header["alg"].is_string()) {
      return invalid("Token has an algorithm other than RS256.");
    }
    // A kid of another JSON type is treated like a missing one, since get<std::string>() would
    // throw on it.
    std::string kid = header.contains("kid") && header["kid"].is_string() ? header["kid"].get<std::string>() : "";
    if (kid.empty()) return invalid("Token has no key id.");
    auto cert = certificates.find(kid);
    if (cert == certificates.end()) return invalid("Token was signed by an unknown key.");
    // The signature covers the still-encoded text "header.payload" with its dot, so the original
    // characters are passed rather than the decoded JSON.
    if (!rs256_signature_ok(cert->second, token.substr(0, second), *signature)) {
      return invalid("Token signature is invalid.");
    }
  }

  // Without this, a token with an empty audience would match an empty project id. It applies in
  // emulator mode too.
  if (project_id.empty()) return invalid("Project id is not known.");
  auto aud = claims.find("aud");
  if (aud == claims.end() || !aud->is_string() || aud->get<std::string>() != project_id) {
    return invalid("Token has the wrong audience.");
  }
  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string() ||
      iss->get<std::string>() != "https://securetoken.google.com/" + project_id) {
    return invalid("Token has the wrong issuer.");
  }
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty() ||
      sub->get<std::string>().size() > 128) {
    return invalid("Token has no valid subject.");
  }
  auto exp = number_claim(claims, "exp");
  auto iat = number_claim(claims, "iat");
  auto auth_time = number_claim(claims, "auth_time");
  if (!exp || !iat || !auth_time) return invalid("Token lacks exp, iat or auth_time.");
  // No allowance is made for clock differences. With now at 1000, exp 1000 has expired and 1001 is
  // good, while iat and auth_time may be 1000 but not 1001.
  if (*exp <= static_cast<double>(now)) return invalid("Token has expired.", "ExpiredIdTokenError");
  if (*iat > static_cast<double>(now)) return invalid("Token was issued in the future.");
  if (*auth_time > static_cast<double>(now)) return invalid("Token has an authentication time in the future.");

  // Overwrites any "uid" the token itself carried, so the value is always the checked subject.
  claims["uid"] = sub->get<std::string>();
  TokenCheck ok;
  ok.claims = std::move(claims);
  return ok;
}

// Finds the directive in any letter case and reads the digits after it: "public, Max-Age=3600,
// no-transform" gives 3600. A directive without digits gives 0, the same as a missing one.
int64_t cache_control_max_age(const std::string& cache_control) {
  std::string lower = ascii_lower(cache_control);
  auto pos = lower.find("max-age=");
  if (pos == std::string::npos) return 0;
  pos += 8;
  int64_t value = 0;
  bool any = false;
  while (pos < lower.size() && lower[pos] >= '0' && lower[pos] <= '9') {
    value = value * 10 + (lower[pos] - '0');
    any = true;
    // Stops reading once the value passes 100000000, so a very long run of digits cannot overflow
    // the integer.
    if (value > 100000000) break;
    ++pos;
  }
  return any ? value : 0;
}

CertificateCache::CertificateCache(HttpSender sender, Clock clock, std::string url)
    : sender_(std::move(sender)), clock_(std::move(clock)), url_(std::move(url)) {}

CertificateMap CertificateCache::certificates() {
  // Held during the fetch as well: callers that arrive meanwhile wait, then find the fresh set
  // instead of each fetching their own.
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now = clock_();
  if (!cached_.empty() && now < expires_at_) return cached_;
  HttpRequest request;
  request.url = url_;
  HttpResponse answer = sender_(request, 10);
  if (answer.status != 200) {
    throw std::runtime_error(strfmt("certificate fetch answered %ld", answer.status));
  }
  Json body = parse_json_or_discarded(answer.body);
  if (!body.is_object()) throw std::runtime_error("certificate fetch returned no object");
  CertificateMap fresh;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.value().is_string()) fresh[it.key()] = it.value().get<std::string>();
  }
  // Each throw comes before cached_ is assigned, so a failed fetch leaves the old set and its
  // expiry alone. That set is not served once expired; the next call tries again.
  if (fresh.empty()) throw std::runtime_error("certificate fetch returned no certificates");
  cached_ = std::move(fresh);
  // Counted from the time before the request, so a slow fetch shortens the lifetime rather than
  // stretching it. Fetched at 1000 with max-age 600, the set is served up to 1599; with max-age 0
  // the next call fetches again.
  expires_at_ = now + cache_control_max_age(answer.header("Cache-Control"));
  return cached_;
}

std::string identity_toolkit_base(const std::string& emulator_host) {
  std::string host = trim(emulator_host);
  if (host.empty()) return kIdentityToolkitBase;
  // The emulator is reached over plain HTTP and serves the API below a path named after the real
  // host, so the lookup can append the same "/v1/..." to either base.
  return "http://" + host + "/identitytoolkit.googleapis.com";
}

std::string loopback_emulator_host(const std::string& value) {
  // The rest of the text after a matching name decides: nothing, or a colon and one to five
  // digits. "localhost:9099" leaves ":9099" and passes; "localhost.example" leaves ".example" and
  // yields "".
  std::string host = ascii_lower(trim(value));
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    std::string_view n = name;
    if (host.compare(0, n.size(), n) != 0) continue;
    std::string_view port = std::string_view(host).substr(n.size());
    if (port.empty()) return host;
    // Only digits may follow: "127.0.0.1:1@elsewhere" must not pass.
    if (port.size() < 2 || port.size() > 6 || port[0] != ':') return "";
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return "";
    }
    return host;
  }
  return "";
}

// Asks the service about the token and rebuilds claims from the first user record. The ways the
// answer can be unusable end in a warning and nullopt, each with its own text so the log tells
// them apart.
std::optional<Json> lookup_firebase_token(const std::string& token, const std::string& api_key,
                                          const std::string& endpoint_base,
                                          const HttpSender& sender) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint_base + "/v1/accounts:lookup?key=" + query_encode(api_key);
  request.headers = {{"Content-Type", "application/json"}};
  Json body = Json::object();
  body["idToken"] = token;
  request.body = body.dump();
  HttpResponse answer;
  try {
    answer = sender(request, 10);
  } catch (const TransportError& e) {
    std::string reason = trim(e.what());
    if (reason.empty()) {
      log_warning("Firebase token lookup request failed (TransportError).");
    } else {
      log_warning(strfmt("Firebase token lookup request failed (TransportError): %s", reason.c_str()));
    }
    return std::nullopt;
  }
  if (answer.status >= 400 || answer.status < 200) {
    std::string message;
    Json error = parse_json_or_discarded(answer.body);
    // The service puts its reason in error.message, so a 400 with INVALID_ID_TOKEN logs "failed
    // (400): INVALID_ID_TOKEN." A body of another shape logs the status alone.
    if (error.is_object() && error.contains("error") && error["error"].is_object()) {
      const Json& m = error["error"].value("message", Json());
      if (m.is_string()) message = m.get<std::string>();
    }
    log_warning(strfmt("Firebase token lookup failed (%ld)%s.", answer.status,
                       message.empty() ? "" : (": " + message).c_str()));
    return std::nullopt;
  }
  Json payload = parse_json_or_discarded(answer.body);
  // Text that does not parse is told apart from valid JSON of the wrong type, which the next check
  // handles.
  if (payload.is_discarded()) {
    log_warning("Firebase token lookup returned invalid JSON.");
    return std::nullopt;
  }
  if (!payload.is_object()) {
    log_warning("Firebase token lookup returned non-object payload.");
    return std::nullopt;
  }
  auto users = payload.find("users");
  if (users == payload.end() || !users->is_array() || users->empty()) {
    log_warning("Firebase token lookup returned no user records.");
    return std::nullopt;
  }
  const Json& user = (*users)[0];
  std::string local_id = user.is_object() ? text_field(user, "localId") : std::string();
  // Also covers a record that is not an object, because local_id is empty then. The find() on user
  // below relies on that.
  if (local_id.empty()) {
    log_warning("Firebase token lookup returned a user record without localId.");
    return std::nullopt;
  }
  std::string provider;
  auto infos = user.find("providerUserInfo");
  // Only the first provider entry is used; without one, sign_in_provider is an empty string.
  if (infos != user.end() && infos->is_array() && !infos->empty() && (*infos)[0].is_object()) {
    provider = text_field((*infos)[0], "providerId");
  }
  Json claims = Json::object();
  claims["uid"] = local_id;
  claims["email"] = text_field(user, "email");
  claims["email_verified"] = flag_field(user, "emailVerified");
  // Nested the way an ID token nests it, so code reading the provider works with either source.
  claims["firebase"] = Json::object({{"sign_in_provider", provider}});
  return claims;
}

std::optional<Json> decode_firebase_bearer_token(const std::string& authorization,
                                                 const Settings& settings,
                                                 const BearerDeps& deps) {
  // The scheme is matched in any letter case and needs its space: "Bearer abc" passes on the first
  // seven characters and leaves "abc". The length test comes first so that a short header is
  // turned away before the comparison.
  if (authorization.size() < 7 || ascii_lower(authorization.substr(0, 7)) != "bearer ") {
    log_warning(authorization.empty() ? "Bearer token missing from Authorization header."
                                      : "Authorization header was present but not a bearer token.");
    return std::nullopt;
  }
  std::string token = trim(authorization.substr(authorization.find(' ') + 1));
  if (token.empty()) {
    log_warning("Bearer token was empty.");
    return std::nullopt;
  }
  // Read on each call, so a changed setting takes effect at once. An empty result, whether unset
  // or not loopback, means normal mode with signatures checked.
  std::string emulator_host = deps.emulator_host ? loopback_emulator_host(deps.emulator_host()) : std::string();
  bool emulator = !emulator_host.empty();

  if (std::optional<std::string> project = deps.project_id ? deps.project_id() : std::nullopt) {
    TokenCheck check;
    try {
      // Emulator tokens are not checked against certificates, so none are fetched. Otherwise the
      // certificates are obtained first, and a failure to get them is caught below and named
      // CertificateFetchError.
      CertificateMap certs = emulator ? CertificateMap{} : deps.certificates();
      check = verify_firebase_id_token(token, *project, certs, deps.clock(), emulator);
    } catch (const std::exception&) {
      check.error_type = "CertificateFetchError";
    }
    if (check.claims) return check.claims;
    // Not final: after a local failure of any kind the token still goes to the lookup below,
    // provided an API key is configured.
    log_warning(strfmt("Firebase Admin token verification failed (%s).", check.error_type.c_str()));
  }

  if (trim(settings.FIREBASE_WEB_API_KEY).empty()) {
    log_warning(
        "FIREBASE_WEB_API_KEY is not configured; cannot validate bearer token without Admin SDK.");
    return std::nullopt;
  }
  return lookup_firebase_token(token, trim(settings.FIREBASE_WEB_API_KEY),
                               identity_toolkit_base(emulator_host), deps.sender);
}

}  // namespace lumora::http
