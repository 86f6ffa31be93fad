/*
 * Checks Firebase ID token verification, the certificate cache, the lookup fallback and the bearer
 * header decoder against keys, clocks and servers made in the test process. Tokens are built from
 * good_claims(), signed by test_key() and checked against certs(), which publishes that same key
 * as "k1", so a test breaks one thing and leaves the rest valid. Lookup tests talk over real HTTP
 * to LookupServer, whose reply is set before the call and whose record of the request is read
 * after it. LogCapture takes over the process-wide log sink for one scope, so log text can be
 * compared exactly.
 */
#include "agent/http/firebase_token.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <thread>

#include "agent/cloud/firebase_credentials.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"

namespace lumora::http {
namespace {

// Fixed time in Unix seconds, passed in wherever a clock is needed, so that token ages do not
// depend on when the tests run.
constexpr int64_t kNow = 1'800'000'000;
const std::string kProject = "lumora-test";

// An RSA key and a self-signed certificate for it, made for this run.
struct TestKey {
  // Owned here and freed in the destructor, so the helpers hand out and take TestKey by reference.
  EVP_PKEY* key = nullptr;
  std::string cert_pem;

  TestKey() {
    key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The certificate's hour of validity counts from the real clock, while token times count from
    // kNow.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Points into the certificate itself: the entry added below lands in the subject directly, and
    // the name must not be freed separately.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("securetoken"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers every field set above.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // Yields a pointer into the BIO's own buffer, so the text has to be copied out before
    // BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    cert_pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(cert);
  }
  ~TestKey() { EVP_PKEY_free(key); }

  // RS256 signature of data: SHA-256 with the RSA key's default PKCS #1 v1.5 padding. The first
  // EVP_DigestSign call has no output buffer and only reports the size needed (256 bytes for a
  // 2048-bit key); the second writes the signature and sets the true length.
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

// Built on first use and shared afterwards. The signer and certs() must see the same instance, and
// generating an RSA key for each token would be slow.
const TestKey& test_key() {
  static TestKey k;
  return k;
}
// A second key that certs() does not publish, for signatures that must fail.
const TestKey& other_key() {
  static TestKey k;
  return k;
}

// Claims that pass every check at kNow: signed in 100 seconds ago, issued 60 seconds ago, expiring
// in 3000.
Json good_claims() {
  return Json{{"iss", "https://securetoken.google.com/" + kProject},
              {"aud", kProject},
              {"auth_time", kNow - 100},
              {"user_id", "user-1"},
              {"sub", "user-1"},
              {"iat", kNow - 60},
              {"exp", kNow + 3000},
              {"email", "a@example.test"}};
}

std::string make_token(const Json& claims, const Json& header = Json{{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}},
                       const TestKey& key = test_key()) {
  // The signature covers the encoded text "header.payload", not the raw JSON, so the same string
  // is signed and sent.
  std::string signed_part = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return signed_part + "." + base64url_encode(key.sign(signed_part));
}

// The id "k1" matches the kid in make_token's default header.
CertificateMap certs() { return {{"k1", test_key().cert_pem}}; }

TEST(VerifyIdToken, AcceptsAValidToken) {
  TokenCheck check = verify_firebase_id_token(make_token(good_claims()), kProject, certs(), kNow);
  ASSERT_TRUE(check.claims.has_value()) << check.error;
  // "uid" is not among the claims put into the token; verification adds it.
  EXPECT_EQ(check.claims->value("uid", ""), "user-1");
  EXPECT_EQ(check.claims->value("email", ""), "a@example.test");
}

TEST(VerifyIdToken, RefusesEachBrokenRule) {
  // Copies the good claims with one member changed. A null value removes the member, which is how
  // the "no auth_time" case is made.
  auto with = [](const char* key, Json value) {
    Json c = good_claims();
    if (value.is_null()) c.erase(key);
    else c[key] = value;
    return c;
  };
  // Each token has a single defect, so a refusal can be put down to it. The "expires now" case
  // fixes the boundary: exp equal to the current time is already expired. The HS256 and none
  // tokens still carry a correct RSA signature from test_key(), which leaves the alg header as the
  // only ground for refusing them.
  struct Case {
    const char* name;
    std::string token;
    const char* type;
  } cases[] = {
      {"expired", make_token(with("exp", kNow - 1)), "ExpiredIdTokenError"},
      {"expires now", make_token(with("exp", kNow)), "ExpiredIdTokenError"},
      {"wrong audience", make_token(with("aud", "other-project")), "InvalidIdTokenError"},
      {"wrong issuer", make_token(with("iss", "https://securetoken.google.com/other")), "InvalidIdTokenError"},
      {"issued in future", make_token(with("iat", kNow + 30)), "InvalidIdTokenError"},
      {"auth in future", make_token(with("auth_time", kNow + 30)), "InvalidIdTokenError"},
      {"no auth_time", make_token(with("auth_time", nullptr)), "InvalidIdTokenError"},
      {"empty subject", make_token(with("sub", "")), "InvalidIdTokenError"},
      {"numeric subject", make_token(with("sub", 5)), "InvalidIdTokenError"},
      {"bad signature", make_token(good_claims(), Json{{"alg", "RS256"}, {"kid", "k1"}}, other_key()),
       "InvalidIdTokenError"},
      {"unknown key id", make_token(good_claims(), Json{{"alg", "RS256"}, {"kid", "k2"}}), "InvalidIdTokenError"},
      {"HS256", make_token(good_claims(), Json{{"alg", "HS256"}, {"kid", "k1"}}), "InvalidIdTokenError"},
      {"none", make_token(good_claims(), Json{{"alg", "none"}, {"kid", "k1"}}), "InvalidIdTokenError"},
      {"not a JWT", "abc.def", "InvalidIdTokenError"},
      {"garbage", "a.b.c", "InvalidIdTokenError"},
  };
  for (const auto& c : cases) {
    TokenCheck check = verify_firebase_id_token(c.token, kProject, certs(), kNow);
    EXPECT_FALSE(check.claims.has_value()) << c.name;
    EXPECT_EQ(check.error_type, c.type) << c.name;
  }
  // A payload altered after signing.
  std::string token = make_token(good_claims());
  Json changed = good_claims();
  changed["sub"] = "attacker";
  auto dot1 = token.find('.'), dot2 = token.rfind('.');
  // Keeps the header with its dot and the old signature with its dot, and swaps the middle. For
  // "H.P.S", dot1 is 1 and dot2 is 3, which gives "H." + new payload + ".S".
  std::string forged = token.substr(0, dot1 + 1) + base64url_encode(changed.dump()) + token.substr(dot2);
  EXPECT_FALSE(verify_firebase_id_token(forged, kProject, certs(), kNow).claims.has_value());
}

TEST(VerifyIdToken, EmulatorTokensAreUnsignedButClaimsStillChecked) {
  // The trailing dot leaves an empty third part, so the token still has the three-part form.
  std::string unsigned_token = base64url_encode(Json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." +
                               base64url_encode(good_claims().dump()) + ".";
  // Same token and empty certificate map in both calls; only the last argument, emulator mode,
  // differs.
  EXPECT_FALSE(verify_firebase_id_token(unsigned_token, kProject, {}, kNow, false).claims.has_value());
  EXPECT_TRUE(verify_firebase_id_token(unsigned_token, kProject, {}, kNow, true).claims.has_value());
  Json expired = good_claims();
  expired["exp"] = kNow - 5;
  std::string old = base64url_encode(Json{{"alg", "none"}}.dump()) + "." + base64url_encode(expired.dump()) + ".";
  EXPECT_EQ(verify_firebase_id_token(old, kProject, {}, kNow, true).error_type, "ExpiredIdTokenError");
}

TEST(CertificateCache, KeptForMaxAge) {
  int fetches = 0;
  int64_t now = 1000;
  // Counts the calls, so the test can tell a cached answer from a new fetch.
  HttpSender sender = [&](const HttpRequest& req, long) {
    ++fetches;
    EXPECT_EQ(req.url, kGoogleCertificatesUrl);
    HttpResponse r;
    r.status = 200;
    r.headers = {{"Cache-Control", "public, max-age=300, must-revalidate"}};
    r.body = Json{{"k1", "PEM"}}.dump();
    return r;
  };
  // The clock reads `now` by reference, so adding to the variable moves the cache's time.
  CertificateCache cache(sender, [&] { return now; });
  EXPECT_EQ(cache.certificates().at("k1"), "PEM");
  // Fetched at 1000 with max-age=300, the entry still serves at 1299 and is fetched again at 1300,
  // the first second outside its lifetime.
  now += 299;
  cache.certificates();
  EXPECT_EQ(fetches, 1);
  now += 1;
  cache.certificates();
  EXPECT_EQ(fetches, 2);
  // Without a max-age directive the result is 0; the directive's name matches in either letter
  // case.
  EXPECT_EQ(cache_control_max_age("no-cache"), 0);
  EXPECT_EQ(cache_control_max_age("Max-Age=42"), 42);
}

// A small stand-in for the identity endpoint on an ephemeral loopback port.
class LookupServer {
 public:
  LookupServer() {
    // Runs on a server thread. The shared fields have no lock, so tests set status and body before
    // sending a request and read the last_ fields once the reply is back.
    server_.Post("/v1/accounts:lookup", [this](const httplib::Request& req, httplib::Response& res) {
      last_key = req.get_param_value("key");
      last_body = req.body;
      last_type = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Binding happens before the thread starts, so the port is known to base() as soon as the
    // constructor returns. The wait below keeps a test from stopping the server before it runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LookupServer() {
    // Must come before join: listen_after_bind returns only once the server is stopped.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  int status = 200;
  std::string body;
  std::string last_key, last_body, last_type;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    // The sink holds a pointer to this object, so the destructor has to clear it before `lines`
    // goes away.
    set_log_sink([this](LogLevel, const std::string& m) { lines.push_back(m); });
  }
  ~LogCapture() { set_log_sink(nullptr); }
};

// Each way the lookup can fail gives no claims and exactly one log line. The 400 case shows the
// service's own message being appended, the 500 case the shorter text when the body is not JSON.
TEST(LookupFallback, FailureTexts) {
  LookupServer server;
  HttpSender sender = make_http_sender();
  struct Case {
    int status;
    std::string body;
    std::string log;
  } cases[] = {
      {400, R"({"error":{"code":400,"message":"INVALID_ID_TOKEN"}})", "Firebase token lookup failed (400): INVALID_ID_TOKEN."},
      {500, "oops", "Firebase token lookup failed (500)."},
      {200, "not json", "Firebase token lookup returned invalid JSON."},
      {200, "[1,2]", "Firebase token lookup returned non-object payload."},
      {200, "{}", "Firebase token lookup returned no user records."},
      {200, R"({"users":[]})", "Firebase token lookup returned no user records."},
      {200, R"({"users":{"a":1}})", "Firebase token lookup returned no user records."},
      {200, R"({"users":[{"email":"x@y"}]})", "Firebase token lookup returned a user record without localId."},
      {200, R"({"users":[{"localId":"  "}]})", "Firebase token lookup returned a user record without localId."},
      {200, R"({"users":[7]})", "Firebase token lookup returned a user record without localId."},
  };
  for (const auto& c : cases) {
    server.status = c.status;
    server.body = c.body;
    // Declared inside the loop so that each case starts with no lines.
    LogCapture log;
    EXPECT_FALSE(lookup_firebase_token("tok", "key", server.base(), sender).has_value()) << c.body;
    ASSERT_EQ(log.lines.size(), 1u) << c.body;
    EXPECT_EQ(log.lines[0], c.log);
  }
}

TEST(LookupFallback, SuccessBuildsClaims) {
  LookupServer server;
  server.body = R"({"users":[{"localId":"u-9","email":" a@b.test ","emailVerified":true,
                   "providerUserInfo":[{"providerId":"google.com"},{"providerId":"password"}]}]})";
  // The space, slash and plus in the key test its URL encoding: a plus sent as it stands would be
  // decoded as a space.
  auto claims = lookup_firebase_token("the-token", "k y/+", server.base(), make_http_sender());
  ASSERT_TRUE(claims.has_value());
  // Email is trimmed and the first provider entry is taken. The extra parentheses keep the macro
  // from splitting the initialiser at its commas.
  EXPECT_EQ(*claims, (Json{{"uid", "u-9"},
                          {"email", "a@b.test"},
                          {"email_verified", true},
                          {"firebase", {{"sign_in_provider", "google.com"}}}}));
  EXPECT_EQ(server.last_key, "k y/+");
  // Compared as parsed JSON, so spacing does not matter.
  EXPECT_EQ(Json::parse(server.last_body), (Json{{"idToken", "the-token"}}));
  EXPECT_EQ(server.last_type, "application/json");

  // With only localId present, the provider falls back to "" and email_verified to false.
  server.body = R"({"users":[{"localId":"u-9"}]})";
  claims = lookup_firebase_token("t", "k", server.base(), make_http_sender());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ((*claims)["firebase"]["sign_in_provider"], "");
  EXPECT_EQ((*claims)["email_verified"], false);
}

TEST(LookupFallback, NetworkFailure) {
  // A port that was free a moment ago and has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then reads
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  LogCapture log;
  EXPECT_FALSE(lookup_firebase_token("t", "k", "http://127.0.0.1:" + std::to_string(port),
                                     make_http_sender())
                   .has_value());
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the line is left open.
  EXPECT_EQ(log.lines[0].rfind("Firebase token lookup request failed (TransportError)", 0), 0u) << log.lines[0];
}

// Unsigned emulator tokens are trusted only while the emulator is on this
// machine; any other emulator host is ignored.
TEST(BearerToken, EmulatorOnlyOnLoopback) {
  struct Case {
    std::string host;
    std::string usable;
  } cases[] = {
      {"127.0.0.1:9099", "127.0.0.1:9099"}, {" localhost:9099 ", "localhost:9099"},
      {"[::1]:9099", "[::1]:9099"},         {"localhost", "localhost"},
      {"emulator.example:9099", ""},        {"10.0.0.5:9099", ""},
      {"127.0.0.1.evil.example:9099", ""},  {"127.0.0.1:9099@evil.example", ""},
      {"localhost.evil:80", ""},            {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_emulator_host(c.host), c.usable) << c.host;

  Settings settings;
  BearerDeps deps;
  deps.clock = [] { return kNow; };
  deps.certificates = [] { return certs(); };
  deps.project_id = []() -> std::optional<std::string> { return kProject; };
  std::string forged = "Bearer " + base64url_encode(Json{{"alg", "none"}}.dump()) + "." +
                       base64url_encode(good_claims().dump()) + ".";
  // The two calls below differ only in this host, so it alone decides whether the unsigned token
  // is accepted.
  deps.emulator_host = [] { return std::string("emulator.example:9099"); };
  {
    LogCapture log;
    EXPECT_FALSE(decode_firebase_bearer_token(forged, settings, deps).has_value());
  }
  deps.emulator_host = [] { return std::string("127.0.0.1:9099"); };
  EXPECT_TRUE(decode_firebase_bearer_token(forged, settings, deps).has_value());
}

TEST(BearerToken, HeaderFormsAndOrder) {
  Settings settings;
  // With no API key here and no project id below, neither kind of validation can run, so even a
  // well-formed header ends in the "not configured" message.
  settings.FIREBASE_WEB_API_KEY = "";
  BearerDeps deps;
  deps.clock = [] { return kNow; };
  deps.certificates = [] { return certs(); };
  deps.emulator_host = [] { return std::string(); };
  deps.project_id = []() -> std::optional<std::string> { return std::nullopt; };

  struct Case {
    std::string header;
    std::string log;
  } cases[] = {
      {"", "Bearer token missing from Authorization header."},
      {"Basic abc", "Authorization header was present but not a bearer token."},
      {"Bearer    ", "Bearer token was empty."},
      {"bearer x", "FIREBASE_WEB_API_KEY is not configured; cannot validate bearer token without Admin SDK."},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(decode_firebase_bearer_token(c.header, settings, deps).has_value());
    ASSERT_FALSE(log.lines.empty()) << c.header;
    // Only the last line is compared, so other lines may come before it.
    EXPECT_EQ(log.lines.back(), c.log);
  }

  // Local verification first; its failure is logged by kind and the lookup
  // decides.
  deps.project_id = []() -> std::optional<std::string> { return kProject; };
  {
    LogCapture log;
    auto claims = decode_firebase_bearer_token("BEARER " + make_token(good_claims()), settings, deps);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->value("uid", ""), "user-1");
    // An empty log shows that the fallback was not entered: without an API key it would have
    // logged a line.
    EXPECT_TRUE(log.lines.empty());
  }
  LookupServer server;
  server.body = R"({"users":[{"localId":"from-lookup"}]})";
  // Needed to get past the "not configured" exit and reach the lookup.
  settings.FIREBASE_WEB_API_KEY = "web-key";
  deps.sender = make_http_sender();
  // The emulator host redirects the lookup; without signature the local
  // check fails in normal mode but passes under the emulator.
  std::string host = server.base().substr(7);
  Json expired = good_claims();
  // Expiry is checked in emulator mode too, so this token fails locally and the lookup is reached.
  expired["exp"] = kNow - 1;
  {
    LogCapture log;
    deps.emulator_host = [host] { return host; };
    // The stand-in serves /v1/..., the emulator path has a prefix: the
    // lookup fails with 404, which shows it went to the emulator address.
    EXPECT_FALSE(decode_firebase_bearer_token("Bearer " + make_token(expired), settings, deps).has_value());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "Firebase Admin token verification failed (ExpiredIdTokenError).");
    EXPECT_EQ(log.lines[1].rfind("Firebase token lookup failed (404)", 0), 0u);
  }
  EXPECT_EQ(identity_toolkit_base(""), "https://identitytoolkit.googleapis.com");
  EXPECT_EQ(identity_toolkit_base(" 127.0.0.1:9099 "), "http://127.0.0.1:9099/identitytoolkit.googleapis.com");
  // Certificates that cannot be fetched count as a failed local check.
  deps.emulator_host = [] { return std::string(); };
  // The token itself is valid, so the failure logged below can only come from the certificates.
  deps.certificates = []() -> CertificateMap { throw std::runtime_error("offline"); };
  {
    LogCapture log;
    decode_firebase_bearer_token("Bearer " + make_token(good_claims()), settings, deps);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0], "Firebase Admin token verification failed (CertificateFetchError).");
  }
}

}  // namespace
}  // namespace lumora::http
