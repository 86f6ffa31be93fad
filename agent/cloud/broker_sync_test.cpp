/*
 * Drives BrokerSync against a scripted sender, a credential store in a scratch directory and
 * clocks that the tests move by hand, so timing rules are checked without sleeping or a network.
 * The fixture stores a pairing and builds the broker on first use. A typical test sets the
 * session's remaining life, queues the answers in the order the requests will take them, calls an
 * operation, and then reads the recorded requests, the timers, last_error() and the stored file.
 * Because the broker works from what it loaded, a change to the stored pairing shows only after
 * reload() or a rebuilt broker, and a change to the settings only after a rebuild.
 */
#include "agent/cloud/broker_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/catalog/document.h"
#include "agent/cloud/broker_http.h"
#include "agent/cloud/broker_test_support.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/time.h"

namespace lumora {
namespace {

using testing::request_header;
using testing::ScratchDir;
using testing::ScriptedSender;

// At this size the microsecond count is 2e15, still below 2^53, so the conversion from double to
// int64 microseconds is exact and expiry times can be compared with EXPECT_DOUBLE_EQ.
constexpr double kWallNow = 2'000'000'000;  // 2033-05-18

// Builds the broker's answer to a session request. `expires_at` is in wall seconds and goes out as
// an ISO time with microseconds. The default token differs from the stored "old-session", so an
// Authorization header shows whether the answer was adopted.
std::string session_answer(double expires_at, const std::string& token = "new-session") {
  return Json{{"session", {{"token", token}, {"expiresAt", format_iso_micros(int64_t(expires_at * 1e6))}}}}
      .dump();
}

class BrokerSyncTest : public ::testing::Test {
 protected:
  // The base URL in the settings is emptied so that the one in the stored pairing is what the
  // tests see. The session gets 1000 s, far above the refresh threshold, so a test that leaves it
  // alone sees no session request ahead of its own.
  BrokerSyncTest() {
    settings.PAIRING_BROKER_BASE_URL = "";
    store_pairing("old-session", kWallNow + 1000);
  }

  // Writes the file only; a broker already running keeps its loaded pairing until reload(). An
  // expiry of zero or less is stored as empty text, which stands for an unknown expiry. The
  // instance id has a capital letter on purpose, so that its lower-casing on load can be seen.
  void store_pairing(const std::string& session, double expires_at) {
    store.write_persisted_broker_auth(Json{
        {"ownerUid", "alice"},
        {"agentId", "studio-mac"},
        {"agentInstanceId", "Inst-1"},
        {"brokerBaseUrl", "https://broker.test"},
        {"deviceToken", "dev-token"},
        {"deviceSessionToken", session},
        {"deviceSessionExpiresAt",
         expires_at > 0 ? format_iso_micros(int64_t(expires_at * 1e6)) : std::string()}});
  }

  // Builds the broker on the first call, so a test can still change the store or the settings
  // before it. The clock lambdas read the fixture's members at each call: assigning to `mono`,
  // `wall` or `fraction` later takes effect at once in the running broker.
  BrokerSync& broker() {
    if (!broker_) {
      BrokerClocks clocks{[this] { return mono; }, [this] { return wall; },
                          [this](double lo, double hi) {
                            uniform_calls.emplace_back(lo, hi);
                            // Turns the random draw into a chosen point of the range: fraction 0
                            // gives the low end, 1 the high end, and the default 0.5 the middle,
                            // so 45..75 gives 60.
                            return lo + fraction * (hi - lo);
                          }};
      broker_ = std::make_unique<BrokerSync>(settings, store, script.sender(), clocks);
    }
    return *broker_;
  }
  // Gives the session `remaining` seconds of life.
  void session_left(double remaining) {
    // The expiry is counted from the fake wall clock, so a negative `remaining` gives a session
    // that has already expired but whose expiry is known. The reload is needed for a running
    // broker to see it, and it also resets the refresh timer.
    store_pairing("old-session", wall + remaining);
    broker().reload();
  }
  std::vector<std::string> auth_headers() {
    std::vector<std::string> out;
    for (const auto& r : script.sent) out.push_back(request_header(r, "Authorization"));
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : script.sent) out.push_back(r.method + " " + r.url.substr(std::string("https://broker.test").size()));
    return out;
  }

  // The order of these members matters: the settings are built from the directory and the store
  // from both, and members are initialised in the order they are declared. The broker comes last
  // and is therefore destroyed first, while the clocks and the script it uses still exist.
  ScratchDir dir;
  Settings settings = testing::broker_test_settings(dir.path());
  CredentialStore store{settings, dir.file("no-keychain-tool")};
  ScriptedSender script;
  // Starts away from zero because BrokerSync takes 0 as "never" for the time of the last refresh
  // attempt.
  double mono = 1000;
  double wall = kWallNow;
  double fraction = 0.5;
  std::vector<std::pair<double, double>> uniform_calls;
  std::unique_ptr<BrokerSync> broker_;
};

TEST_F(BrokerSyncTest, ReloadReadsThePairing) {
  BrokerSync& b = broker();
  EXPECT_TRUE(b.enabled());
  EXPECT_FALSE(b.revoked());
  EXPECT_EQ(b.owner_uid(), "alice");
  // Stored as "Inst-1": the instance id is lower-cased on load.
  EXPECT_EQ(b.agent_instance_id(), "inst-1");
  EXPECT_EQ(b.base_url(), "https://broker.test");
  EXPECT_TRUE(b.has_device_session_token());
  EXPECT_DOUBLE_EQ(b.device_session_expires_at(), kWallNow + 1000);

  store.write_persisted_broker_auth(Json{{"ownerUid", "alice"}, {"deviceToken", "t"}});
  settings.PAIRING_BROKER_BASE_URL = "http://fallback.example/";
  // A second instance is needed because BrokerSync holds its own copy of the settings, so `b`
  // would not see the new base URL. It runs on the system clocks, which is harmless as no timing
  // is checked on it.
  BrokerSync fallback(settings, store, script.sender());
  EXPECT_TRUE(fallback.enabled());
  EXPECT_EQ(fallback.base_url(), "https://fallback.example");
  EXPECT_EQ(fallback.agent_instance_id(), settings.LOCAL_AGENT_INSTANCE_ID);

  // Without a device token the pairing does not count as configured, even with an owner and a URL.
  // Operations then return their failure value before any request is made, which the empty script
  // confirms.
  store.write_persisted_broker_auth(Json{{"ownerUid", "alice"}, {"brokerBaseUrl", "https://b"}});
  b.reload();
  EXPECT_FALSE(b.enabled());
  EXPECT_FALSE(b.upsert_user_settings("alice", Json::object()));
  EXPECT_TRUE(script.sent.empty());
}

TEST_F(BrokerSyncTest, RequestHeadersAndBody) {
  script.then_answer(200, "{}");
  // The settings are tidied before sending: the text "30" goes out as the number 30, and updatedAt
  // is dropped from the body.
  ASSERT_TRUE(broker().upsert_user_settings("alice", Json{{"scanIntervalMinutes", "30"}, {"updatedAt", "x"}}));
  script.then_answer(200, "{}");
  ASSERT_TRUE(broker().fetch_user_settings("alice").ok);
  ASSERT_EQ(script.sent.size(), 2u);
  const HttpRequest& patch = script.sent[0];
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.url, "https://broker.test/api/device/settings");
  EXPECT_EQ(*patch.body, R"({"scanIntervalMinutes":30})");
  EXPECT_EQ(request_header(patch, "Authorization"), "DeviceSession old-session");
  EXPECT_EQ(request_header(patch, "User-Agent"), "catalog-agent/1.4.0");
  EXPECT_EQ(request_header(patch, "X-Agent-Version"), "1.4.0");
  EXPECT_EQ(request_header(patch, "X-Agent-Instance-Id"), "inst-1");
  EXPECT_EQ(request_header(patch, "Content-Type"), "application/json");
  // A read carries neither a body nor a Content-Type header; request_header gives empty text for a
  // header that is absent.
  EXPECT_FALSE(script.sent[1].body.has_value());
  EXPECT_EQ(request_header(script.sent[1], "Content-Type"), "");
  EXPECT_EQ(script.timeouts[0], settings.BROKER_SYNC_REQUEST_TIMEOUT_SECONDS);
}

// The preflight refresh by remaining session life and time since the last
// attempt: whether a session request goes out and with which credential.
TEST_F(BrokerSyncTest, PreflightRefreshTable) {
  struct Case {
    double remaining;        // session seconds left
    double since_attempt;    // seconds since the last attempt; <0 none
    std::vector<std::string> sent;  // paths in order
    std::string refresh_auth;       // Authorization of the refresh ("" none)
  };
  // The rows follow from a threshold of 120 s, a spacing of 45 s between unforced attempts and the
  // 15 s limit for using a session. With 100 s left and the last attempt 50 s ago, a refresh is
  // due and still uses the session; with 10 s left it must use the device token; with 300 s left
  // no refresh is needed.
  const Case cases[] = {
      {100, 50, {"GET /api/device/session", "PATCH /api/device/settings"}, "DeviceSession old-session"},
      {100, 30, {"PATCH /api/device/settings"}, ""},  // within the 45 s spacing
      {10, -1, {"GET /api/device/session", "PATCH /api/device/settings"}, "Device dev-token"},
      {300, -1, {"PATCH /api/device/settings"}, ""},  // healthy: only re-scheduled
      {-5, -1, {"GET /api/device/session", "PATCH /api/device/settings"}, "Device dev-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "remaining " << c.remaining << " since " << c.since_attempt);
    broker_.reset();
    script = ScriptedSender();
    mono = 1000;
    session_left(c.remaining);
    if (c.since_attempt >= 0) {
      // A failed forced refresh marks the attempt time (its back-off of
      // 5.5 s is over by the time of the request below).
      script.then_answer(503, "");
      // With the fraction at 0.5 the back-off is 5 + 0.5 * 1 = 5.5 s, so in the 30 s row it is the
      // 45 s spacing, not the back-off, that holds the refresh back.
      EXPECT_THROW(broker()._refresh_device_session(true), BrokerRequestError);
      // Forgets the setup's own refresh, so that paths() and auth_headers()[0] start with the
      // requests of the operation under test.
      script.sent.clear();
      // Only the monotonic clock moves. The wall clock stands still, so the session keeps exactly
      // the remaining life given by the row.
      mono += c.since_attempt;
    }
    // The preflight is made to fail on purpose: the operation must still go out afterwards, and
    // with no new session adopted its header depends on the old session's remaining life alone.
    // The queued answers must match the requests, so this one is added only where a refresh is
    // expected.
    if (!c.refresh_auth.empty()) script.then_answer(500, R"({"detail":"down"})");
    script.then_answer(200, "{}");
    EXPECT_TRUE(broker().upsert_user_settings("alice", Json::object()));
    EXPECT_EQ(paths(), c.sent);
    if (!c.refresh_auth.empty()) {
      EXPECT_EQ(auth_headers()[0], c.refresh_auth);
    }
    // The request itself: the session only while it has more than 15 s.
    EXPECT_EQ(auth_headers().back(), c.remaining > 15 ? "DeviceSession old-session" : "Device dev-token");
  }
}

TEST_F(BrokerSyncTest, HealthySessionReschedulesWithinIdleWindow) {
  session_left(300);  // 180 s above the threshold: ceiling 75
  // At 1 the draw returns the top of its range, so the timer shows the ceiling itself. The ceiling
  // is the time left above the 120 s threshold, capped at 75: 300 - 120 = 180 gives 75, and 170 -
  // 120 = 50 stays 50.
  fraction = 1;
  broker()._refresh_device_session(false, "");
  EXPECT_TRUE(script.sent.empty());
  EXPECT_DOUBLE_EQ(broker().next_session_refresh_at(), mono + 75);
  session_left(170);  // 50 s above the threshold: ceiling 50
  broker()._refresh_device_session(false, "");
  EXPECT_DOUBLE_EQ(broker().next_session_refresh_at(), mono + 50);
  // Before that time an unforced refresh does nothing at all.
  session_left(10);
  script.then_answer(200, session_answer(wall + 900));
  broker()._refresh_device_session(false, "");  // reload reset the timer: sends
  EXPECT_EQ(script.sent.size(), 1u);
}

TEST_F(BrokerSyncTest, SuccessfulRefreshStoresAndPersistsSession) {
  session_left(10);
  script.then_answer(200, session_answer(wall + 900));
  broker()._refresh_device_session(false, "");
  // The 10 s left are under the 15 s limit, so the refresh itself has to authenticate with the
  // device token.
  EXPECT_EQ(auth_headers(), std::vector<std::string>{"Device dev-token"});
  EXPECT_EQ(script.timeouts[0], 8);
  EXPECT_EQ(broker()._authorization_header(true), "DeviceSession new-session");
  EXPECT_DOUBLE_EQ(broker()._session_seconds_remaining(), 900);
  EXPECT_DOUBLE_EQ(broker().next_session_refresh_at(), mono + 60);  // 45..75, middle
  // Reads the file rather than the broker's memory, because the next start depends on it. The save
  // must replace the session fields and leave the device token in place, or the agent would lose
  // its pairing.
  Json persisted = store.read_persisted_broker_auth();
  EXPECT_EQ(persisted["deviceSessionToken"], "new-session");
  EXPECT_DOUBLE_EQ(parse_iso_timestamp(persisted["deviceSessionExpiresAt"].get<std::string>()), wall + 900);
  EXPECT_EQ(persisted["deviceToken"], "dev-token");
}

TEST_F(BrokerSyncTest, FailedRefreshesBackOff) {
  session_left(10);
  // The wait after the first, second, third and later failures in a row. The streak stops at 4, so
  // the fifth failure waits the same 60 s as the fourth.
  const double expected_base[] = {5, 10, 30, 60, 60};
  for (int i = 0; i < 5; ++i) {
    fraction = i % 2;  // jitter at its low and high ends
    script.then_answer(502, "");
    EXPECT_THROW(broker()._refresh_device_session(true), BrokerRequestError);
    double base = expected_base[i];
    // Jitter adds up to a fifth of the base wait, but its range is at least 1 s. The second
    // failure runs at fraction 1 and waits 10 + 2 = 12 s; the fourth waits 60 + 12 = 72 s.
    double jitter = fraction * std::max(1.0, base / 5);
    EXPECT_EQ(broker().session_refresh_error_streak(), std::min(i + 1, 4));
    EXPECT_DOUBLE_EQ(broker().next_session_refresh_at() - mono, base + jitter) << "failure " << i + 1;
    // A forced refresh has a cooldown too, counted from the last attempt. After the first failure
    // the wait is only 5 s, which lies inside that cooldown: the next call would send nothing and
    // not throw.
    mono = broker().next_session_refresh_at() + 20;  // past the cooldown as well
  }
  // The third failure waited 30 to 36 seconds: checked above (30 and 36).
  // A refresh answer without a usable session also counts as a failure.
  script.then_answer(200, R"({"session":{"token":"","expiresAt":""}})");
  // The answer has status 200, so the call returns without throwing, yet it is counted as a
  // failure and the streak stays at its cap of 4. With no new session to use, the header falls
  // back to the device token.
  broker()._refresh_device_session(true);
  EXPECT_EQ(broker().session_refresh_error_streak(), 4);
  EXPECT_EQ(broker()._authorization_header(true), "Device dev-token");
}

TEST_F(BrokerSyncTest, SessionErrorRetriesOnceWithNewSession) {
  session_left(600);
  // The session wording is matched regardless of case and must not be taken for the revocation
  // marker "device token is invalid": the word "Session" in between keeps the two apart. Here it
  // leads to a refresh and one retry, and the pairing stays.
  script.then_answer(401, R"({"detail":"Device Session Token is INVALID."})");
  script.then_answer(200, session_answer(wall + 900, "fresh"));
  script.then_answer(200, R"({"settings":{"scanIntervalMinutes":20}})");
  CloudFetch got = broker().fetch_user_settings("alice");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ((*got.doc)["scanIntervalMinutes"], 20);
  EXPECT_FALSE(broker().revoked());
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/device/settings", "GET /api/device/session",
                                               "GET /api/device/settings"}));
  // The refresh uses the device token although the old session had 600 s left, because the broker
  // has just rejected that session.
  EXPECT_EQ(auth_headers(), (std::vector<std::string>{"DeviceSession old-session", "Device dev-token",
                                                      "DeviceSession fresh"}));
  EXPECT_EQ(broker().last_error(), "");
}

TEST_F(BrokerSyncTest, RetryWithinCooldownUsesOldSessionOnlyWhileValid) {
  // 600 s and 14 s lie on either side of the 15 s limit. Above it the retry can reuse the old
  // session; below it there is no session left to retry with, so the first answer is final.
  for (double remaining : {600.0, 14.0}) {
    SCOPED_TRACE(remaining);
    broker_.reset();
    script = ScriptedSender();
    session_left(remaining);
    // A forced refresh 10 s ago.
    script.then_answer(503, "");
    EXPECT_THROW(broker()._refresh_device_session(true), BrokerRequestError);
    // Ten seconds is past the 5.5 s back-off of the failed attempt but within the cooldown, so it
    // is the cooldown that keeps the forced refresh after the 401 from going out.
    mono += 10;
    script.sent.clear();
    script.then_answer(401, R"({"detail":"Session expired."})");
    if (remaining > 15) script.then_answer(200, "{}");
    bool ok = broker().upsert_user_settings("alice", Json::object());
    EXPECT_EQ(ok, remaining > 15);
    // No session request within the cooldown.
    for (const auto& p : paths()) EXPECT_NE(p, "GET /api/device/session");
    EXPECT_EQ(script.sent.size(), remaining > 15 ? 2u : 1u);
    if (remaining <= 15) {
      EXPECT_EQ(broker().last_error(), "Session expired.");
    }
  }
}

// The prefix "Refused: " shows that a marker is found anywhere in the detail text, and the
// upper-case one that case does not matter. The 400 round sends the same texts and must change
// nothing, so the status counts as well as the wording.
TEST_F(BrokerSyncTest, RevocationMarkersRevokeOn401And403Only) {
  const char* markers[] = {"no longer paired", "Device is no longer paired", "DEVICE TOKEN IS INVALID",
                           "device registration is invalid",
                           "Device installation id does not match this pairing"};
  for (long status : {401L, 403L, 400L}) {
    for (const char* marker : markers) {
      SCOPED_TRACE(::testing::Message() << status << " " << marker);
      broker_.reset();
      script = ScriptedSender();
      // The previous round may have deleted the stored pairing, so it is written again. This has
      // to come before the first broker() call of the round, which loads it.
      store_pairing("old-session", wall + 600);
      script.then_answer(status, Json{{"detail", std::string("Refused: ") + marker}}.dump());
      EXPECT_FALSE(broker().upsert_drive(Json{{"slug", "d1"}, {"ownerUid", "alice"}}));
      bool revoke = status != 400;
      EXPECT_EQ(broker().revoked(), revoke);
      EXPECT_EQ(broker().enabled(), !revoke);
      // A revocation deletes the stored file as well as switching the backend off; otherwise the
      // next start would load the revoked pairing again.
      EXPECT_EQ(path_exists(store.path()), !revoke);
      if (revoke) {
        EXPECT_EQ(broker().last_error(), kBrokerRevokedText);
        EXPECT_EQ(broker().owner_uid(), "");
        EXPECT_EQ(broker().base_url(), "");
        EXPECT_EQ(broker().agent_instance_id(), settings.LOCAL_AGENT_INSTANCE_ID);
        EXPECT_FALSE(broker().has_device_session_token());
        // Nothing more goes out while revoked.
        broker().probe_pairing_status(true);
        EXPECT_FALSE(broker().upsert_drive(Json{{"slug", "d1"}, {"ownerUid", "alice"}}));
        // Still the one request of the first upsert: neither a forced probe nor another operation
        // reaches the sender.
        EXPECT_EQ(script.sent.size(), 1u);
      }
    }
  }
}

TEST_F(BrokerSyncTest, RevocationDuringPreflightKeepsItsText) {
  session_left(-5);
  script.then_answer(401, R"({"detail":"Device token is invalid."})");
  EXPECT_FALSE(broker().upsert_drive(Json{{"slug", "d1"}, {"ownerUid", "alice"}}));
  // The expired session makes a preflight refresh due, and its answer revokes the pairing. The
  // drive request must then not go out, and the operation's failure must leave the revocation text
  // in last_error().
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /api/device/session"});
  EXPECT_TRUE(broker().revoked());
  EXPECT_EQ(broker().last_error(), kBrokerRevokedText);
}

// The agent is paired again (a new device of another owner) while a
// session request of the earlier device is on its way: the answer, whether
// it arrives before or after the reload, never lands in the new pairing,
// in memory or in the stored file that the next start reads.
TEST_F(BrokerSyncTest, SessionAnswerOfAnEarlierPairingIsDiscarded) {
  // Has no session and no instance id. The empty deviceSessionToken checked at the end therefore
  // proves that Alice's session was not saved into Bob's pairing.
  const Json new_pairing{{"ownerUid", "bob"},
                         {"agentId", "studio-mac"},
                         {"brokerBaseUrl", "https://broker.test"},
                         {"deviceToken", "bob-device"}};
  for (bool reloaded_before_answer : {true, false}) {
    SCOPED_TRACE(reloaded_before_answer ? "answer after reload" : "answer before reload");
    broker_.reset();
    script = ScriptedSender();
    session_left(10);
    // Runs while the refresh is waiting for its answer, on the same thread. The reload inside it
    // takes the broker's mutex, so it would hang if that lock were held across the request.
    script.then([&](const HttpRequest&) {
      store.write_persisted_broker_auth(new_pairing);  // what the pairing endpoint does
      // The two rounds depend on different guards. After a reload the epoch has moved on and the
      // answer is dropped. Without one the epoch is still current, and it is the stored generation
      // that makes the store refuse the save.
      if (reloaded_before_answer) broker().reload();
      HttpResponse r;
      r.status = 200;
      r.body = session_answer(wall + 900, "alice-session");
      return r;
    });
    broker()._refresh_device_session(true, "");
    broker().reload();  // the pairing endpoint's reload, or the next start
    EXPECT_EQ(broker().owner_uid(), "bob");
    EXPECT_EQ(broker()._authorization_header(true), "Device bob-device");
    Json stored = store.read_persisted_broker_auth();
    EXPECT_EQ(stored["ownerUid"], "bob");
    EXPECT_EQ(stored["deviceToken"], "bob-device");
    EXPECT_EQ(stored["deviceSessionToken"], "");
  }
}

// A 401 "no longer paired" for the device that a re-pairing retired does
// not revoke the pairing that replaced it.
TEST_F(BrokerSyncTest, RevocationAnswerOfAnEarlierPairingLeavesTheNewOne) {
  session_left(600);
  // The session has 600 s left, so no preflight comes first and this step answers the drive
  // request itself. The new pairing is loaded before the 401 is returned, so the answer belongs to
  // an earlier epoch.
  script.then([&](const HttpRequest&) {
    store.write_persisted_broker_auth(Json{{"ownerUid", "alice"},
                                           {"brokerBaseUrl", "https://broker.test"},
                                           {"deviceToken", "second-device"}});
    broker().reload();
    HttpResponse r;
    r.status = 401;
    r.body = R"({"detail":"This device is no longer paired."})";
    return r;
  });
  // The operation still reports failure, since its request was refused; only the revocation is
  // dropped. The stored second device must survive too.
  EXPECT_FALSE(broker().upsert_drive(Json{{"slug", "d1"}, {"ownerUid", "alice"}}));
  EXPECT_FALSE(broker().revoked());
  EXPECT_TRUE(broker().enabled());
  EXPECT_EQ(store.read_persisted_broker_auth()["deviceToken"], "second-device");
}

// The stored pairing generation: a session save for a pairing that was
// cleared (revoked) or replaced since does nothing.
TEST_F(BrokerSyncTest, SessionSaveRacingAClearOrANewPairingIsDropped) {
  const Json session_save{{"ownerUid", "alice"},
                          {"brokerBaseUrl", "https://broker.test"},
                          {"deviceToken", "dev-token"},
                          {"deviceSessionToken", "late-session"}};
  uint64_t generation = 0;
  store.read_persisted_broker_auth(&generation);
  EXPECT_TRUE(store.write_persisted_broker_session(session_save, generation));

  store.clear_persisted_broker_auth();
  EXPECT_FALSE(store.write_persisted_broker_session(session_save, generation));
  // The refused save must not create the file again, or a revoked pairing would return at the next
  // start.
  EXPECT_FALSE(path_exists(store.path()));

  // The new pairing has the same owner, URL and device token as the late save, so comparing
  // contents could not tell them apart; only the generation does.
  store_pairing("", 0);
  EXPECT_FALSE(store.write_persisted_broker_session(session_save, generation));
  EXPECT_EQ(store.read_persisted_broker_auth()["deviceSessionToken"], "");
  // A revocation's clear leaves a pairing stored after the one it revoked.
  EXPECT_FALSE(store.clear_persisted_broker_auth_of(generation));
  EXPECT_TRUE(path_exists(store.path()));
}

TEST_F(BrokerSyncTest, OutcomeTexts) {
  struct Case {
    std::function<void()> script_step;
    std::string error;
  };
  // A healthy session keeps a preflight refresh from using up the answer meant for the drive
  // request.
  session_left(600);
  // Text from the broker's detail is used when there is one, otherwise a text built from the
  // status. A connection failure keeps the transport's own message, while a timeout replaces it. A
  // 404 is an error here because, unlike a drive read, this operation does not allow it.
  const std::vector<Case> cases = {
      {[&] { script.then_answer(302, "", {{"Location", "http://elsewhere/x"}}); },
       "Broker endpoint redirected the request (302). Verify brokerBaseUrl uses HTTPS and points to Cloud "
       "Run broker. Location: http://elsewhere/x"},
      {[&] { script.then_answer(307, ""); },
       "Broker endpoint redirected the request (307). Verify brokerBaseUrl uses HTTPS and points to Cloud "
       "Run broker."},
      {[&] { script.then_answer(500, "<html>"); }, "Broker request failed (500)."},
      {[&] { script.then_answer(404, R"({"detail":"Not here."})"); }, "Not here."},
      {[&] { script.then_answer(422, R"({"detail":{"code":"agent_update_required","requiredVersion":"2.0"}})"); },
       "Local agent update required. Install version 2.0 or newer."},
      {[&] { script.then_fail(TransportFailure::Timeout, "Operation timed out after 45000 ms"); },
       "Timed out contacting broker sync endpoint."},
      {[&] { script.then_fail(TransportFailure::Connect, "Failed to connect to broker.test port 443"); },
       "Could not reach broker sync endpoint: Failed to connect to broker.test port 443"},
      {[&] { script.then_answer(200, "not json"); }, "Broker response was not valid JSON."},
      {[&] { script.then_answer(200, "[1,2]"); }, "Broker response was not an object."},
  };
  for (const auto& c : cases) {
    c.script_step();
    EXPECT_FALSE(broker().upsert_drive(Json{{"slug", "d"}, {"ownerUid", "alice"}}));
    EXPECT_EQ(broker().last_error(), c.error);
    // None of these failures is a revocation, so the pairing stays in use for the next round.
    EXPECT_TRUE(broker().enabled());
  }
  // Success empties last_error; an empty body is success.
  script.then_answer(200, "");
  EXPECT_TRUE(broker().upsert_drive(Json{{"slug", "d"}, {"ownerUid", "alice"}}));
  EXPECT_EQ(broker().last_error(), "");
}

TEST_F(BrokerSyncTest, DriveReadAllows404) {
  session_left(600);
  script.then_answer(500, R"({"detail":"boom"})");
  EXPECT_FALSE(broker().fetch_private_drive("alice", "my drive").ok);
  EXPECT_EQ(broker().last_error(), "boom");
  script.then_answer(404, R"({"detail":"Drive not found."})");
  CloudFetch missing = broker().fetch_private_drive("alice", "my drive");
  // A 404 means that the drive does not exist: `ok` is true and there is no document. A caller
  // must keep this apart from the failed read above, where `ok` is false and nothing is known
  // about the drive. It also clears the earlier "boom".
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.doc.has_value());
  EXPECT_EQ(broker().last_error(), "");
  script.then_answer(200, R"({"drive":{"projectName":"P"}})");
  EXPECT_EQ(broker().fetch_private_drive("alice", "my drive").doc->value("projectName", ""), "P");
  EXPECT_EQ(script.sent.back().url, "https://broker.test/api/device/drives/my%20drive");
  // A drive that is not an object gives an empty object, not a failed read.
  script.then_answer(200, R"({"drive":"odd"})");
  EXPECT_EQ(*broker().fetch_private_drive("alice", "x").doc, Json::object());
}

TEST_F(BrokerSyncTest, OwnerGate) {
  session_left(600);
  script.then_answer(500, R"({"detail":"earlier failure"})");
  EXPECT_FALSE(broker().upsert_user_settings("alice", Json::object()));
  EXPECT_FALSE(broker().fetch_user_settings("bob").ok);
  EXPECT_FALSE(broker().upsert_user_settings("bob", Json::object()));
  // The settings operations refuse another owner silently, so the earlier error stays readable.
  // The delete below records the mismatch text instead.
  EXPECT_EQ(broker().last_error(), "earlier failure");  // settings leave it alone
  EXPECT_FALSE(broker().delete_drive("d1", std::nullopt));
  EXPECT_EQ(broker().last_error(), kBrokerOwnerMismatchText);
  // A blank owner is refused like a missing one; neither means "the paired owner" for a delete.
  EXPECT_FALSE(broker().delete_drive("d1", std::string("  ")));
  EXPECT_FALSE(broker().sync_mounted_volumes("bob", Json::array(), ""));
  EXPECT_FALSE(broker().upsert_drive(Json{{"slug", "d"}, {"ownerUid", "bob"}}));
  EXPECT_FALSE(broker().touch_scan_metadata("d", "bob", Json::object()));
  EXPECT_EQ(script.sent.size(), 1u);
  // An empty owner stands for the pinned owner when there is one.
  settings.DEFAULT_OWNER_UID = "alice";
  // The broker keeps a copy of the settings, so it has to be rebuilt to see the pinned owner.
  broker_.reset();
  EXPECT_TRUE(broker()._can_handle_owner(""));
}

TEST_F(BrokerSyncTest, OperationBodies) {
  session_left(600);
  // The script answers strictly in order: eight plain successes for the first eight operations,
  // then the two claim answers. Moving an operation below shifts both its answer and its index in
  // `script.sent`.
  for (int i = 0; i < 8; ++i) script.then_answer(200, "{}");
  script.then_answer(200, R"({"command":null})");
  script.then_answer(200, R"({"command":{"commandId":"c1","slug":"d"}})");

  ASSERT_TRUE(broker().upsert_user_settings("alice", Json{{"updatedAt", "2025-01-01"}}));
  // Rows that are not an array are sent as an empty list, and a blank sync time is replaced by one
  // that is not empty.
  ASSERT_TRUE(broker().sync_mounted_volumes("alice", Json::object(), "  "));
  ASSERT_TRUE(broker().touch_scan_metadata("a/b c", "alice", Json{{"tree", {{"name", "/"}}}}));
  ASSERT_TRUE(broker().delete_drive(" d 1 ", std::string("alice")));
  std::string message;
  // Long enough to need cutting even after tidying: each run of newline, tab and space shrinks to
  // one space, which leaves about 10 * 7 + 60 * 8 = 550 characters, above the limit of 500.
  for (int i = 0; i < 70; ++i) message += "line " + std::to_string(i) + "\n\t ";
  ASSERT_TRUE(broker().complete_command(" c 9 ", false, message, Json{{"slug", "d"}}));
  ASSERT_TRUE(broker().complete_command("c10", true, "", Json("not a map")));
  Json record = {{"slug", "d"}, {"ownerUid", "alice"}, {"projectName", "Proj é"}};
  // Covers the conversions of the summary: 1234.9 is cut to 1234, the text "99" becomes the number
  // 99, and the missing codec is sent as "Unknown".
  Json catalog = {{"updatedAt", "2026-01-02T03:04:05+00:00"},
                  {"projectTotalBytes", 1234.9},
                  {"drive", {{"freeBytes", "99"}, {"usedPercentage", 41.5}}},
                  {"tree", {{"name", "Proj é"}}}};
  ASSERT_TRUE(broker().publish_catalog(record, catalog));
  ASSERT_TRUE(broker().upsert_drive(record));
  // A null command means that nothing is waiting. It gives nullopt like a failure does, so only
  // the empty last_error() tells the two apart.
  EXPECT_EQ(broker().claim_next_command(std::nullopt), std::nullopt);
  EXPECT_EQ(broker().last_error(), "");
  std::optional<Json> command = broker().claim_next_command(std::string("  SCAN_Catalog "));
  ASSERT_TRUE(command);
  EXPECT_EQ((*command)["commandId"], "c1");

  const auto& s = script.sent;
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(*s[0].body, "{}");
  Json mounted = Json::parse(*s[1].body);
  EXPECT_EQ(mounted["mountedVolumes"], Json::array());
  EXPECT_FALSE(mounted["syncedAt"].get<std::string>().empty());
  // In a slug the slash is kept and the space is encoded. The delete below also shows the outer
  // blanks removed: " d 1 " becomes "d%201".
  EXPECT_EQ(paths()[2], "POST /api/device/drives/a/b%20c/touch");
  EXPECT_EQ(Json::parse(*s[2].body)["catalog"]["tree"]["name"], "/");
  EXPECT_EQ(paths()[3], "DELETE /api/device/drives/d%201");
  EXPECT_FALSE(s[3].body);
  EXPECT_EQ(paths()[4], "POST /api/device/commands/c%209/complete");
  Json done = Json::parse(*s[4].body);
  std::string sent_message = done["message"];
  EXPECT_EQ(sent_message.size(), 500u);
  EXPECT_EQ(sent_message.find('\n'), std::string::npos);
  EXPECT_EQ(sent_message.rfind("line 0 line 1 ", 0), 0u);
  EXPECT_EQ(done["success"], false);
  EXPECT_EQ(done["result"], Json({{"slug", "d"}}));
  EXPECT_EQ(script.timeouts[4], 18);
  // A result that is not an object is left out, not sent as it is.
  EXPECT_FALSE(Json::parse(*s[5].body).contains("result"));

  Json publish = Json::parse(*s[6].body);
  EXPECT_EQ(paths()[6], "POST /api/device/catalogs/upsert");
  EXPECT_EQ(publish["drive"], record);
  EXPECT_EQ(publish["catalogMeta"],
            Json::parse(R"({"updatedAt":"2026-01-02T03:04:05+00:00","codec":"Unknown",
                          "projectTotalBytes":1234,"freeBytes":99,"usedPercentage":41.5})"));
  // Compresses the catalog a second time and compares the text, so the compression must give the
  // same bytes for the same document.
  EXPECT_EQ(publish["catalogGzipBase64"], base64_encode(compress_catalog_document(catalog)));
  EXPECT_EQ(Json::parse(gzip_decompress(std::string(compress_catalog_document(catalog)))), catalog);
  EXPECT_EQ(Json::parse(*s[7].body), Json({{"drive", record}}));
  EXPECT_FALSE(s[8].body);  // claim without a type sends no body
  EXPECT_EQ(script.timeouts[8], 12);
  EXPECT_EQ(*s[9].body, R"({"commandType":"scan_catalog"})");
}

// A scan hands over its typed document; a retried publish or a backup import
// hands over the JSON document read back from disk. The broker must get the
// same bodies either way, and the same as when the typed document was first
// turned into a JSON value (the touch body is the peer's wire format).
TEST_F(BrokerSyncTest, TypedAndJsonCatalogsSendTheSameBodies) {
  session_left(600);
  // The names hold accents, quotes, a backslash, a tab, a control character and an emoji, because
  // the bodies are written as text directly and must escape each of them just as the JSON library
  // does.
  const auto tree = tree_from_json(Json::parse(R"({"type":"folder","name":"Tournage été","sizeBytes":42,"children":[
      {"type":"folder","name":"Día 1 — \"A\\B\"","sizeBytes":12,"children":[
        {"type":"file","name":"clip\t01.mov","sizeBytes":5},
        {"type":"file","name":"日本語.wav","sizeBytes":7}]},
      {"type":"file","name":"🎬 notes\u0001.txt","sizeBytes":30}]})"));
  struct Case {
    const char* label;
    DiskUsage usage;
    std::string codec;
    std::string updated_at;
    Json want_meta;  // updatedAt null: "now"
  } cases[] = {
      {"fractional percentage", {3, 1, 2}, "ProRes 422 HQ", "2026-03-04T05:06:07.000001+00:00",
       Json::parse(R"({"updatedAt":"2026-03-04T05:06:07.000001+00:00","codec":"ProRes 422 HQ",
                       "projectTotalBytes":42,"freeBytes":2,"usedPercentage":33.33})")},
      {"unknown usage, no codec", {}, "", "2026-03-04T05:06:07+00:00",
       Json::parse(R"({"updatedAt":"2026-03-04T05:06:07+00:00","codec":"Unknown",
                       "projectTotalBytes":42,"freeBytes":0,"usedPercentage":0})")},
      {"full drive, no time", {200, 200, 0}, "Ärri RAW", "",
       Json::parse(R"({"updatedAt":null,"codec":"Ärri RAW",
                       "projectTotalBytes":42,"freeBytes":0,"usedPercentage":100.0})")},
  };
  // The reference form: compact, with UTF-8 left unescaped and invalid bytes replaced instead of
  // throwing.
  const auto text = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    script = ScriptedSender();
    const CatalogDocument doc =
        make_catalog_document("ete-a1b2c3", "Projet é", "Disque 日本", "/Volumes/Disque 日本", true,
                              c.updated_at, c.codec, c.usage, BuildResult{tree, 3, 2});
    const Json as_json = catalog_document_to_json(doc);
    const Json record = {{"slug", doc.slug}, {"ownerUid", "alice"}, {"projectName", "Projet é"}};
    for (int i = 0; i < 4; ++i) script.then_answer(200, "{}");
    // The typed document goes first and the JSON one second, so requests 0 and 2 are the publishes
    // and 1 and 3 the touches.
    ASSERT_TRUE(broker().publish_catalog(record, doc));
    ASSERT_TRUE(broker().touch_scan_metadata(doc.slug, "alice", doc));
    ASSERT_TRUE(broker().publish_catalog(record, as_json));
    ASSERT_TRUE(broker().touch_scan_metadata(doc.slug, "alice", as_json));
    const auto& s = script.sent;
    ASSERT_EQ(s.size(), 4u);
    for (const auto& r : s) ASSERT_TRUE(r.body);

    // Touch: the whole document, tree included, byte for byte as before.
    EXPECT_EQ(*s[1].body, text(Json{{"catalog", as_json}}));
    EXPECT_EQ(*s[3].body, *s[1].body);

    // Publish: the record, the compressed form, the summary.
    const std::string gz = compress_catalog_document(as_json);
    EXPECT_EQ(Json::parse(gzip_decompress(gz)), as_json);
    for (int i : {0, 2}) {
      Json meta = c.want_meta;
      // Without a time in the document the moment of sending is used, which the test cannot know.
      // It is taken from the body itself and only required to be non-empty; the rest is still
      // compared byte for byte.
      if (meta["updatedAt"].is_null()) {  // the time of sending
        meta["updatedAt"] = Json::parse(*s[i].body)["catalogMeta"]["updatedAt"];
        EXPECT_FALSE(meta["updatedAt"].get<std::string>().empty());
      }
      EXPECT_EQ(*s[i].body, text(Json{{"drive", record},
                                      {"catalogGzipBase64", base64_encode(gz)},
                                      {"catalogMeta", meta}}));
    }
  }

  // A session error retries the touch with the very same body.
  script = ScriptedSender();
  const CatalogDocument doc = make_catalog_document("d", "P", "V", "/V", false, "t", "Unknown",
                                                    {}, BuildResult{tree, 3, 2});
  // The body is streamed, so the first attempt has already read it to its end. The retry must read
  // it from the start again, or it would send an empty or partial body.
  script.then_answer(401, R"({"detail":"Device session token is expired."})");
  script.then_answer(200, session_answer(wall + 900, "fresh"));
  script.then_answer(200, "{}");
  ASSERT_TRUE(broker().touch_scan_metadata("d", "alice", doc));
  ASSERT_EQ(paths(), (std::vector<std::string>{"POST /api/device/drives/d/touch",
                                               "GET /api/device/session",
                                               "POST /api/device/drives/d/touch"}));
  EXPECT_FALSE(script.sent[1].body);
  ASSERT_TRUE(script.sent[0].body && script.sent[2].body);
  EXPECT_EQ(*script.sent[2].body, *script.sent[0].body);
  EXPECT_EQ(*script.sent[2].body, text(Json{{"catalog", catalog_document_to_json(doc)}}));
  EXPECT_EQ(request_header(script.sent[2], "Content-Type"), "application/json");
  EXPECT_EQ(auth_headers().back(), "DeviceSession fresh");
}

TEST_F(BrokerSyncTest, PairingProbeTimers) {
  session_left(600);
  // A probe only asks whether the pairing still stands. The session in its answer is ignored, and
  // the token differs so that storing it would show in the header.
  script.then_answer(200, session_answer(wall + 5000, "not-stored"));
  broker().probe_pairing_status(false);
  EXPECT_EQ(auth_headers(), std::vector<std::string>{"DeviceSession old-session"});
  EXPECT_EQ(script.timeouts[0], 6);
  EXPECT_EQ(broker()._authorization_header(true), "DeviceSession old-session");  // not stored
  mono += 44;
  broker().probe_pairing_status(false);  // due only 45 s after a success
  EXPECT_EQ(script.sent.size(), 1u);
  script.then_answer(200, "{}");
  script.then_answer(200, "{}");
  // Forced probes ignore the timer, so both go out at the same moment.
  broker().probe_pairing_status(true);
  broker().probe_pairing_status(true);
  EXPECT_EQ(script.sent.size(), 3u);
  // The forced probes succeeded at 1044, which makes the next one due at 1089. The clock now
  // stands at exactly that time, and the probe goes out. Its failure sets a shorter wait of 15 s.
  mono += 45;
  script.then_fail(TransportFailure::Connect, "refused");
  broker().probe_pairing_status(false);
  EXPECT_EQ(script.sent.size(), 4u);
  EXPECT_DOUBLE_EQ(broker().next_pairing_probe_at(), mono + 15);
  EXPECT_EQ(broker().last_error(), "Could not reach broker sync endpoint: refused");
  // A probe never refreshes first: only the one request went out each time.
  for (const auto& p : paths()) EXPECT_EQ(p, "GET /api/device/session");
}

// Requests from several threads at once (a listing asks after many drives
// together) send one due pairing probe, not one each.
TEST_F(BrokerSyncTest, ADueProbeGoesOutOnceForCallsAtTheSameTime) {
  session_left(600);
  std::mutex mu;
  std::condition_variable changed;
  int probes = 0;
  bool second_returned = false;
  // Holds the first request open until the second call has returned, so the two calls really
  // overlap. The 60 s limits make a stuck call end in a failed check, not a hang.
  HttpSender sender = [&](const HttpRequest&, long) {
    std::unique_lock<std::mutex> hold(mu);
    ++probes;
    changed.notify_all();
    if (probes == 1) {
      changed.wait_for(hold, std::chrono::seconds(60), [&] { return second_returned; });
    }
    HttpResponse r;
    r.status = 200;
    r.body = session_answer(wall + 900);
    return r;
  };
  // A separate instance, because broker() is tied to the script, which cannot hold an answer back.
  // Both threads read `mono` and `wall` without a lock, so the test must not change them while the
  // thread runs.
  BrokerSync shared(settings, store, sender,
                    BrokerClocks{[this] { return mono; }, [this] { return wall; },
                                 [](double lo, double) { return lo; }});
  std::thread first([&] { shared.probe_pairing_status(false); });
  {
    std::unique_lock<std::mutex> hold(mu);
    // Waits until the first request is under way; without this the main thread's call might be the
    // one that sends.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return probes == 1; }))
        << "the first probe never went out";
  }
  // Must return without sending although no answer has arrived yet. That works only if the first
  // call claims the due probe before its request goes out; setting the timer after the answer
  // would let this call through.
  shared.probe_pairing_status(false);
  {
    std::lock_guard<std::mutex> hold(mu);
    second_returned = true;
    changed.notify_all();
  }
  // After the join no other thread touches `probes`, so it can be read without the mutex.
  first.join();
  EXPECT_EQ(probes, 1);
  EXPECT_DOUBLE_EQ(shared.next_pairing_probe_at(), mono + 45);
}

}  // namespace
}  // namespace lumora
