// End to end: the real agent, configured with Firebase only (no broker
// pairing), runs a drive's whole life against the real Firestore emulator
// and the local Storage stand-in, on a real tmpfs volume.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <httplib.h>

#include "agent/catalog/document.h"
#include "agent/cloud/firestore_client.h"
#include "agent/base/fs.h"
#include "tests/agent/agent_process.h"
#include "tests/firebase/firestore_emulator.h"
#include "tests/firebase/google_standin.h"
#include "tests/firebase/test_keys.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::AgentProcess;
using testing::FirestoreEmulator;
using testing::GoogleStandIn;
using testing::VolumeSandbox;

const char* kProject = "demo-lumora-e2e";
const char* kBucket = "demo-lumora-e2e.appspot.com";
const char* kEmail = "agent@demo-lumora-e2e.iam.gserviceaccount.com";

// Returns the field names of a document, so that a whole set can be compared and both a missing
// and an extra field fail the test.
std::set<std::string> keys(const Json& doc) {
  std::set<std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.insert(it.key());
  return out;
}

// Status 0 with a null body stands for a request that got no HTTP answer.
struct Answer {
  int status = 0;
  Json body;
};

// Sends one request to the agent on its local port, with the admin password set in its environment
// below. A null body is sent as empty text, and a method other than POST, PATCH or DELETE goes out
// as GET.
Answer call(const std::string& method, const std::string& path, const Json& body = Json()) {
  httplib::Client client("127.0.0.1", 8787);
  client.set_basic_auth("admin", "pw");
  client.set_read_timeout(60);
  std::string text = body.is_null() ? "" : body.dump();
  auto send = [&] {
    if (method == "POST") return client.Post(path.c_str(), text, "application/json");
    if (method == "PATCH") return client.Patch(path.c_str(), text, "application/json");
    if (method == "DELETE") return client.Delete(path.c_str());
    return client.Get(path.c_str());
  };
  httplib::Result res = send();
  if (!res) return {};
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, so the
  // caller still gets the status to check and print.
  return {res->status, Json::parse(res->body, nullptr, false)};
}

// Polls `ready` until it holds or `seconds` pass (the agent works on its
// own threads; there is no clock of ours to move).
bool eventually(const std::function<bool()>& ready, int seconds = 120) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ready();
}

TEST(FirebaseAgent, RunsAWholeDriveLifeOnTheFirebasePath) {
  if (!FirestoreEmulator::available()) GTEST_SKIP() << FirestoreEmulator::kSkipMessage;
  if (std::string why = VolumeSandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;

  FirestoreEmulator emulator(kProject);
  GoogleStandIn google(testing::test_key_pair().public_pem, kEmail, kBucket);
  google.accept_owner_token(true);
  VolumeSandbox volumes;
  std::string volume = volumes.mount_volume("FB_DRIVE_01");
  testing::write_test_file(volume + "/dailies/day1/A001.mov", 3000000);
  testing::write_test_file(volume + "/docs/notes.txt", 1200);

  // A writable array, because mkdtemp() replaces the XXXXXX in place.
  char tmpl[] = "/tmp/fb-agent-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The file holds a private key, so only its owner may read it. It must exist before the agent
  // starts, as the environment below points to it.
  write_file_atomic(dir + "/sa.json",
                    testing::service_account_json(kProject, kEmail, google.token_uri(),
                                                  testing::test_key_pair().private_pem),
                    0600);
  AgentProcess agent({{"CATALOG_AGENT_DATA_DIR", dir + "/state"},
                      {"CATALOG_ADMIN_PASSWORD", "pw"},
                      {"CATALOG_AGENT_ID", "e2e-mac"},
                      {"FIREBASE_SERVICE_ACCOUNT_JSON", dir + "/sa.json"},
                      {"FIREBASE_STORAGE_BUCKET", kBucket},
                      {"FIRESTORE_EMULATOR_HOST", emulator.host()},
                      {"STORAGE_EMULATOR_HOST", google.base_url()}});
  ASSERT_TRUE(agent.start()) << agent.log();

  FirestoreClient::Options o;
  o.project_id = kProject;
  // The emulator gives host and port without a scheme, which is also the form passed to the agent
  // in FIRESTORE_EMULATOR_HOST, so the scheme is added here.
  o.base_url = "http://" + emulator.host();
  // The Firestore emulator treats the bearer token "owner" as an administrator, which lets this
  // client read documents regardless of security rules.
  o.bearer = [] { return std::string("owner"); };
  o.sender = make_http_sender();
  FirestoreClient db(o);

  Answer session = call("GET", "/api/session");
  ASSERT_EQ(session.status, 200) << session.body.dump() << agent.log();
  // Confirms the sync path first. In another mode the later checks would fail with far less
  // telling messages.
  EXPECT_EQ(session.body["remoteSync"]["mode"], "firebase");
  EXPECT_EQ(session.body["remoteSync"]["enabled"], true);
  EXPECT_EQ(session.body["remoteSync"]["firebaseEnabled"], true);
  EXPECT_EQ(session.body["remoteSync"]["brokerEnabled"], false);

  // Create (which scans and publishes).
  Answer created = call("POST", "/api/drives",
                        {{"projectName", "Firebase Feature"}, {"volumePath", volume}, {"includeHidden", false}});
  ASSERT_EQ(created.status, 200) << created.body.dump() << agent.log();
  Json drive = created.body["drive"];
  std::string slug = drive["slug"];
  // The owner is the signed-in user "admin", and it is also part of the private document's path
  // further down.
  std::string owner = drive["ownerUid"];
  EXPECT_EQ(owner, "admin");

  Answer scanned = call("POST", "/api/drives/" + slug + "/scan?forcePublish=true");
  ASSERT_EQ(scanned.status, 200) << scanned.body.dump();

  std::string object_name = "catalogs/" + slug + ".json";
  // Read without waiting, so the scan request must not answer before the upload is done.
  auto object = google.object(object_name);
  ASSERT_TRUE(object.has_value()) << agent.log();
  // The stored bytes are themselves compressed, as contentEncoding in the metadata says, so they
  // are unpacked before parsing.
  Json catalog = Json::parse(gzip_decompress(object->data));
  EXPECT_EQ(object->metadata, (Json{{"name", object_name},
                                    {"contentType", "application/json"},
                                    {"contentEncoding", "gzip"},
                                    {"cacheControl", "no-cache, max-age=0"}}));
  EXPECT_EQ(catalog["slug"], slug);
  EXPECT_EQ(catalog["volumePath"], volume);

  std::optional<Json> pub = db.get({"drive_catalogs", slug});
  ASSERT_TRUE(pub.has_value());
  // The exact set matters for this public document: private details such as volumePath or agentId
  // must not be among its fields.
  EXPECT_EQ(keys(*pub), (std::set<std::string>{"slug", "projectName", "volumeName", "includeHidden", "ownerUid",
                                               "publicUrl", "createdAt", "updatedAt", "catalogPath",
                                               "storageBucket", "dataVersion", "codec", "projectTotalBytes",
                                               "freeBytes", "usedPercentage", "catalogUpdatedAt", "isMounted",
                                               "mountStatusUpdatedAt"}));
  EXPECT_EQ((*pub)["slug"], slug);
  EXPECT_EQ((*pub)["projectName"], "Firebase Feature");
  EXPECT_EQ((*pub)["volumeName"], "FB_DRIVE_01");
  EXPECT_EQ((*pub)["ownerUid"], "admin");
  EXPECT_EQ((*pub)["publicUrl"], drive["publicUrl"]);
  EXPECT_EQ((*pub)["createdAt"], drive["createdAt"]);
  EXPECT_EQ((*pub)["catalogPath"], object_name);
  EXPECT_EQ((*pub)["storageBucket"], kBucket);
  // When the catalog carries no codec, the document is expected to say "Unknown".
  EXPECT_EQ((*pub)["codec"], catalog.value("codec", "Unknown"));
  EXPECT_EQ((*pub)["projectTotalBytes"], catalog["projectTotalBytes"]);
  // This is the time of the catalog, kept apart from the document's own updatedAt.
  EXPECT_EQ((*pub)["catalogUpdatedAt"], catalog["updatedAt"]);
  EXPECT_EQ((*pub)["isMounted"], true);

  std::optional<Json> priv = db.get({"users", "admin", "catalogs", slug});
  ASSERT_TRUE(priv.has_value());
  // The private copy has all the public fields plus the five added here, among them the local path
  // and the agent's id.
  std::set<std::string> private_keys = keys(*pub);
  for (const char* k : {"agentId", "volumePath", "lastScanAt", "lastKnownProjectTotalBytes",
                        "lastKnownProjectTotalFormatted"}) {
    private_keys.insert(k);
  }
  EXPECT_EQ(keys(*priv), private_keys);
  EXPECT_EQ((*priv)["agentId"], "e2e-mac");
  EXPECT_EQ((*priv)["volumePath"], volume);
  EXPECT_EQ((*priv)["lastScanAt"], catalog["updatedAt"]);
  EXPECT_EQ((*priv)["lastKnownProjectTotalBytes"], catalog["projectTotalBytes"]);

  // Rename.
  Answer renamed = call("PATCH", "/api/drives/" + slug, {{"projectName", "Renamed Feature"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
  // Both documents are read straight after the answer, so the rename must have reached each of
  // them before the request returns.
  EXPECT_EQ((*db.get({"drive_catalogs", slug}))["projectName"], "Renamed Feature");
  EXPECT_EQ((*db.get({"users", "admin", "catalogs", slug}))["projectName"], "Renamed Feature");

  // Mount changes: the volume goes away and the menu-bar app reports it.
  volumes.eject_volume("FB_DRIVE_01");
  Answer synced = call("POST", "/api/mounted-volumes/cache-sync",
                       {{"volumes", Json::array()}, {"source", "menu-app"}, {"event", "unmount"}});
  ASSERT_EQ(synced.status, 200) << synced.body.dump();
  // Unlike the rename, this change is polled for, because the agent may write it after it has
  // answered the request.
  EXPECT_TRUE(eventually([&] {
    auto p = db.get({"users", "admin", "catalogs", slug});
    // A missing document counts as not ready yet and is never dereferenced.
    return p && (*p)["isMounted"] == false;
  })) << agent.log();

  // Delete: both documents and the object go.
  Answer deleted = call("DELETE", "/api/drives/" + slug);
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
  // No polling here either: the documents and the object must be gone by the time the delete
  // request answers.
  EXPECT_FALSE(db.get({"drive_catalogs", slug}).has_value());
  EXPECT_FALSE(db.get({"users", "admin", "catalogs", slug}).has_value());
  EXPECT_FALSE(google.object(object_name).has_value());

  auto problems = google.problems();
  // front() is evaluated only when the expectation fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // The marker line of the service account key must not appear in the log.
  EXPECT_EQ(agent.log().find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  // Removed after the agent has stopped, since its state lives in this directory.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumora
