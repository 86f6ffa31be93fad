// Service-account credentials and the process-wide Firebase Admin app.
//
// There is no Firebase Admin library for C++, so the agent keeps the little
// it needs itself: the service-account file (project, client e-mail, private
// key, token endpoint), an RS256-signed JWT assertion, and the OAuth access
// token that the assertion buys at the file's `token_uri`. The token is
// cached until shortly before it expires and refreshed under a lock, so
// concurrent callers trigger one exchange, not one each.
//
// The private key never appears in a log line, an error message or a token
// cache dump: errors name the file and the field, never the key's text.
//
// Emulators: with FIRESTORE_EMULATOR_HOST (or STORAGE_EMULATOR_HOST) set,
// requests to that service use the emulator's admin bearer "owner" and no
// token exchange happens for them (see firestore_client.h, storage_client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/cloud/firebase_http.h"

namespace lumora {

// The fields of a service-account credentials file that the agent uses.
struct ServiceAccount {
  std::string type;            // "service_account"
  std::string project_id;
  std::string client_email;
  std::string private_key;     // PEM; never logged
  std::string private_key_id;  // optional; becomes the JWT header's "kid"
  std::string token_uri;
};

// A credentials file that cannot be used. The message never carries the key.
struct CredentialsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the JSON text of a service-account file. Throws CredentialsError
// when it is not JSON, `type` is not "service_account", or one of
// `project_id`, `client_email`, `private_key`, `token_uri` is missing.
ServiceAccount parse_service_account(const std::string& json_text);

// The OAuth scope asked for: Firestore (cloud-platform) and Storage.
extern const char* const kFirebaseTokenScope;

// A signed JWT bearer assertion for the token endpoint: header
// {"alg":"RS256","typ":"JWT"[,"kid"]}, claims iss/sub = client e-mail,
// aud = token_uri, scope, iat = now, exp = now + 3600. Base64url without
// padding, signed with the account's private key. Throws CredentialsError
// when the key cannot be read or signing fails.
std::string make_jwt_assertion(const ServiceAccount& account, const std::string& scope,
                               int64_t now_seconds);

// URL-safe Base64 without padding.
std::string base64url_encode(const std::string& bytes);

// An OAuth access token with the wall-clock second it expires at.
struct AccessToken {
  std::string token;
  int64_t expires_at = 0;
};

// Exchanges assertions for access tokens and caches the result.
//
// Thread-safe. token() returns the cached token while it is valid for more
// than kRefreshMarginSeconds; otherwise one caller (holding refresh_mu_)
// exchanges a new assertion while the others wait for its outcome.
class TokenSource {
 public:
  static constexpr int64_t kRefreshMarginSeconds = 300;
  using Clock = std::function<int64_t()>;  // wall-clock seconds

  TokenSource(ServiceAccount account, HttpSender sender, Clock clock = {});

  // The bearer token for Google APIs. Throws FirebaseHttpError (the endpoint
  // refused, with its status and error text), TransportError (no answer) or
  // CredentialsError.
  std::string token();

  const ServiceAccount& account() const { return account_; }

 private:
  AccessToken exchange(int64_t now);

  const ServiceAccount account_;
  const HttpSender sender_;
  const Clock clock_;
  std::mutex refresh_mu_;  // held for the whole exchange; serialises refreshes
  std::mutex mu_;          // guards cached_
  std::optional<AccessToken> cached_;
};

// The process-wide Firebase Admin app: what initialisation read from the
// credentials file. Immutable after creation apart from the token cache.
class FirebaseApp {
 public:
  FirebaseApp(ServiceAccount account, std::string default_bucket, HttpSender sender);

  const std::string& project_id() const { return tokens_.account().project_id; }
  const std::string& client_email() const { return tokens_.account().client_email; }
  // FIREBASE_STORAGE_BUCKET at initialisation; may be empty.
  const std::string& default_bucket() const { return default_bucket_; }
  const HttpSender& sender() const { return sender_; }
  TokenSource& tokens() { return tokens_; }

 private:
  const std::string default_bucket_;
  const HttpSender sender_;
  TokenSource tokens_;
};

// Makes the process-wide app from FIREBASE_SERVICE_ACCOUNT_JSON (read at
// use), once. Returns whether the app is ready. Logs why it is not:
//   "FIREBASE_SERVICE_ACCOUNT_JSON is not set. Firebase Admin initialization skipped."
//   "Firebase service account file is missing at %s."
//   "Failed to initialize Firebase Admin SDK." (with details; a later call retries)
// Safe to call from any thread.
bool ensure_firebase_admin_initialized();

// The app made by ensure_firebase_admin_initialized(); null before that.
std::shared_ptr<FirebaseApp> firebase_admin_app();

// The project id of the initialised app; empty when there is none.
std::string firebase_admin_project_id();

// Tests: the sender new apps use (default: default_firebase_sender()), and
// dropping the process-wide app so the next call initialises again.
void set_firebase_admin_sender_for_testing(HttpSender sender);
void reset_firebase_admin_for_testing();

}  // namespace lumora
