/*
 * Checks which of two backends, broker or Firebase, RemoteSync uses for a call, and what status it
 * reports. A Harness builds the facade over two recording fakes and keeps raw pointers to them: a
 * test sets flags on the fakes, calls the facade, then reads the recorded calls. Several routing
 * tests loop over the table from operations(), which turns results into text so that one loop can
 * compare operations with different return types. The other tests cover revocation, error
 * reporting, agent identity and the status document; the last one builds its facade with
 * make_remote_sync and uses no fakes.
 */
#include "agent/cloud/remote_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/log.h"
#include "agent/base/settings.h"

namespace lumora {
namespace {

// Records every call; answers with the configured success flag.
struct FakeBroker : BrokerBackend {
  // enabled() combines the first two flags, so a revoked broker reports itself disabled even while
  // is_enabled stays true. succeed turns the recorded operations into failures together.
  bool is_enabled = false, is_revoked = false, succeed = true;
  bool session_token = false;
  // Seconds on the same scale as Harness::wall; for 0 the status is expected to show an empty
  // expiry text.
  double expires_at = 0;
  std::string error, owner = "owner-a", agent = "agent-x", instance = "inst-1",
                     url = "https://broker.test";
  Json fetch_doc = Json::object();
  // Makes a probe revoke the broker, which imitates a revocation found out in the middle of a
  // call.
  bool revoke_on_probe = false;
  // Operation names in call order. Accessors, reload and probes are not entered here, so a test
  // can compare the whole list with the one operation it ran.
  mutable std::vector<std::string> calls;
  int probes = 0, forced_probes = 0, reloads = 0;
  // The result argument of the latest complete_command; empty before the first call and also when
  // the facade passed nullopt.
  std::optional<Json> last_result;

  bool enabled() const override { return is_enabled && !is_revoked; }
  bool revoked() const override { return is_revoked; }
  std::string owner_uid() const override { return owner; }
  std::string agent_id() const override { return agent; }
  std::string agent_instance_id() const override { return instance; }
  std::string base_url() const override { return url; }
  bool has_device_session_token() const override { return session_token; }
  double device_session_expires_at() const override { return expires_at; }
  std::string last_error() const override { return error; }
  // Clears the revocation but leaves is_enabled alone, so a broker that was never enabled stays
  // off after a reload.
  void reload() override {
    ++reloads;
    is_revoked = false;
  }
  // The revocation is in force before this returns, so a caller that asks enabled() or revoked()
  // after its probe sees the new state.
  void probe_pairing_status(bool force) override {
    ++probes;
    if (force) ++forced_probes;
    if (revoke_on_probe) is_revoked = true;
  }
  CloudFetch fetch_user_settings(const std::string&) override {
    calls.push_back("fetch_user_settings");
    return succeed ? CloudFetch::found(fetch_doc) : CloudFetch::failed();
  }
  bool upsert_user_settings(const std::string&, const Json&) override {
    calls.push_back("upsert_user_settings");
    return succeed;
  }
  bool sync_mounted_volumes(const std::string&, const Json&, const std::string&) override {
    calls.push_back("sync_mounted_volumes");
    return succeed;
  }
  // Success here means a definite "no such drive", which fetch_text shows as "(true,null)"; a
  // failed call shows as "(false,null)".
  CloudFetch fetch_private_drive(const std::string&, const std::string&) override {
    calls.push_back("fetch_private_drive");
    return succeed ? CloudFetch::missing() : CloudFetch::failed();
  }
  bool upsert_drive(const Json&) override {
    calls.push_back("upsert_drive");
    return succeed;
  }
  bool publish_catalog(const Json&, const CatalogPayload&) override {
    calls.push_back("publish_catalog");
    return succeed;
  }
  bool touch_scan_metadata(const std::string&, const std::string&, const CatalogPayload&) override {
    calls.push_back("touch_scan_metadata");
    return succeed;
  }
  bool delete_drive(const std::string&, const std::optional<std::string>&) override {
    calls.push_back("delete_drive");
    return succeed;
  }
  std::optional<Json> claim_next_command(const std::optional<std::string>&) override {
    calls.push_back("claim_next_command");
    if (!succeed) return std::nullopt;
    return Json{{"commandId", "c1"}};
  }
  bool complete_command(const std::string&, bool, const std::string&,
                        const std::optional<Json>& result) override {
    calls.push_back("complete_command");
    last_result = result;
    return succeed;
  }
};

// Counterpart of FakeBroker with a separate switch for each kind of failure. Operations that
// return void can fail only by throwing. Both fetches return a document marked "firebase", so a
// result shows which backend produced it.
struct FakeFirebase : FirebaseBackend {
  bool is_enabled = false, throw_on_upsert = false, mounts_ok = true, publish_ok = true;
  std::vector<std::string> calls;
  std::vector<std::string> mount_identity;  // agent id, label, instance

  bool enabled() const override { return is_enabled; }
  CloudFetch fetch_user_settings(const std::string&) override {
    calls.push_back("fetch_user_settings");
    return CloudFetch::found(Json{{"from", "firebase"}});
  }
  void upsert_user_settings(const std::string&, const Json&) override {
    calls.push_back("upsert_user_settings");
  }
  // Keeps the identity arguments, which callers of the facade do not pass in full: the facade has
  // to supply the agent id and the instance itself.
  bool sync_mounted_volumes(const std::string&, const std::string& agent_id,
                            const std::string& label, const std::string& instance, const Json&,
                            const std::string&) override {
    calls.push_back("sync_mounted_volumes");
    mount_identity = {agent_id, label, instance};
    return mounts_ok;
  }
  CloudFetch fetch_private_drive(const std::string&, const std::string&) override {
    calls.push_back("fetch_private_drive");
    return CloudFetch::found(Json{{"from", "firebase"}});
  }
  // Records the call before throwing, so a rejected upsert still counts as an attempt.
  void upsert_drive(const Json&) override {
    calls.push_back("upsert_drive");
    if (throw_on_upsert) throw std::runtime_error("record lacks projectName");
  }
  bool publish_catalog(const Json&, const CatalogPayload&) override {
    calls.push_back("publish_catalog");
    return publish_ok;
  }
  // Derived from publish_ok at the time of asking, so the text vanishes as soon as a test switches
  // publishing back on.
  std::string last_publish_error() const override { return publish_ok ? "" : "Firebase publish failed: quota"; }
  void touch_scan_metadata(const std::string&, const std::string&, const CatalogPayload&) override {
    calls.push_back("touch_scan_metadata");
  }
  void delete_drive(const std::string&, const std::optional<std::string>&) override {
    calls.push_back("delete_drive");
  }
};

// Owns the facade, which owns both fakes; broker and firebase are borrowed and valid only as long
// as sync is. The clock callback captures this, so a Harness must stay where it was constructed:
// after a move the callback would still read the old object.
struct Harness {
  FakeBroker* broker;
  FakeFirebase* firebase;
  std::unique_ptr<RemoteSync> sync;
  // The time the facade sees, in seconds; a test changes it to move the clock without waiting.
  double wall = 1'700'000'000.0;

  Harness() {
    auto b = std::make_unique<FakeBroker>();
    auto f = std::make_unique<FakeFirebase>();
    // The raw pointers have to be taken before the moves below, which leave b and f empty.
    broker = b.get();
    firebase = f.get();
    sync = std::make_unique<RemoteSync>(std::move(b), std::move(f), "local-agent", "local-inst",
                                        [this] { return wall; });
  }
};

// One forwarded operation: runs it and describes its result as text, so one
// table covers every row of the forwarding.
struct Op {
  // Also the exact text the fakes record for the operation, so call lists can be compared with it
  // directly.
  const char* name;
  std::function<std::string(RemoteSync&)> run;
  const char* failure;  // result when no backend serves
  // True for the two command operations, which FakeFirebase has no method for; when the broker
  // fails they end in the failure text.
  bool broker_only;
};

std::string fetch_text(const CloudFetch& f) {
  if (!f.ok) return "(false,null)";
  if (!f.doc) return "(true,null)";
  return "(true," + f.doc->dump() + ")";
}

const Json kRecord = {{"slug", "demo-abc123"}, {"ownerUid", "owner-a"}};
const Json kCatalog = {{"slug", "demo-abc123"}, {"updatedAt", "2026-01-01T00:00:00+00:00"}};

// Operations without a return value answer "done" and have "done" as their failure text too. For
// them the text proves nothing about routing, and the recorded calls carry the check.
std::vector<Op> operations() {
  return {
      {"fetch_user_settings",
       [](RemoteSync& s) { return fetch_text(s.fetch_user_settings("owner-a")); },
       "(false,null)", false},
      {"upsert_user_settings",
       [](RemoteSync& s) {
         s.upsert_user_settings("owner-a", Json{{"scanIntervalMinutes", 5}});
         return std::string("done");
       },
       "done", false},
      {"sync_mounted_volumes",
       [](RemoteSync& s) {
         return std::string(s.sync_mounted_volumes("owner-a", Json::array(), "t") ? "true" : "false");
       },
       "false", false},
      {"fetch_private_drive",
       [](RemoteSync& s) { return fetch_text(s.fetch_private_drive("owner-a", "demo")); },
       "(false,null)", false},
      {"upsert_drive",
       [](RemoteSync& s) { return std::string(s.upsert_drive(kRecord) ? "true" : "false"); },
       "false", false},
      {"publish_catalog",
       [](RemoteSync& s) {
         return std::string(s.publish_catalog(kRecord, kCatalog) ? "true" : "false");
       },
       "false", false},
      {"touch_scan_metadata",
       [](RemoteSync& s) {
         s.touch_scan_metadata("demo", "owner-a", kCatalog);
         return std::string("done");
       },
       "done", false},
      {"delete_drive",
       [](RemoteSync& s) {
         s.delete_drive("demo", std::string("owner-a"));
         return std::string("done");
       },
       "done", false},
      {"claim_next_command",
       [](RemoteSync& s) {
         auto c = s.claim_next_command();
         return c ? c->dump() : std::string("null");
       },
       "null", true},
      {"complete_command",
       [](RemoteSync& s) {
         return std::string(s.complete_command("c1", true, "ok") ? "true" : "false");
       },
       "false", true},
  };
}

// Both backends are on, so an untouched Firebase shows that the broker was asked first and that
// its success ended the call. The probe before the call must be an unforced one.
TEST(RemoteSyncRouting, BrokerSuccessEndsTheCall) {
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    // A new Harness for each operation keeps the call lists apart; with a shared one the second
    // comparison would already find two names.
    Harness h;
    h.broker->is_enabled = true;
    h.firebase->is_enabled = true;
    op.run(*h.sync);
    EXPECT_EQ(h.broker->calls, std::vector<std::string>{op.name});
    EXPECT_TRUE(h.firebase->calls.empty());
    EXPECT_GE(h.broker->probes, 1);
    EXPECT_EQ(h.broker->forced_probes, 0);
  }
}

// Firebase gets the same operation after the broker has tried it and failed, and Firebase's answer
// becomes the result. Commands stop at the broker.
TEST(RemoteSyncRouting, FailedBrokerCallFallsBackToFirebase) {
  // Operations returning void are left out, since their text is "done" whichever backend served
  // them; the lookup below skips them.
  const std::map<std::string, std::string> firebase_results = {
      {"fetch_user_settings", R"((true,{"from":"firebase"}))"},
      {"fetch_private_drive", R"((true,{"from":"firebase"}))"},
      {"upsert_drive", "true"},
      {"publish_catalog", "true"},
      {"sync_mounted_volumes", "true"},
  };
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    Harness h;
    h.broker->is_enabled = true;
    h.broker->succeed = false;
    h.firebase->is_enabled = true;
    const std::string result = op.run(*h.sync);
    EXPECT_EQ(h.broker->calls, std::vector<std::string>{op.name});
    if (op.broker_only) {
      EXPECT_TRUE(h.firebase->calls.empty());
      EXPECT_EQ(result, op.failure);
    } else {
      EXPECT_EQ(h.firebase->calls, std::vector<std::string>{op.name});
      auto it = firebase_results.find(op.name);
      if (it != firebase_results.end()) {
        EXPECT_EQ(result, it->second);
      }
    }
  }
}

// A missing document is an answer, not a failure. Firebase would return a document here, so
// falling back would change the result from "no such drive" to a found one.
TEST(RemoteSyncRouting, FetchAnsweringMissingIsABrokerSuccess) {
  Harness h;
  h.broker->is_enabled = true;
  h.firebase->is_enabled = true;
  EXPECT_EQ(fetch_text(h.sync->fetch_private_drive("owner-a", "demo")), "(true,null)");
  EXPECT_TRUE(h.firebase->calls.empty());
}

// The broker is disabled, so its empty call list shows that it was passed over, not tried and
// failed.
TEST(RemoteSyncRouting, OnlyFirebaseServesEverythingButCommands) {
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    Harness h;
    h.firebase->is_enabled = true;
    const std::string result = op.run(*h.sync);
    EXPECT_TRUE(h.broker->calls.empty());
    if (op.broker_only) {
      EXPECT_EQ(result, op.failure);
      EXPECT_TRUE(h.firebase->calls.empty());
    } else {
      EXPECT_EQ(h.firebase->calls, std::vector<std::string>{op.name});
    }
  }
  // Nothing has been published through this new facade, so there is no failure to explain.
  Harness h;
  h.firebase->is_enabled = true;
  EXPECT_EQ(h.sync->publish_error_detail(), "");
}

// Both fakes start disabled, so a plain Harness is a facade without a backend.
TEST(RemoteSyncRouting, NoBackendGivesFailureValues) {
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    Harness h;
    EXPECT_EQ(op.run(*h.sync), op.failure);
    EXPECT_TRUE(h.broker->calls.empty());
    EXPECT_TRUE(h.firebase->calls.empty());
  }
  Harness h;
  Json st = h.sync->status();
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["mode"], "none");
}

// Unlike a failed broker call, a revocation does not fall back: Firebase is enabled here and still
// must not be used.
TEST(RemoteSyncRouting, RevokedBrokerSwitchesEverythingOff) {
  for (const Op& op : operations()) {
    SCOPED_TRACE(op.name);
    Harness h;
    h.broker->is_enabled = true;
    h.broker->is_revoked = true;
    h.firebase->is_enabled = true;
    EXPECT_EQ(op.run(*h.sync), op.failure);
    EXPECT_TRUE(h.broker->calls.empty());
    EXPECT_TRUE(h.firebase->calls.empty());
  }
}

// status() first shows the facade working. The probe inside upsert_drive then revokes the broker,
// so revocation has to be checked again after the probe; with an earlier check alone, the disabled
// broker would look like a reason to use Firebase.
TEST(RemoteSyncRouting, RevocationDuringTheProbeStopsTheCall) {
  Harness h;
  h.broker->is_enabled = true;
  h.firebase->is_enabled = true;
  EXPECT_EQ(h.sync->status()["enabled"], true);
  h.broker->revoke_on_probe = true;
  EXPECT_FALSE(h.sync->upsert_drive(kRecord));
  EXPECT_FALSE(h.sync->enabled());
  EXPECT_TRUE(h.firebase->calls.empty());
}

// The broker is revoked but was never enabled, so clearing the revocation brings up mode
// "firebase", not "broker".
TEST(RemoteSyncRouting, ReloadClearsRevocationAndFirebaseServesAgain) {
  Harness h;
  h.broker->is_revoked = true;
  h.firebase->is_enabled = true;
  Json st = h.sync->status();
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["mode"], "none");
  EXPECT_EQ(st["brokerRevoked"], true);
  // The fake still has an address; the status withholds it in this state.
  EXPECT_EQ(st["brokerBaseUrl"], "");
  h.sync->reload();
  EXPECT_EQ(h.broker->reloads, 1);
  EXPECT_TRUE(h.sync->enabled());
  EXPECT_EQ(h.sync->status()["mode"], "firebase");
  EXPECT_TRUE(h.sync->upsert_drive(kRecord));
  EXPECT_EQ(h.firebase->calls, std::vector<std::string>{"upsert_drive"});
}

// The exception from the backend must not reach the caller: it becomes false and a log line that
// names the record's slug.
TEST(RemoteSyncRouting, FirebaseUpsertRejectionIsLoggedAndFalse) {
  Harness h;
  h.firebase->is_enabled = true;
  h.firebase->throw_on_upsert = true;
  std::vector<std::string> lines;
  set_log_sink([&](LogLevel, const std::string& m) { lines.push_back(m); });
  EXPECT_FALSE(h.sync->upsert_drive(kRecord));
  // The sink refers to the local vector, so it is removed before the ASSERT below, which leaves
  // the test at once when it fails and would otherwise leave a sink pointing at a destroyed
  // vector.
  set_log_sink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Firebase sync: failed upserting drive metadata for demo-abc123."),
            std::string::npos);
}

// Publishes three times through one facade, so the reason has to follow the latest failure: the
// second publish must replace the quota text left by the first.
TEST(RemoteSyncRouting, FailedFirebasePublishIsReportedWithItsReason) {
  Harness h;
  h.firebase->is_enabled = true;
  h.firebase->publish_ok = false;
  EXPECT_FALSE(h.sync->publish_catalog(kRecord, kCatalog));
  EXPECT_EQ(h.sync->publish_error_detail(), "Firebase publish failed: quota");

  // A broker failure is the reason given, ahead of Firebase's.
  h.broker->is_enabled = true;
  h.broker->succeed = false;
  h.broker->error = "Could not reach broker sync endpoint";
  EXPECT_FALSE(h.sync->publish_catalog(kRecord, kCatalog));
  EXPECT_EQ(h.sync->publish_error_detail(), "Could not reach broker sync endpoint");

  // The broker still fails at this point, so the true result comes from the fallback.
  h.firebase->publish_ok = true;
  EXPECT_TRUE(h.sync->publish_catalog(kRecord, kCatalog));
}

// The facade takes the agent id and instance from the broker, and uses the agent id as label when
// the caller gives none.
TEST(RemoteSyncRouting, FirebaseMountedVolumesGetAgentIdentity) {
  Harness h;
  h.firebase->is_enabled = true;
  h.sync->sync_mounted_volumes("owner-a", Json::array(), "t");
  EXPECT_EQ(h.firebase->mount_identity,
            (std::vector<std::string>{"agent-x", "agent-x", "inst-1"}));
  h.sync->sync_mounted_volumes("owner-a", Json::array(), "t", "Studio Mac");
  EXPECT_EQ(h.firebase->mount_identity[1], "Studio Mac");
  // With both broker values empty, the ones given to the RemoteSync constructor step in, and the
  // label follows the replaced id instead of staying empty.
  h.broker->agent.clear();
  h.broker->instance.clear();
  h.sync->sync_mounted_volumes("owner-a", Json::array(), "t");
  EXPECT_EQ(h.firebase->mount_identity,
            (std::vector<std::string>{"local-agent", "local-agent", "local-inst"}));
}

// A JSON array given as the result is withheld from the broker, while an object goes through
// unchanged.
TEST(RemoteSyncRouting, CompleteCommandPassesOnlyObjectResults) {
  Harness h;
  h.broker->is_enabled = true;
  h.sync->complete_command("c1", true, "ok", Json::array({1, 2}));
  EXPECT_FALSE(h.broker->last_result.has_value());
  h.sync->complete_command("c1", true, "ok", Json{{"slug", "x"}});
  ASSERT_TRUE(h.broker->last_result.has_value());
  EXPECT_EQ((*h.broker->last_result)["slug"], "x");
}

// Keys are collected by iteration, so their order is compared as well as their names. This relies
// on Json keeping insertion order; sorted keys would put agentInstanceId first.
TEST(RemoteSyncStatus, HasElevenFieldsInOrder) {
  Harness h;
  h.broker->is_enabled = true;
  // The blanks at both ends are there to be trimmed: publish_error_detail() must give "broker said
  // no".
  h.broker->error = "  broker said no  ";
  Json st = h.sync->status();
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "enabled", "mode", "firebaseEnabled", "brokerEnabled", "brokerRevoked",
                      "brokerBaseUrl", "brokerOwnerUid", "agentInstanceId",
                      "brokerSessionActive", "brokerSessionExpiresAt", "brokerLastError"}));
  EXPECT_EQ(st["mode"], "broker");
  EXPECT_EQ(st["brokerBaseUrl"], "https://broker.test");
  EXPECT_EQ(st["agentInstanceId"], "inst-1");
  EXPECT_EQ(h.sync->publish_error_detail(), "broker said no");
}

// A token with 4 seconds left counts as inactive although it has not expired; with 6.5 seconds
// left it is active. The expiry text has six decimals when there is a fraction, as in 06.500000,
// and none for whole seconds, as in 04.
TEST(RemoteSyncStatus, SessionActiveNeedsMoreThanFiveSeconds) {
  Harness h;
  h.broker->is_enabled = true;
  h.broker->session_token = true;
  h.wall = 1'767'225'600.0;  // 2026-01-01T00:00:00Z
  h.broker->expires_at = h.wall + 4;
  Json st = h.sync->status();
  EXPECT_EQ(st["brokerSessionActive"], false);
  EXPECT_EQ(st["brokerSessionExpiresAt"], "2026-01-01T00:00:04+00:00");
  h.broker->expires_at = h.wall + 6.5;
  st = h.sync->status();
  EXPECT_EQ(st["brokerSessionActive"], true);
  EXPECT_EQ(st["brokerSessionExpiresAt"], "2026-01-01T00:00:06.500000+00:00");
  h.broker->expires_at = 0;
  EXPECT_EQ(h.sync->status()["brokerSessionExpiresAt"], "");
}

// Uses the real factory with only the two ids set. No backend is active in that facade, so calls
// give their failure values, yet the instance id still comes from the settings.
TEST(RemoteSyncStatus, ProductionFacadeRunsInModeNone) {
  Settings settings;
  settings.LOCAL_AGENT_ID = "studio";
  settings.LOCAL_AGENT_INSTANCE_ID = "inst-9";
  auto sync = make_remote_sync(settings);
  Json st = sync->status();
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["mode"], "none");
  EXPECT_EQ(st["agentInstanceId"], "inst-9");
  EXPECT_EQ(fetch_text(sync->fetch_private_drive("o", "s")), "(false,null)");
  EXPECT_FALSE(sync->publish_catalog(kRecord, kCatalog));
  // A publish refused for want of a backend leaves no error text, unlike one that a backend
  // failed.
  EXPECT_EQ(sync->publish_error_detail(), "");
}

}  // namespace
}  // namespace lumora
