// The cloud follow-up of a real CatalogAgent against the reference broker,
// served over HTTPS (a throw-away CA made with openssl) from this process,
// with real tmpfs volumes under /Volumes.
#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "agent/catalog/local_store.h"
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

// A CA and a server certificate for 127.0.0.1 signed by it.
struct Pki {
  ScratchDir dir;
  Pki() { testing::make_test_pki(dir.path(), "FollowupCA"); }
};

// Wires a real agent to a broker running in this process. Tests change the cloud by calling
// broker_store_ directly, while the agent reaches the same store over HTTPS through its sender.
// Each test has its own store, keychain file and state directory; the certificates are shared by
// the suite.
class Followup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  // Builds in order of need: volumes, store, listening broker, pairing, then the agent. The
  // pairing needs url(), which is known after start_broker, and the credentials are saved before
  // the probe at the end. A skip or failed assertion here keeps the test body from running, but
  // TearDown still runs on whatever was built.
  void SetUp() override {
    if (std::string why = testing::VolumeSandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    sandbox_ = std::make_unique<testing::VolumeSandbox>();
    broker_store_ = std::make_unique<broker::BrokerStore>(state_.file("broker.db"));
    start_broker();
    ASSERT_GT(port_, 0);

    make_dirs(settings_.catalog_dir());  // made by the service at start
    settings_.DRIVE_UPSERT_STAGGER_MAX_SECONDS = 0;  // no waits between sends here
    settings_.DRIVE_UPSERT_STAGGER_MIN_SECONDS = 0;
    // One sender carries both the pairing claim and the later sync traffic. It gets the test CA as
    // its trust, because the broker's certificate is signed by that CA.
    HttpSender sender = make_http_sender(TlsTrust{pki_->dir.file("ca.pem")});
    broker::MintedPairing key = broker_store_->mint_pairing("alice", 600);
    auto [id, token] = parse_pairing_key(key.key());
    Json answer = claim_pairing_with_broker(settings_, url(), id, token, "Edit Bay", sender);
    ensure_agent_owner_for_uid(settings_, "alice", true);
    creds_.write_persisted_broker_auth(Json{{"ownerUid", "alice"},
                                            {"agentId", text_field(answer, "agentId")},
                                            {"agentInstanceId", text_field(answer, "agentInstanceId")},
                                            {"brokerBaseUrl", url()},
                                            {"deviceToken", extract_broker_device_token(answer)},
                                            {"deviceSessionToken", ""},
                                            {"deviceSessionExpiresAt", ""}});
    // The first clock is mono_, the same variable that env.monotonic reads below, so one addition
    // in a test moves the time of the sync and of the agent together.
    auto broker_sync = std::make_unique<BrokerSync>(
        settings_, creds_, sender, BrokerClocks{[this] { return mono_; }, {}, {}});
    auto sync = std::make_unique<RemoteSync>(std::move(broker_sync), make_unconfigured_firebase_backend(),
                                             settings_.LOCAL_AGENT_ID, settings_.LOCAL_AGENT_INSTANCE_ID);
    AgentEnv env;
    env.monotonic = [this] { return mono_; };
    agent_ = std::make_unique<CatalogAgent>(settings_, std::move(sync), env);
    agent_->sync().probe_broker_pairing(true);
    ASSERT_TRUE(agent_->sync().enabled());
  }

  // The agent goes first: it owns the sync that calls the broker and reads mono_ through this.
  // Stopping the broker afterwards is harmless when SetUp skipped, as stop_broker returns at once
  // without a server.
  void TearDown() override {
    agent_.reset();
    stop_broker();
  }

  // Serves the broker on port_, or on any free port when none is chosen yet.
  void start_broker() {
    // Each start makes a new router over the same *broker_store_, so drives, commands and settings
    // survive a stop_broker and start_broker pair.
    auto router = std::make_shared<broker::Router>();
    broker::register_broker_routes(*router, *broker_store_, {});
    std::string error;
    server_ = broker::serve_routes(router,
                                   broker::broker_server_options(port_, read_file(pki_->dir.file("server.pem")).value_or(""),
                                                                 read_file(pki_->dir.file("server.key")).value_or("")),
                                   error);
    // A failed start sets -1, not 0, because 0 would ask for any free port at the next start.
    // Callers check that port_ is above 0 after the call.
    if (!server_) {
      port_ = -1;
      return;
    }
    // Keeps the port that was chosen for 0. A later start asks for that same port, since the
    // agent's saved brokerBaseUrl contains it.
    port_ = server_->port();
  }

  void stop_broker() {
    if (!server_) return;
    server_->stop(std::chrono::seconds(5));
    server_.reset();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Reads the store directly, so it shows what arrived at the broker and works while the server is
  // down. An unknown drive gives a null Json.
  Json cloud_drive(const std::string& slug) { return broker_store_->drive("alice", slug).value_or(Json()); }
  std::string add(const std::string& name, const std::string& path) {
    return text_field(agent_->add_drive(name, path, false, std::string("alice")), "slug");
  }
  // Reads the file on disk instead of asking the agent, to check what was saved. Sorting frees the
  // comparison from the order of the records.
  std::vector<std::string> slugs_in_drives_file() {
    std::vector<std::string> slugs;
    for (const Json& record : Json::parse(read_file(settings_.drives_file()).value_or("[]"))) {
      slugs.push_back(text_field(record, "slug"));
    }
    std::sort(slugs.begin(), slugs.end());
    return slugs;
  }

  static Pki* pki_;
  ScratchDir state_;
  ScratchDir keychain_;
  // Built from state_, and creds_ from settings_ and keychain_, so these members must stay
  // declared in this order: C++ initialises members in declaration order.
  Settings settings_ = testing::broker_test_settings(state_.path());
  CredentialStore creds_{settings_, testing::fake_security_tool(keychain_.file("items.json"))};
  double mono_ = 1000;
  std::unique_ptr<testing::VolumeSandbox> sandbox_;
  std::unique_ptr<broker::BrokerStore> broker_store_;
  std::unique_ptr<httpd::Server> server_;
  int port_ = 0;
  std::unique_ptr<CatalogAgent> agent_;
};

Pki* Followup::pki_ = nullptr;

TEST_F(Followup, UnmountTurnsDriveOfflineInOnePassAndInventoryListsOnlyVolumes) {
  sandbox_->mount_volume("Shoot A");
  sandbox_->mount_volume("Shoot B");
  const std::string slug = add("Shoot A", "/Volumes/Shoot A");
  agent_->refresh_mounted_volume_cache_from_system("test", false);
  // A reported list with two rows that are not mounted volumes.
  Json reported = agent_->mounted_volumes_snapshot()["volumes"];
  reported.push_back(Json{{"name", "Root"}, {"path", "/"}, {"isMounted", true}});
  reported.push_back(Json{{"name", "Gone"}, {"path", "/Volumes/Gone"}, {"isMounted", false}});
  agent_->update_mounted_volume_cache(reported, "test", "test");
  agent_->_sync_drive_mount_statuses(true);
  EXPECT_EQ(cloud_drive(slug).value("isMounted", false), true);
  Json inventory = broker_store_->mounted_volumes("alice");
  // One entry, for the one paired agent. Of the reported rows, / is dropped although it is marked
  // as mounted, and /Volumes/Gone is dropped too, which leaves the two real volumes.
  ASSERT_EQ(inventory.size(), 1u);
  std::vector<std::string> paths;
  for (const Json& row : inventory[0]["mountedVolumes"]) paths.push_back(text_field(row, "volumePath"));
  EXPECT_EQ(paths, (std::vector<std::string>{"/Volumes/Shoot A", "/Volumes/Shoot B"}));

  sandbox_->eject_volume("Shoot A");
  mono_ += 9;  // past the spacing of state changes
  EXPECT_EQ(agent_->_sync_drive_mount_statuses(true), 1);
  // The default is the opposite of the expected value, so a record without isMounted fails the
  // check instead of passing by accident.
  EXPECT_EQ(cloud_drive(slug).value("isMounted", true), false);
  EXPECT_EQ(agent_->get_drive(slug)->value("isMounted", true), false);

  sandbox_->mount_volume("Shoot A");
  mono_ += 9;
  EXPECT_EQ(agent_->_sync_drive_mount_statuses(true), 1);
  EXPECT_EQ(cloud_drive(slug).value("isMounted", false), true);
}

// The refusal is set before the drive is added, so the scan and the local record succeed while the
// upload is turned down. The drive must then carry the pending mark and the broker's reason.
TEST_F(Followup, RefusedPublishStaysPendingAndRecoversOnRetry) {
  sandbox_->mount_volume("Dailies");
  testing::write_test_file("/Volumes/Dailies/clip.bin", 4096);
  broker_store_->set_upload_refusal("alice", "Uploads are paused for maintenance.");
  const std::string slug = add("Dailies", "/Volumes/Dailies");
  Json record = *agent_->get_drive(slug);
  EXPECT_TRUE(flag_field(record, "cloudPublishPending"));
  EXPECT_NE(text_field(record, "lastCloudPublishError").find("Uploads are paused for maintenance."),
            std::string::npos)
      << record.dump();

  broker_store_->set_upload_refusal("alice", std::nullopt);
  Json summary = agent_->retry_pending_cloud_publishes(false);  // the timer starts at 0
  EXPECT_EQ(summary, (Json{{"pendingBefore", 1}, {"attempted", 1}, {"recovered", 1}, {"pendingAfter", 0}}));
  EXPECT_FALSE(flag_field(*agent_->get_drive(slug), "cloudPublishPending"));
  EXPECT_GT(cloud_drive(slug).value("dataVersion", 0), 0);
}

// A retry sends the stored compressed catalog as it is, with the members
// the broker records beside it read from that same file.
TEST_F(Followup, RetrySendsTheStoredCatalogBytes) {
  sandbox_->mount_volume("Rushes");
  testing::write_test_file("/Volumes/Rushes/A001.mov", 6000);
  testing::write_test_file("/Volumes/Rushes/Été/B002.mov", 1000);
  broker_store_->set_upload_refusal("alice", "Uploads are paused.");
  const std::string slug = add("Rushes", "/Volumes/Rushes");
  ASSERT_TRUE(flag_field(*agent_->get_drive(slug), "cloudPublishPending"));
  // Read before the retry, so the broker's copy is compared with the bytes left by the refused
  // publish. value() throws if no catalog was stored.
  const std::string stored = read_local_catalog_compressed(settings_.catalog_dir(), slug).value();
  const Json local = *read_local_catalog_payload(settings_.catalog_dir(), slug);

  broker_store_->set_upload_refusal("alice", std::nullopt);
  EXPECT_EQ(agent_->retry_pending_cloud_publishes(true)["recovered"], 1);
  EXPECT_EQ(broker_store_->catalog_gzip("alice", slug), stored);
  Json row;
  for (const Json& r : broker_store_->list_drives("alice"))
    if (text_field(r, "slug") == slug) row = r;
  EXPECT_EQ(row["codec"], local["codec"]);
  EXPECT_EQ(row["projectTotalBytes"], 7000);
  // The publish time recorded on the drive is the stored catalog's own updatedAt, not the moment
  // of the retry.
  EXPECT_EQ(text_field(*agent_->get_drive(slug), "lastCloudPublishAt"), text_field(local, "updatedAt"));
}

TEST_F(Followup, BrokerOutageLeavesDrivesPendingUntilItReturns) {
  sandbox_->mount_volume("Before");
  sandbox_->mount_volume("During");
  const std::string before = add("Before", "/Volumes/Before");
  ASSERT_FALSE(flag_field(*agent_->get_drive(before), "cloudPublishPending"));

  stop_broker();
  const std::string during = add("During", "/Volumes/During");
  Json record = *agent_->get_drive(during);
  EXPECT_TRUE(flag_field(record, "cloudPublishPending"));
  EXPECT_NE(text_field(record, "lastCloudPublishError").find("Could not reach broker"), std::string::npos)
      << record.dump();
  EXPECT_FALSE(broker_store_->drive("alice", during));
  // This attempt fails with the broker down and starts the retry interval, which is what holds
  // back the next call once the broker is up again.
  EXPECT_EQ(agent_->retry_pending_cloud_publishes(false)["recovered"], 0);

  start_broker();
  ASSERT_GT(port_, 0) << "the broker's port was taken while it was down";
  // Until the retry interval has passed, the timer holds the next attempt back.
  EXPECT_EQ(agent_->retry_pending_cloud_publishes(false)["attempted"], 0);
  // Moves the clock by exactly the interval, so an elapsed time equal to
  // PENDING_PUBLISH_RETRY_SECONDS must already count as due.
  mono_ += static_cast<double>(settings_.PENDING_PUBLISH_RETRY_SECONDS);
  Json summary = agent_->retry_pending_cloud_publishes(false);
  EXPECT_EQ(summary, (Json{{"pendingBefore", 1}, {"attempted", 1}, {"recovered", 1}, {"pendingAfter", 0}}));
  EXPECT_FALSE(flag_field(*agent_->get_drive(during), "cloudPublishPending"));
  EXPECT_GT(cloud_drive(during).value("dataVersion", 0), 0);
  EXPECT_EQ(slugs_in_drives_file(), (std::vector<std::string>{std::min(before, during), std::max(before, during)}));
}

TEST_F(Followup, ScanIntervalFollowsTheCloudWithinItsBounds) {
  const OwnerScope alice = std::string("alice");
  broker_store_->patch_settings("alice", Json{{"scanIntervalMinutes", 45}});
  agent_->_sync_scan_interval_from_cloud(alice, true);
  EXPECT_EQ(agent_->get_scan_interval_seconds(), 45 * 60);

  // Not due yet: a later cloud change waits for the next settings poll.
  broker_store_->patch_settings("alice", Json{{"scanIntervalMinutes", 50}});
  agent_->_sync_scan_interval_from_cloud(alice, false);
  EXPECT_EQ(agent_->get_scan_interval_seconds(), 45 * 60);

  broker_store_->patch_settings("alice", Json{{"scanIntervalMinutes", 1000000}});
  agent_->_sync_scan_interval_from_cloud(alice, true);
  // 1000000 minutes are 60000000 seconds, beyond the upper bound. The expected value comes from
  // the agent's own clamp, so the next check is needed to show that the clamp really lowered it.
  EXPECT_EQ(agent_->get_scan_interval_seconds(), agent_->clamp_scan_interval_seconds(Json(1000000LL * 60)));
  EXPECT_LT(agent_->get_scan_interval_seconds(), 1000000LL * 60);

  // A change made here goes to the cloud, so the next poll does not undo it.
  agent_->update_scan_interval_minutes(Json(30), alice);
  EXPECT_EQ(broker_store_->settings("alice").value("scanIntervalMinutes", 0), 30);
  agent_->_sync_scan_interval_from_cloud(alice, true);
  // The forced poll reads the 30 back and leaves 1800 seconds; with the old 1000000 still in the
  // cloud it would return to the upper bound.
  EXPECT_EQ(agent_->get_scan_interval_seconds(), 30 * 60);
}

TEST_F(Followup, QueuedScanAndCreateCommandsRunAndComplete) {
  sandbox_->mount_volume("Old");
  sandbox_->mount_volume("New");
  const std::string slug = add("Old", "/Volumes/Old");
  broker_store_->queue_command("alice", Json{{"commandType", "scan_catalog"}, {"slug", slug}});
  broker_store_->queue_command("alice", Json{{"commandType", "CREATE_CATALOG"},
                                             {"projectName", "  New   Show "},
                                             {"volumePath", "/Volumes/New/"}});
  broker_store_->queue_command("alice", Json{{"commandType", "create_catalog"},
                                             {"projectName", "Nowhere"},
                                             {"volumePath", "/Volumes/Missing"}});
  // Three commands need two calls: the first handles two, the second the one left. A command that
  // fails counts as handled too.
  EXPECT_EQ(agent_->process_remote_scan_commands(true), 2);
  EXPECT_EQ(agent_->process_remote_scan_commands(true), 1);
  Json commands = broker_store_->list_commands("alice");
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0]["status"], "done");
  EXPECT_EQ(commands[0]["message"], "Scan completed for " + slug + ".");
  EXPECT_EQ(commands[1]["status"], "done");
  const std::string created = text_field(commands[1], "message");
  ASSERT_EQ(created.rfind("Catalog created as ", 0), 0u) << created;
  // Cuts the slug out of the sentence: 19 is the length of "Catalog created as ", and 20 also
  // takes off the final full stop. For "Catalog created as abc.", 23 characters long, that is
  // substr(19, 3), or abc. The assertion above guards against a shorter message, on which substr
  // could throw.
  const std::string new_slug = created.substr(19, created.size() - 20);
  EXPECT_EQ(agent_->get_drive(new_slug)->value("projectName", ""), "New Show");
  EXPECT_EQ(commands[2]["status"], "failed");
  EXPECT_EQ(commands[2]["message"], "Selected path is not an available directory.");
}

TEST_F(Followup, CloudRenameIsAppliedLocally) {
  sandbox_->mount_volume("Grade");
  const std::string slug = add("Grade", "/Volumes/Grade");
  Json cloud = cloud_drive(slug);
  for (const char* derived : {"dataVersion", "catalogPath", "catalogUpdatedAt", "lastScanTouchedAt"}) {
    cloud.erase(derived);
  }
  cloud["projectName"] = "Final Grade";
  cloud["includeHidden"] = true;
  // Changed in the cloud after the local record's last change.
  cloud["updatedAt"] = "2999-01-02T03:04:05.000000Z";
  broker_store_->upsert_drive("alice", cloud);
  // False means the drive was kept; the next test expects true for a drive that is removed here.
  EXPECT_FALSE(agent_->_sync_drive_metadata_from_cloud(slug));
  Json local = *agent_->get_drive(slug);
  EXPECT_EQ(local["projectName"], "Final Grade");
  EXPECT_EQ(local["includeHidden"], true);
  EXPECT_EQ(local["updatedAt"], "2999-01-02T03:04:05.000000Z");
}

TEST_F(Followup, DriveDeletedInCloudGoesLocallyOnlyWhenAnotherAgentRegisteredIt) {
  sandbox_->mount_volume("Ours");
  sandbox_->mount_volume("Theirs");
  const std::string ours = add("Ours", "/Volumes/Ours");
  const std::string theirs = add("Theirs", "/Volumes/Theirs");
  // Re-register "Theirs" as a drive another agent id added.
  Json backup = agent_->export_drive_backup(theirs);
  // Importing an edited backup is how a record with a foreign agentId gets into this agent. The
  // drive is deleted before the import, which must bring it back under the same slug.
  backup["drive"]["agentId"] = "other-mac";
  agent_->delete_drive(theirs);
  agent_->import_drive_backup(backup, false, std::string("alice"));
  ASSERT_EQ(agent_->get_drive(theirs)->value("agentId", ""), "other-mac");
  // The import must bring the catalog back too, or its absence at the end of the test would prove
  // nothing.
  ASSERT_TRUE(read_local_catalog_payload(settings_.catalog_dir(), theirs));

  // Deleted in the store behind the agent's back. The assertions also prove that the broker held
  // both drives, the re-imported one included.
  ASSERT_TRUE(broker_store_->delete_drive("alice", ours));
  ASSERT_TRUE(broker_store_->delete_drive("alice", theirs));
  // This agent's own drive stays and its record is sent back to the cloud.
  EXPECT_FALSE(agent_->_sync_drive_metadata_from_cloud(ours));
  EXPECT_TRUE(agent_->get_drive(ours));
  EXPECT_EQ(text_field(cloud_drive(ours), "slug"), ours);
  // The other agent's drive disappears here together with its catalog.
  EXPECT_TRUE(agent_->_sync_drive_metadata_from_cloud(theirs));
  EXPECT_FALSE(agent_->get_drive(theirs));
  EXPECT_FALSE(read_local_catalog_payload(settings_.catalog_dir(), theirs));
}

}  // namespace
}  // namespace lumora
