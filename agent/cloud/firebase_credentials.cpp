#include "agent/cloud/firebase_credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <utility>

#include "agent/cloud/broker_http.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"
#include "agent/base/text.h"

namespace lumora {

const char* const kFirebaseTokenScope =
    "https://www.googleapis.com/auth/cloud-platform "
    "https://www.googleapis.com/auth/datastore "
    "https://www.googleapis.com/auth/devstorage.read_write";

namespace {

int64_t wall_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string required_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || trim(it->get<std::string>()).empty()) {
    throw CredentialsError(strfmt("service account file lacks \"%s\"", key));
  }
  return it->get<std::string>();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Loads the PEM private key. The error names the field only: OpenSSL's own
// error queue is cleared so nothing about the key travels further.
PkeyPtr load_private_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw CredentialsError("cannot read \"private_key\"");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    ERR_clear_error();
    throw CredentialsError("\"private_key\" is not a PEM private key");
  }
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    throw CredentialsError("\"private_key\" is not an RSA key");
  }
  return PkeyPtr(key);
}

std::string rs256_sign(const std::string& pem, const std::string& data) {
  PkeyPtr key = load_private_key(pem);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw CredentialsError("cannot sign the token assertion");
  std::string sig;
  size_t len = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    throw CredentialsError("cannot sign the token assertion");
  }
  return sig;
}

std::string form_encode(const std::string& text) { return percent_encode(text); }

}  // namespace

ServiceAccount parse_service_account(const std::string& json_text) {
  Json doc = parse_json_or_discarded(json_text);
  if (doc.is_discarded() || !doc.is_object()) {
    throw CredentialsError("service account file is not a JSON object");
  }
  ServiceAccount a;
  a.type = required_text(doc, "type");
  if (trim(a.type) != "service_account") {
    throw CredentialsError("service account file has \"type\" other than \"service_account\"");
  }
  a.project_id = trim(required_text(doc, "project_id"));
  a.client_email = trim(required_text(doc, "client_email"));
  a.private_key = required_text(doc, "private_key");
  a.token_uri = trim(required_text(doc, "token_uri"));
  auto kid = doc.find("private_key_id");
  if (kid != doc.end() && kid->is_string()) a.private_key_id = trim(kid->get<std::string>());
  return a;
}

std::string base64url_encode(const std::string& bytes) {
  std::string out = base64_encode(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string make_jwt_assertion(const ServiceAccount& account, const std::string& scope,
                               int64_t now_seconds) {
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!account.private_key_id.empty()) header["kid"] = account.private_key_id;
  Json claims = {{"iss", account.client_email},
                 {"sub", account.client_email},
                 {"aud", account.token_uri},
                 {"scope", scope},
                 {"iat", now_seconds},
                 {"exp", now_seconds + 3600}};
  std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(rs256_sign(account.private_key, signing_input));
}

TokenSource::TokenSource(ServiceAccount account, HttpSender sender, Clock clock)
    : account_(std::move(account)),
      sender_(std::move(sender)),
      clock_(clock ? std::move(clock) : Clock(wall_seconds)) {}

std::string TokenSource::token() {
  auto valid_cached = [&](int64_t now) -> std::optional<std::string> {
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_ && cached_->expires_at - now > kRefreshMarginSeconds) return cached_->token;
    return std::nullopt;
  };
  if (auto t = valid_cached(clock_())) return *t;
  std::lock_guard<std::mutex> refresh(refresh_mu_);
  // Another caller may have refreshed while this one waited.
  int64_t now = clock_();
  if (auto t = valid_cached(now)) return *t;
  AccessToken fresh = exchange(now);
  std::lock_guard<std::mutex> lock(mu_);
  cached_ = fresh;
  return fresh.token;
}

AccessToken TokenSource::exchange(int64_t now) {
  HttpRequest req;
  req.method = "POST";
  req.url = account_.token_uri;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = "grant_type=" + form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + form_encode(make_jwt_assertion(account_, kFirebaseTokenScope, now));
  HttpResponse resp = sender_(req, 30);
  check_http_ok(resp, "token exchange");
  Json body = parse_json_or_discarded(resp.body);
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get<std::string>().empty()) {
    throw FirebaseHttpError("token exchange failed: answer without access_token", resp.status);
  }
  AccessToken t;
  t.token = body["access_token"].get<std::string>();
  int64_t expires_in = body.contains("expires_in") ? to_int(body["expires_in"], 3600) : 3600;
  t.expires_at = now + expires_in;
  return t;
}

FirebaseApp::FirebaseApp(ServiceAccount account, std::string default_bucket, HttpSender sender)
    : default_bucket_(std::move(default_bucket)),
      sender_(sender),
      tokens_(std::move(account), std::move(sender)) {}

namespace {

std::mutex g_app_mu;                 // guards g_app and g_sender
std::shared_ptr<FirebaseApp> g_app;  // made once; reset only by tests
HttpSender g_sender;                 // empty: default_firebase_sender()

}  // namespace

bool ensure_firebase_admin_initialized() {
  std::string path = env_at_use("FIREBASE_SERVICE_ACCOUNT_JSON");
  std::lock_guard<std::mutex> lock(g_app_mu);
  if (g_app) return true;
  if (path.empty()) {
    log_info("FIREBASE_SERVICE_ACCOUNT_JSON is not set. Firebase Admin initialization skipped.");
    return false;
  }
  if (!path_exists(path)) {
    log_info(strfmt("Firebase service account file is missing at %s.", path.c_str()));
    return false;
  }
  try {
    std::optional<std::string> text = read_file(path);
    if (!text) throw CredentialsError("service account file disappeared");
    ServiceAccount account = parse_service_account(*text);
    load_private_key(account.private_key);  // a bad key fails here, not on first use
    HttpSender sender = g_sender ? g_sender : default_firebase_sender();
    g_app = std::make_shared<FirebaseApp>(std::move(account), env_at_use("FIREBASE_STORAGE_BUCKET"),
                                          std::move(sender));
    return true;
  } catch (const std::exception& e) {
    log_error_details("Failed to initialize Firebase Admin SDK.", e);
    return false;
  }
}

std::shared_ptr<FirebaseApp> firebase_admin_app() {
  std::lock_guard<std::mutex> lock(g_app_mu);
  return g_app;
}

std::string firebase_admin_project_id() {
  auto app = firebase_admin_app();
  return app ? app->project_id() : std::string();
}

void set_firebase_admin_sender_for_testing(HttpSender sender) {
  std::lock_guard<std::mutex> lock(g_app_mu);
  g_sender = std::move(sender);
}

void reset_firebase_admin_for_testing() {
  std::lock_guard<std::mutex> lock(g_app_mu);
  g_app.reset();
}

}  // namespace lumora
