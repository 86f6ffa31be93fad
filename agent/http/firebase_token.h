// Firebase ID tokens: local verification and the account-lookup fallback.
//
// verify_firebase_id_token() checks a token the way Firebase documents it:
// RS256 signature against one of Google's published certificates (chosen by
// the header's "kid"), "aud" = project id, "iss" =
// "https://securetoken.google.com/<project>", "exp" in the future, "iat" and
// "auth_time" in the past, non-empty "sub". Certificates and the clock are
// arguments, so the function is pure.
//
// Emulator mode (FIREBASE_AUTH_EMULATOR_HOST set to a loopback address,
// read at use): tokens made by the Firebase Auth emulator are unsigned, so
// the algorithm and signature are not checked; every claim check still
// applies. The lookup fallback then goes to the emulator too. An emulator
// host that is not a loopback address is ignored: anyone could mint
// unsigned tokens for it.
//
// Tokens are never logged; log lines name only the kind of failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/cloud/http_client.h"
#include "agent/base/json.h"

namespace lumora {
struct Settings;
}

namespace lumora::http {

inline constexpr const char* kGoogleCertificatesUrl =
    "https://www.googleapis.com/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com";
inline constexpr const char* kIdentityToolkitBase = "https://identitytoolkit.googleapis.com";

// Outcome of a local verification: the claims (with "uid" = "sub"), or the
// failure's kind ("InvalidIdTokenError", "ExpiredIdTokenError", ...) and a
// description without the token.
struct TokenCheck {
  std::optional<Json> claims;
  std::string error_type;
  std::string error;
};

using CertificateMap = std::map<std::string, std::string>;  // kid -> PEM

TokenCheck verify_firebase_id_token(const std::string& token, const std::string& project_id,
                                    const CertificateMap& certificates, int64_t now_seconds,
                                    bool emulator = false);

// Seconds from a Cache-Control value's max-age; 0 when absent.
int64_t cache_control_max_age(const std::string& cache_control);

// Google's certificates, fetched over HTTPS and kept as long as the answer's
// Cache-Control allows. Thread-safe; fetches are serialised by mu_.
class CertificateCache {
 public:
  using Clock = std::function<int64_t()>;  // wall-clock seconds
  CertificateCache(HttpSender sender, Clock clock, std::string url = kGoogleCertificatesUrl);

  // Throws std::runtime_error when the certificates cannot be fetched.
  CertificateMap certificates();

 private:
  const HttpSender sender_;
  const Clock clock_;
  const std::string url_;
  std::mutex mu_;
  CertificateMap cached_;    // guarded by mu_
  int64_t expires_at_ = 0;   // guarded by mu_
};

// The REST lookup: POST <base>/v1/accounts:lookup?key=<api key>. Logs each
// failure as a warning and returns nothing; on success the claims
// {uid, email, email_verified, firebase: {sign_in_provider}}.
std::optional<Json> lookup_firebase_token(const std::string& token, const std::string& api_key,
                                          const std::string& endpoint_base,
                                          const HttpSender& sender);

// The base address of the lookup: the emulator's when `emulator_host` is
// non-empty, else Google's.
std::string identity_toolkit_base(const std::string& emulator_host);

// The emulator host ("host" or "host:port", trimmed) when the host is
// 127.0.0.1, localhost or [::1]; "" otherwise.
std::string loopback_emulator_host(const std::string& value);

// What decode_firebase_bearer_token() needs from its surroundings.
struct BearerDeps {
  // Project id of the initialised service account; nullopt when local
  // verification is not available.
  std::function<std::optional<std::string>()> project_id;
  std::function<CertificateMap()> certificates;  // may throw
  std::function<int64_t()> clock;
  std::function<std::string()> emulator_host;  // FIREBASE_AUTH_EMULATOR_HOST
  HttpSender sender;                           // for the lookup
};

// Reads a bearer token from an Authorization value and verifies it: locally
// first, then through the lookup. Claims or nothing; every failure logged.
std::optional<Json> decode_firebase_bearer_token(const std::string& authorization,
                                                 const Settings& settings,
                                                 const BearerDeps& deps);

}  // namespace lumora::http
