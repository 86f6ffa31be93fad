// The agent's broker link against the reference broker over real HTTPS.
//
// A throw-away CA and a server certificate for 127.0.0.1 are made with the
// openssl command once per run; the broker serves with them in this
// process, and the agent side trusts only that CA (or, where a test says
// so, the system's trust store, which must refuse it).
#include <httplib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "agent/catalog/document.h"
#include "agent/cloud/agent_identity.h"
#include "agent/cloud/broker_sync.h"
#include "agent/cloud/broker_test_support.h"
#include "agent/cloud/credential_store.h"
#include "agent/cloud/remote_sync.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "broker/http_route.h"
#include "broker/server.h"
#include "broker/store.h"
#include "tests/support/test_pki.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

using testing::ScratchDir;

// Only standard output is captured, so a caller that wants error text adds 2>&1 to its command.
// When popen fails, the result is empty and `status` is left untouched, which is why callers start
// it at -1.
std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The loop above has read to the end of the output, so the child cannot block on a full pipe
  // while pclose waits for it.
  int rc = pclose(p);
  // An exit code is passed on as it is; a shell ended by a signal has none and is reported as -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The test CA, a server certificate it signed, and a second CA that signed
// nothing here.
struct TestPki {
  ScratchDir dir;
  std::string ca() const { return dir.file("ca.pem"); }
  std::string other_ca() const { return dir.file("other-ca.pem"); }
  std::string cert() const { return dir.file("server.pem"); }
  std::string key() const { return dir.file("server.key"); }

  // Fills the directory first with make_test_pki, then with the unrelated CA made here. A failure
  // throws, so no test runs with half a set of certificates.
  TestPki() {
    std::string d = dir.path();
    testing::make_test_pki(d, "Lumora Test CA");
    // -nodes leaves the key without a passphrase, so openssl has nothing to prompt for and the run
    // cannot hang on a terminal.
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The script is put inside double quotes for sh -c below, so it may use only single quotes
    // itself. set -e makes a failed cd end the script before openssl can write files elsewhere.
    std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509" + ec + "-keyout other-ca.key -out other-ca.pem -days 2 -subj '/CN=Other CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    int status = -1;
    // Folding standard error into the output puts openssl's own message into the exception text.
    std::string out = run_command("sh -c \"" + script + "\" 2>&1", &status);
    if (status != 0) throw std::runtime_error("openssl failed: " + out);
  }
};

// The reference broker on an HTTPS port of 127.0.0.1, served from a
// thread of this process. `fault` lets a test make the next answers
// misbehave before they reach the broker's routes.
class TestBroker {
 public:
  // Redirect answers 302 to another host, Slow answers a valid empty object after 2.5 s, and
  // NotJson answers 200 with an HTML page. None lets requests through to the real routes.
  enum class Fault { None, Redirect, Slow, NotJson };

  TestBroker(const TestPki& pki, const std::string& db_path) : store(db_path) {
    auto router = std::make_shared<broker::Router>();
    broker::register_broker_routes(*router, store, {});
    // Runs ahead of the routes for each request: returning true means the answer is already
    // complete, false hands the request on. The lambda keeps `this`, so the object must stay in
    // place while the server runs.
    router->pre_routing = [this](const broker::Request&, broker::Response& res) {
      // Counted before any fault is applied, so a request answered by a fault counts as well.
      // Tests compare this number to prove that nothing, or exactly one request, was sent.
      requests.fetch_add(1);
      // These answers come before the request body is read, so, as a proxy
      // answering for the broker would, they close the connection.
      if (fault.load() != Fault::None) res.set_header("Connection", "close");
      switch (fault.load()) {
        case Fault::Redirect:
          res.status = 302;
          res.set_header("Location", "https://elsewhere.example/api");
          return true;
        case Fault::Slow:
          // Longer than the 1 s time-out the transport test sets, yet far below the fixture's
          // usual 45 s.
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
          res.status = 200;
          res.set_content("{}", "application/json");
          return true;
        case Fault::NotJson:
          res.status = 200;
          res.set_content("<html>maintenance</html>", "text/html");
          return true;
        case Fault::None:
          break;
      }
      return false;
    };
    std::string error;
    // Port 0 leaves the choice to the system, so parallel runs do not collide; the port actually
    // taken is read back below for url().
    server_ = broker::serve_routes(
        router, broker::broker_server_options(0, read_file(pki.cert()).value_or(""), read_file(pki.key()).value_or("")),
        error);
    if (!server_) throw std::runtime_error("cannot start the test broker: " + error);
    port_ = server_->port();
  }
  // Stops the server before the members go away, because its handlers use the store, the fault and
  // the counter from the server's threads.
  ~TestBroker() {
    if (server_) server_->stop(std::chrono::seconds(5));
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Public so that tests can act as the operator directly: minting keys, queueing commands or
  // revoking devices this way is no HTTP request and leaves `requests` unchanged. Declared before
  // server_, so it is destroyed after it.
  broker::BrokerStore store;
  std::atomic<Fault> fault{Fault::None};
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<httpd::Server> server_;
  int port_ = 0;
};

// Wraps a sender and keeps the method, path and credential kind of every
// request ("GET /api/device/session Device").
struct RecordingSender {
  // Must be set before sender() is called, because the returned function takes its own copy of it.
  HttpSender inner;
  // Shared by the recorder and the senders it hands out, so clearing it in a test also empties the
  // list that a BrokerSync already in use writes to.
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  HttpSender sender() {
    return [inner = inner, log = log](const HttpRequest& r, long timeout) {
      std::string auth = testing::request_header(r, "Authorization");
      std::string path = r.url.substr(r.url.find('/', 8));
      // Only the word before the first space of the header is kept, so "Device abc" is logged as
      // "Device" and no token lands in the log. Without the header the entry ends in a space, as
      // the expected claim entry does. Logging comes before sending, so failed requests appear
      // too.
      log->push_back(r.method + " " + path + " " + auth.substr(0, auth.find(' ')));
      return inner(r, timeout);
    };
  }
};

// Fixture joining a real broker to the agent's broker client. The certificates are shared by the
// whole suite, while broker, database, settings and fake keychain are new for each test, so no
// pairing carries over from one test to the next.
class BrokerIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  BrokerIntegration() {
    settings.BROKER_SYNC_REQUEST_TIMEOUT_SECONDS = 45;
    // Trusts the test CA alone. It has to be set here, before a test asks the recorder for a
    // sender.
    recorder.inner = make_http_sender(TlsTrust{pki_->ca()});
  }

  // Claims a fresh pairing key over HTTPS and stores the pairing as the
  // pairing endpoint does; returns the claim answer.
  Json pair_agent(const std::string& owner = "alice") {
    // The key is minted straight in the store, as the operator would do it; only the claim below
    // travels over HTTPS.
    broker::MintedPairing key = broker_.store.mint_pairing(owner, 600);
    auto [id, token] = parse_pairing_key(key.key());
    Json answer = claim_pairing_with_broker(settings, broker_.url(), id, token, "Edit Bay", recorder.sender());
    ensure_agent_owner_for_uid(settings, text_field(answer, "ownerUid"), true);
    // The session fields are stored empty, so the first call of a new BrokerSync has to obtain a
    // session with the device token.
    store.write_persisted_broker_auth(Json{{"ownerUid", text_field(answer, "ownerUid")},
                                           {"agentId", text_field(answer, "agentId")},
                                           {"agentInstanceId", text_field(answer, "agentInstanceId")},
                                           {"brokerBaseUrl", broker_.url()},
                                           {"deviceToken", extract_broker_device_token(answer)},
                                           {"deviceSessionToken", ""},
                                           {"deviceSessionExpiresAt", ""}});
    return answer;
  }

  std::unique_ptr<BrokerSync> make_broker_sync() {
    // The lambdas read the fixture's fields at each call, so changing `mono` or `wall_offset`
    // moves time for a client that already exists. The monotonic clock stands still between
    // changes; the wall clock is the real one plus the offset. A client must not outlive the
    // fixture.
    BrokerClocks clocks{[this] { return mono; }, [this] { return system_wall() + wall_offset; }, {}};
    return std::make_unique<BrokerSync>(settings, store, recorder.sender(), clocks);
  }
  static double system_wall() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  Json drive_record(const std::string& slug) {
    return Json{{"slug", slug}, {"ownerUid", "alice"}, {"projectName", "Night Shoot"}, {"volumePath", "/Volumes/A"}};
  }

  static TestPki* pki_;
  // The order of these members matters: the settings need the state directory, the credential
  // store needs the settings and the keychain directory, and the broker puts its database in the
  // state directory.
  ScratchDir state;
  ScratchDir keychain_dir;
  Settings settings = testing::broker_test_settings(state.path());
  CredentialStore store{settings, testing::fake_security_tool(keychain_dir.file("items.json"))};
  TestBroker broker_{*pki_, state.file("broker.db")};
  RecordingSender recorder;
  double mono = 1000;
  double wall_offset = 0;
};

TestPki* BrokerIntegration::pki_ = nullptr;

TEST_F(BrokerIntegration, PairAndUseEveryOperation) {
  Json answer = pair_agent();
  EXPECT_EQ(answer["ownerUid"], "alice");
  EXPECT_EQ(answer["agentInstanceId"], settings.LOCAL_AGENT_INSTANCE_ID);
  // The device token is in the keychain, not in the file.
  std::string file = *read_file(store.path());
  EXPECT_EQ(file.find(extract_broker_device_token(answer)), std::string::npos);
  EXPECT_EQ(current_agent_owner_uid(settings), "alice");

  auto sync = make_broker_sync();
  ASSERT_TRUE(sync->enabled());
  // A drive the broker does not know is a successful fetch without a document, and it leaves no
  // error text. Callers can thus tell a missing drive from a failed request.
  EXPECT_EQ(sync->fetch_private_drive("alice", "night-shoot").ok, true);
  EXPECT_FALSE(sync->fetch_private_drive("alice", "night-shoot").doc) << "404 means missing";
  EXPECT_EQ(sync->last_error(), "");

  ASSERT_TRUE(sync->upsert_drive(drive_record("night-shoot")));
  Json catalog = {{"updatedAt", "2026-12-15T06:00:00+00:00"},
                  {"codec", "Apple ProRes 422 HQ"},
                  {"projectTotalBytes", 4096},
                  {"drive", {{"freeBytes", 100}, {"usedPercentage", 12.5}}},
                  {"tree", {{"name", "Night Shoot é"}, {"children", Json::array()}}}};
  ASSERT_TRUE(sync->publish_catalog(drive_record("night-shoot"), catalog));
  ASSERT_TRUE(sync->touch_scan_metadata("night-shoot", "alice", catalog));
  CloudFetch drive = sync->fetch_private_drive("alice", "night-shoot");
  ASSERT_TRUE(drive.ok && drive.doc);
  EXPECT_EQ((*drive.doc)["projectName"], "Night Shoot");
  EXPECT_EQ((*drive.doc)["dataVersion"], 1);
  EXPECT_FALSE(text_field(*drive.doc, "catalogPath").empty());
  // Unpacks the bytes the broker stored and compares them as JSON, so the non-ASCII name and the
  // nested tree must survive compression and transfer unchanged.
  EXPECT_EQ(Json::parse(gzip_decompress(*broker_.store.catalog_gzip("alice", "night-shoot"))), catalog);

  ASSERT_TRUE(sync->upsert_user_settings("alice", Json{{"scanIntervalMinutes", 30}, {"updatedAt", "x"}}));
  CloudFetch prefs = sync->fetch_user_settings("alice");
  ASSERT_TRUE(prefs.ok);
  EXPECT_EQ((*prefs.doc)["scanIntervalMinutes"], 30);

  Json rows = Json::array({{{"name", "A"}, {"path", "/Volumes/A"}, {"isMounted", true}}});
  ASSERT_TRUE(sync->sync_mounted_volumes("alice", rows, ""));
  EXPECT_EQ(broker_.store.mounted_volumes("alice")[0]["mountedVolumes"], rows);

  // An empty queue gives nullopt, as a failure might, so the empty error text is checked as well.
  EXPECT_EQ(sync->claim_next_command(std::nullopt), std::nullopt);
  EXPECT_EQ(sync->last_error(), "");
  broker_.store.queue_command("alice", Json{{"commandType", "scan_catalog"}, {"slug", "night-shoot"}});
  std::optional<Json> command = sync->claim_next_command(std::nullopt);
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["slug"], "night-shoot");
  ASSERT_TRUE(sync->complete_command(text_field(*command, "commandId"), true, "Scanned.\n", Json{{"n", 1}}));
  EXPECT_EQ(broker_.store.list_commands("alice")[0]["status"], "done");

  ASSERT_TRUE(sync->delete_drive("night-shoot", std::string("alice")));
  EXPECT_FALSE(sync->fetch_private_drive("alice", "night-shoot").doc);
}

TEST_F(BrokerIntegration, SessionIsObtainedRenewedAndPersisted) {
  pair_agent();
  auto sync = make_broker_sync();
  ASSERT_TRUE(sync->upsert_user_settings("alice", Json::object()));
  // No session yet: the preflight fetched one with the device token.
  EXPECT_EQ(*recorder.log, (std::vector<std::string>{"POST /api/pairings/claim ", "GET /api/device/session Device",
                                                     "PATCH /api/device/settings DeviceSession"}));
  // The lower bound keeps the step below meaningful: the offset is `remaining` minus 100, so 900 s
  // would give 800 and leave 100 s on the session.
  double remaining = sync->_session_seconds_remaining();
  EXPECT_GT(remaining, 800);
  Json persisted = store.read_persisted_broker_auth();
  std::string first_session = persisted["deviceSessionToken"];
  EXPECT_FALSE(first_session.empty());
  // Reads the file itself instead of going through the store: it must hold a keychain reference,
  // while read_persisted_broker_auth gave back a token above.
  EXPECT_FALSE(_parse_keychain_reference(text_field(Json::parse(*read_file(store.path())), "deviceSessionToken"))
                   .empty());

  // 100 s of the session left, 50 s after the last attempt: renewed with
  // the session itself.
  wall_offset = remaining - 100;
  mono += 80;
  recorder.log->clear();
  ASSERT_TRUE(sync->upsert_user_settings("alice", Json::object()));
  // The credential kind shows how the renewal was made: DeviceSession here, where the very first
  // session needed Device.
  EXPECT_EQ(*recorder.log, (std::vector<std::string>{"GET /api/device/session DeviceSession",
                                                     "PATCH /api/device/settings DeviceSession"}));
  EXPECT_NE(store.read_persisted_broker_auth()["deviceSessionToken"], first_session);

  // A new process picks the stored session up.
  auto restarted = make_broker_sync();
  EXPECT_TRUE(restarted->_session_is_valid(15));
  EXPECT_TRUE(restarted->has_device_session_token());
}

TEST_F(BrokerIntegration, ExpiredSessionIsRetriedOnceAfterForcedRefresh) {
  pair_agent();
  auto sync = make_broker_sync();
  ASSERT_TRUE(sync->upsert_user_settings("alice", Json::object()));
  // Ends the sessions on the broker's side only. The client's clock and stored expiry still say
  // the session is good, so it sends the dead one first and learns from the refusal.
  broker_.store.expire_all_sessions();
  mono += 20;  // past the forced-refresh cooldown, within the healthy window
  recorder.log->clear();
  ASSERT_TRUE(sync->upsert_user_settings("alice", Json{{"scanIntervalMinutes", 45}}));
  EXPECT_EQ(*recorder.log, (std::vector<std::string>{"PATCH /api/device/settings DeviceSession",
                                                     "GET /api/device/session Device",
                                                     "PATCH /api/device/settings DeviceSession"}));
  // Shows that the repeated request carried the original body.
  EXPECT_EQ(broker_.store.settings("alice")["scanIntervalMinutes"], 45);
  // A refused session alone must not count as a lost pairing, or the agent would delete
  // credentials that still work.
  EXPECT_FALSE(sync->revoked());
}

TEST_F(BrokerIntegration, RevokedPairingDeletesStoredPairingAndKeychainItems) {
  struct Case {
    const char* name;
    std::function<void(TestBroker&, CredentialStore&)> revoke;
  };
  const Case cases[] = {
      {"device revoked by the operator", [](TestBroker& b, CredentialStore&) { b.store.revoke_devices("alice"); }},
      {"unknown device token",
       [](TestBroker&, CredentialStore& s) {
         Json p = s.read_persisted_broker_auth();
         // With the session blank as well, the client has only the forged device token to present.
         p["deviceToken"] = "forged-token";
         p["deviceSessionToken"] = "";
         s.write_persisted_broker_auth(p);
       }},
      {"other installation",
       [](TestBroker&, CredentialStore& s) {
         Json p = s.read_persisted_broker_auth();
         // The broker tied the pairing to this installation's id when it was claimed, so a valid
         // token sent with another id must be refused.
         p["agentInstanceId"] = "someone-else";
         s.write_persisted_broker_auth(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new pairing, because the one before ended with the stored pairing deleted.
    pair_agent();
    c.revoke(broker_, store);
    // Created after the change, so that it loads the altered pairing from the store.
    auto sync = make_broker_sync();
    // Still enabled: the client finds out about the revocation only from the broker's answer to
    // its first request.
    ASSERT_TRUE(sync->enabled());
    EXPECT_FALSE(sync->upsert_drive(drive_record("d1")));
    EXPECT_TRUE(sync->revoked());
    EXPECT_FALSE(sync->enabled());
    EXPECT_EQ(sync->last_error(), kBrokerRevokedText);
    EXPECT_FALSE(path_exists(store.path()));
    // A keychain file that does not exist counts as empty, so both outcomes of the deletion pass.
    Json items = Json::parse(read_file(keychain_dir.file("items.json")).value_or("{}"));
    EXPECT_TRUE(items.empty()) << items.dump();
    // Nothing more reaches the broker.
    int before = broker_.requests.load();
    sync->probe_pairing_status(true);
    EXPECT_FALSE(sync->upsert_drive(drive_record("d1")));
    EXPECT_EQ(broker_.requests.load(), before);
  }
}

TEST_F(BrokerIntegration, TransportFailuresBecomeOperatorTexts) {
  pair_agent();
  auto sync = make_broker_sync();
  // Without this the faulty answer would meet the session request instead of the drive request,
  // and the checks below would test another path.
  ASSERT_TRUE(sync->upsert_user_settings("alice", Json::object()));  // session in hand

  broker_.fault = TestBroker::Fault::Redirect;
  int before = broker_.requests.load();
  EXPECT_FALSE(sync->upsert_drive(drive_record("d1")));
  EXPECT_EQ(sync->last_error(),
            "Broker endpoint redirected the request (302). Verify brokerBaseUrl uses HTTPS and points to "
            "Cloud Run broker. Location: https://elsewhere.example/api");
  EXPECT_EQ(broker_.requests.load(), before + 1) << "the redirect must not be followed";

  broker_.fault = TestBroker::Fault::NotJson;
  EXPECT_FALSE(sync->upsert_drive(drive_record("d1")));
  EXPECT_EQ(sync->last_error(), "Broker response was not valid JSON.");

  // Lowered before the client is built. One second runs out well within the broker's 2.5 s delay.
  settings.BROKER_SYNC_REQUEST_TIMEOUT_SECONDS = 1;
  auto impatient = make_broker_sync();
  broker_.fault = TestBroker::Fault::Slow;
  EXPECT_FALSE(impatient->upsert_drive(drive_record("d1")));
  EXPECT_EQ(impatient->last_error(), "Timed out contacting broker sync endpoint.");
  broker_.fault = TestBroker::Fault::None;

  // The pairing claim refuses a redirect too.
  broker_.fault = TestBroker::Fault::Redirect;
  try {
    // The id and token can be anything, since the fault answers before the pairing route sees
    // them.
    claim_pairing_with_broker(settings, broker_.url(), "p", "t", "", recorder.sender());
    ADD_FAILURE() << "claim followed a redirect";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Pairing service redirected the request (302). Verify broker URL uses HTTPS. Location: "
              "https://elsewhere.example/api");
  }
  broker_.fault = TestBroker::Fault::None;
}

TEST_F(BrokerIntegration, UntrustedCertificateIsRefused) {
  broker::MintedPairing key = broker_.store.mint_pairing("alice", 600);
  // The first trust is the system's store, which does not hold the test CA; the second is a proper
  // CA that did not sign the server's certificate. Both must fail, so neither a missing nor a
  // wrong CA file turns checking off.
  for (const TlsTrust& trust : {TlsTrust{}, TlsTrust{pki_->other_ca()}}) {
    SCOPED_TRACE(trust.ca_file.empty() ? "system trust" : "other CA");
    try {
      claim_pairing_with_broker(settings, broker_.url(), key.pairing_id, key.pairing_token, "",
                                make_http_sender(trust));
      ADD_FAILURE() << "an untrusted server was accepted";
    } catch (const std::runtime_error& e) {
      std::string text = e.what();
      // rfind with position 0 tests for a prefix. The rest of the text carries the TLS library's
      // reason, which is searched for separately.
      EXPECT_EQ(text.rfind("Could not reach pairing service. Verify broker URL and network access. (", 0), 0u)
          << text;
      EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    }
  }
  // The key was never used, so a trusted claim still works.
  EXPECT_NO_THROW(claim_pairing_with_broker(settings, broker_.url(), key.pairing_id, key.pairing_token, "",
                                            recorder.sender()));
  // The device client refuses the same way.
  pair_agent();
  // The stored pairing is good, so the certificate is the only reason left for this call to fail.
  BrokerSync untrusting(settings, store, make_http_sender());
  EXPECT_FALSE(untrusting.upsert_drive(drive_record("d1")));
  EXPECT_EQ(untrusting.last_error().rfind("Could not reach broker sync endpoint: certificate verify failed", 0), 0u)
      << untrusting.last_error();
}

// A drive added and scanned through the CatalogAgent reaches the broker,
// and the broker's operator listing shows it with its catalog.
TEST_F(BrokerIntegration, DriveAddedThroughAgentShowsInOperatorListing) {
  // Mounting a test volume is not possible everywhere; there the test is skipped with the reason
  // instead of failing.
  if (std::string why = testing::VolumeSandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  testing::VolumeSandbox volumes;
  std::string volume = volumes.mount_volume("Night Shoot A");
  testing::write_test_file(volume + "/DAILIES/day01/clip.bin", 10000);

  pair_agent();
  settings.STATE_DIR = state.path();
  make_dirs(settings.catalog_dir());
  // No clocks are passed, so unlike the clients from make_broker_sync this one runs on its default
  // time.
  auto broker_sync = std::make_unique<BrokerSync>(settings, store, recorder.sender());
  // With the Firebase side unconfigured, the broker is the remote in use, which the "broker" mode
  // below confirms.
  auto sync = std::make_unique<RemoteSync>(std::move(broker_sync), make_unconfigured_firebase_backend(),
                                           settings.LOCAL_AGENT_ID, settings.LOCAL_AGENT_INSTANCE_ID);
  AgentEnv env;
  env.current_owner_uid = [] { return std::string("alice"); };
  CatalogAgent agent(settings, std::move(sync), env);
  Json status = agent.sync().status();
  EXPECT_EQ(status["mode"], "broker");
  // The listing is read right afterwards without waiting, so the scan and the upload must be
  // finished when this returns.
  Json record = agent.add_drive("Night Shoot", volume, false, std::string("alice"));
  std::string slug = text_field(record, "slug");
  ASSERT_FALSE(slug.empty());
  status = agent.sync().status();
  EXPECT_EQ(status["mode"], "broker");
  EXPECT_EQ(status["brokerSessionActive"], true);
  EXPECT_EQ(status["brokerLastError"], "");

  std::string cli = std::string(getenv("LUMORA_BINARY_DIR")) + "/broker/lumora-broker";
  int rc = -1;
  // The command is a separate process that opens the database file while the broker in this
  // process still has it open, so it sees only what was really written there.
  std::string listing = run_command("'" + cli + "' drives --db '" + state.file("broker.db") + "'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(listing.find("alice\t" + slug + "\tNight Shoot\tonline\tcatalog "), std::string::npos) << listing;
  std::string printed =
      run_command("'" + cli + "' catalog --db '" + state.file("broker.db") + "' --slug '" + slug + "'", &rc);
  EXPECT_EQ(rc, 0);
  // The name exists only as a file on the mounted volume, so finding it proves the whole path from
  // scan through upload to the stored catalog.
  EXPECT_NE(printed.find("clip.bin"), std::string::npos) << printed;
}

}  // namespace
}  // namespace lumora
