#include "agent/cloud/firebase_credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/cloud/firebase_http.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "tests/firebase/google_standin.h"
#include "tests/firebase/test_keys.h"

namespace lumora {
namespace {

using testing::GoogleStandIn;
using testing::test_key_pair;

const char* kEmail = "agent@demo-project.iam.gserviceaccount.com";

ServiceAccount account_for(const std::string& token_uri) {
  ServiceAccount a;
  a.type = "service_account";
  a.project_id = "demo-project";
  a.client_email = kEmail;
  a.private_key = test_key_pair().private_pem;
  a.private_key_id = "kid-1";
  a.token_uri = token_uri;
  return a;
}

// The body of the PEM, which must never show up in a message or log line.
std::string key_material() {
  const std::string& pem = test_key_pair().private_pem;
  return pem.substr(pem.find('\n') + 1, 40);
}

struct LogCapture {
  LogCapture() {
    set_log_sink([this](LogLevel, const std::string& m) { lines.push_back(m); });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;
};

TEST(ServiceAccountFile, RejectsUnusableFilesWithoutQuotingTheKey) {
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nSECRETMATERIAL\n-----END PRIVATE KEY-----\n";
  Json good = {{"type", "service_account"}, {"project_id", "p"}, {"client_email", "e@x"},
               {"private_key", secret}, {"token_uri", "https://oauth2.example/token"}};
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases = {{"not JSON", "{nope " + secret}, {"array", "[1,2]"}};
  for (const char* key : {"type", "project_id", "client_email", "private_key", "token_uri"}) {
    Json bad = good;
    bad.erase(key);
    cases.push_back({key, bad.dump()});
  }
  Json wrong_type = good;
  wrong_type["type"] = "authorized_user";
  cases.push_back({"wrong type", wrong_type.dump()});
  for (const Case& c : cases) {
    try {
      parse_service_account(c.text);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const CredentialsError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRETMATERIAL"), std::string::npos) << c.name;
    }
  }
  ServiceAccount a = parse_service_account(good.dump());
  EXPECT_EQ(a.project_id, "p");
  EXPECT_EQ(a.token_uri, "https://oauth2.example/token");
  EXPECT_EQ(a.private_key, secret);
}

TEST(JwtAssertion, CarriesTheClaimsTheTokenEndpointExpects) {
  ServiceAccount a = account_for("https://oauth2.example/token");
  std::string jwt = make_jwt_assertion(a, kFirebaseTokenScope, 1700000000);
  size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  Json header = Json::parse(testing::base64url_decode(jwt.substr(0, d1)));
  Json claims = Json::parse(testing::base64url_decode(jwt.substr(d1 + 1, d2 - d1 - 1)));
  EXPECT_EQ(header, (Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
  EXPECT_EQ(claims["iss"], kEmail);
  EXPECT_EQ(claims["sub"], kEmail);
  EXPECT_EQ(claims["aud"], "https://oauth2.example/token");
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["exp"], 1700003600);
  EXPECT_EQ(jwt.find('='), std::string::npos);

  a.private_key = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  EXPECT_THROW(make_jwt_assertion(a, kFirebaseTokenScope, 1), CredentialsError);
}

TEST(TokenSource, ExchangesAtTheTokenEndpointAndCachesUntilNearExpiry) {
  GoogleStandIn google(test_key_pair().public_pem, kEmail, "bucket");
  // The injected clock starts an hour back so that its advances stay in the
  // endpoint's (real) present.
  int64_t now = static_cast<int64_t>(std::time(nullptr)) - 3500;
  TokenSource tokens(account_for(google.token_uri()), make_http_sender(), [&] { return now; });

  std::string first = tokens.token();
  EXPECT_EQ(tokens.token(), first);
  EXPECT_EQ(google.tokens_issued(), 1);
  now += 3600 - TokenSource::kRefreshMarginSeconds - 1;  // still valid for > margin
  EXPECT_EQ(tokens.token(), first);
  now += 2;  // inside the margin: refreshed
  EXPECT_NE(tokens.token(), first);
  EXPECT_EQ(google.tokens_issued(), 2);
  EXPECT_TRUE(google.problems().empty()) << google.problems().front();
}

TEST(TokenSource, ConcurrentCallersShareOneExchange) {
  GoogleStandIn google(test_key_pair().public_pem, kEmail, "bucket");
  TokenSource tokens(account_for(google.token_uri()), make_http_sender());
  std::vector<std::thread> threads;
  std::vector<std::string> got(6);
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = tokens.token(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(google.tokens_issued(), 1);
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
}

TEST(TokenSource, RefusedExchangeReportsTheReasonButNotTheAssertion) {
  // The endpoint expects assertions from another account.
  GoogleStandIn google(test_key_pair().public_pem, "someone-else@example.com", "bucket");
  TokenSource tokens(account_for(google.token_uri()), make_http_sender());
  try {
    tokens.token();
    FAIL() << "exchange succeeded";
  } catch (const FirebaseHttpError& e) {
    EXPECT_EQ(e.status, 400);
    std::string what = e.what();
    EXPECT_NE(what.find("token exchange failed (400)"), std::string::npos) << what;
    EXPECT_NE(what.find("iss/sub"), std::string::npos) << what;
    EXPECT_EQ(what.find("assertion="), std::string::npos) << what;
    EXPECT_EQ(what.find(key_material()), std::string::npos);
  }
}

class AdminInit : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_firebase_admin_for_testing();
    char dir_template[] = "/tmp/fb-cred-XXXXXX";
    dir_ = mkdtemp(dir_template);
  }
  void TearDown() override {
    unsetenv("FIREBASE_SERVICE_ACCOUNT_JSON");
    unsetenv("FIREBASE_STORAGE_BUCKET");
    reset_firebase_admin_for_testing();
    std::string cmd = "rm -rf " + dir_;
    (void)system(cmd.c_str());
  }
  std::string dir_;
};

TEST_F(AdminInit, ExplainsWhyItIsNotReady) {
  std::string bad_key_file = dir_ + "/bad.json";
  std::string pem = test_key_pair().private_pem;
  std::string broken = pem.substr(0, pem.size() / 2);  // truncated key
  write_file_atomic(bad_key_file, testing::service_account_json("demo", kEmail, "http://127.0.0.1:1/token", broken));
  struct Case {
    const char* env;  // nullptr: unset
    std::string expected;
  };
  std::vector<Case> cases = {
      {nullptr, "FIREBASE_SERVICE_ACCOUNT_JSON is not set. Firebase Admin initialization skipped."},
      {"  ", "FIREBASE_SERVICE_ACCOUNT_JSON is not set. Firebase Admin initialization skipped."},
      {"/nonexistent/sa.json", "Firebase service account file is missing at /nonexistent/sa.json."},
      {bad_key_file.c_str(), "Failed to initialize Firebase Admin SDK."},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("FIREBASE_SERVICE_ACCOUNT_JSON", c.env, 1);
    else unsetenv("FIREBASE_SERVICE_ACCOUNT_JSON");
    LogCapture log;
    EXPECT_FALSE(ensure_firebase_admin_initialized()) << c.expected;
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].substr(0, log.lines[0].find('\n')), c.expected);
    EXPECT_EQ(log.all().find(broken.substr(40, 40)), std::string::npos) << "key material logged";
    EXPECT_EQ(firebase_admin_app(), nullptr);
  }
}

TEST_F(AdminInit, ReadsTheFileOnceAndKeepsTheApp) {
  std::string file = dir_ + "/sa.json";
  write_file_atomic(file, testing::service_account_json("demo-project", kEmail, "http://127.0.0.1:1/token",
                                                        test_key_pair().private_pem),
                    0600);
  setenv("FIREBASE_SERVICE_ACCOUNT_JSON", file.c_str(), 1);
  setenv("FIREBASE_STORAGE_BUCKET", " demo-bucket ", 1);
  EXPECT_EQ(firebase_admin_project_id(), "");
  ASSERT_TRUE(ensure_firebase_admin_initialized());
  EXPECT_EQ(firebase_admin_project_id(), "demo-project");
  EXPECT_EQ(firebase_admin_app()->default_bucket(), "demo-bucket");
  EXPECT_EQ(firebase_admin_app()->client_email(), kEmail);
  std::remove(file.c_str());  // the app already exists: no second read
  EXPECT_TRUE(ensure_firebase_admin_initialized());
}

}  // namespace
}  // namespace lumora
