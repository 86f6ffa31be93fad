// FirebaseSync against the real Firestore emulator, with the local Storage
// stand-in. One emulator serves the whole binary; each test starts from an
// empty database.
#include "agent/cloud/firebase_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

#include "agent/catalog/document.h"
#include "agent/cloud/firebase_credentials.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "tests/firebase/firestore_emulator.h"
#include "tests/firebase/google_standin.h"
#include "tests/firebase/test_keys.h"

namespace lumora {
namespace {

using testing::FirestoreEmulator;
using testing::GoogleStandIn;

const char* kProject = "demo-lumora";
const char* kBucket = "demo-lumora.appspot.com";
const char* kEmail = "agent@demo-lumora.iam.gserviceaccount.com";

// Field order is not part of a document: compare as plain sorted JSON.
nlohmann::json plain(const Json& v) { return nlohmann::json::parse(v.dump()); }

// Wraps the real sender and notes the size of every commit.
struct CommitRecorder {
  std::mutex mu;
  std::vector<size_t> commits;
  // Returns a sender that holds a pointer to this recorder, so the recorder must outlive every use
  // of it; TearDown takes the sender out again before the fixture's recorder_ is destroyed. A
  // commit is counted before it is forwarded, so one that then fails still counts.
  HttpSender sender() {
    HttpSender real = make_http_sender();
    return [this, real](const HttpRequest& req, long timeout) {
      if (req.method == "POST" && req.url.find(":commit") != std::string::npos && req.body) {
        // With exceptions off, a body that is not JSON gives a discarded value rather than a
        // throw, and is noted as a commit of 0 writes.
        Json body = Json::parse(*req.body, nullptr, false);
        std::lock_guard<std::mutex> lock(mu);
        commits.push_back(body.is_object() ? body["writes"].size() : 0);
      }
      // The lock has ended with the block above, so no request waits on the network while holding
      // mu.
      return real(req, timeout);
    };
  }
  std::vector<size_t> take() {
    std::lock_guard<std::mutex> lock(mu);
    // Leaves the list empty, so successive calls report separate stretches of a test.
    return std::exchange(commits, {});
  }
};

// Routes the log sink into lines for as long as it lives. The destructor unsets the sink instead
// of restoring an earlier one, so two captures must not overlap: the end of the inner one would
// silence the outer.
struct LogCapture {
  LogCapture() { set_log_sink([this](LogLevel, const std::string& m) { add(m); }); }
  ~LogCapture() { set_log_sink(nullptr); }
  void add(const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    // Keeps the first line alone; has() compares whole lines, so a test can match the fixed text
    // without knowing the details that follow a newline. Without a newline, find gives npos and
    // substr keeps the whole message.
    lines.push_back(m.substr(0, m.find('\n')));
  }
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class FirebaseSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // emulator_ stays null when the emulator cannot run here; SetUp reads that as the sign to
    // skip.
    if (!FirestoreEmulator::available()) return;
    emulator_ = new FirestoreEmulator(kProject);
    google_ = new GoogleStandIn(testing::test_key_pair().public_pem, kEmail, kBucket);
    google_->accept_owner_token(true);
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/fb-sync-XXXXXX";
    dir_ = mkdtemp(dir_template);
    write_file_atomic(dir_ + "/sa.json",
                      testing::service_account_json(kProject, kEmail, google_->token_uri(),
                                                    testing::test_key_pair().private_pem),
                      0600);
  }
  static void TearDownTestSuite() {
    delete emulator_;
    delete google_;
    emulator_ = nullptr;
    google_ = nullptr;
    // dir_ is empty when the suite was skipped, and then there is nothing to remove.
    if (!dir_.empty()) (void)system(("rm -rf " + dir_).c_str());
  }

  void SetUp() override {
    // GoogleTest passes over the test body after a skip here but still calls TearDown, so TearDown
    // may only do things that work without the settings below.
    if (emulator_ == nullptr) GTEST_SKIP() << FirestoreEmulator::kSkipMessage;
    emulator_->clear();
    setenv("FIREBASE_SERVICE_ACCOUNT_JSON", (dir_ + "/sa.json").c_str(), 1);
    setenv("FIREBASE_STORAGE_BUCKET", kBucket, 1);
    setenv("FIRESTORE_EMULATOR_HOST", emulator_->host().c_str(), 1);
    setenv("STORAGE_EMULATOR_HOST", google_->base_url().c_str(), 1);
    // Comes after the environment is in place, so that nothing set up from an earlier test's
    // values carries over into the next FirebaseSync.
    reset_firebase_admin_for_testing();
    set_firebase_admin_sender_for_testing(recorder_.sender());
    settings_.LOCAL_AGENT_ID = "studio-mac";
    settings_.LOCAL_AGENT_INSTANCE_ID = "inst-local";
    // The trailing slashes are expected to vanish: the object path for alpha-1 comes out as
    // catalogs/alpha-1.json.
    settings_.STORAGE_PREFIX = "catalogs//";
  }

  void TearDown() override {
    for (const char* v : {"FIREBASE_SERVICE_ACCOUNT_JSON", "FIREBASE_STORAGE_BUCKET", "FIRESTORE_EMULATOR_HOST",
                          "STORAGE_EMULATOR_HOST"}) {
      unsetenv(v);
    }
    // The installed sender points into recorder_, which dies with this fixture, so it has to go
    // first.
    set_firebase_admin_sender_for_testing({});
    reset_firebase_admin_for_testing();
  }

  // The clock lambda reads now_us_ at each call, so a test moves time forward by changing that
  // field after the sync object exists. Commits seen up to here are thrown away, so a later take()
  // counts only what the test itself caused.
  std::unique_ptr<FirebaseSync> make_sync() {
    auto sync = std::make_unique<FirebaseSync>(settings_, [this] { return now_us_; });
    EXPECT_TRUE(sync->enabled());
    recorder_.take();
    return sync;
  }

  // Direct reads of the emulator, for assertions.
  FirestoreClient db() const {
    FirestoreClient::Options o;
    o.project_id = kProject;
    o.base_url = "http://" + emulator_->host();
    o.bearer = [] { return std::string("owner"); };
    o.sender = make_http_sender();
    return FirestoreClient(o);
  }
  std::optional<Json> doc(const DocumentPath& path) const { return db().get(path); }

  // A complete upsert input. The padded ownerUid has to come out trimmed as user-1, both as a
  // field and in the document path.
  static Json record() {
    return {{"slug", "alpha-1"},
            {"projectName", "Alpha"},
            {"volumeName", "ALPHA_01"},
            {"volumePath", "/Volumes/ALPHA_01"},
            {"includeHidden", false},
            {"ownerUid", "  user-1 "},
            {"publicUrl", "https://catalogs.example/d/alpha-1"},
            {"createdAt", "2026-01-02T03:04:05+00:00"},
            {"updatedAt", "2026-01-03T03:04:05+00:00"},
            {"lastScanAt", nullptr},
            {"isMounted", true},
            {"lastKnownProjectTotalBytes", 2500000},
            {"lastKnownProjectTotalFormatted", "2.50 MB"}};
  }

  // Its updatedAt differs from both record() and the test clock, so an assertion can tell which of
  // the three a stored time came from. freeBytes and usedPercentage sit under drive here but are
  // stored at the top level of the documents.
  static Json catalog() {
    return {{"slug", "alpha-1"},
            {"projectName", "Alpha"},
            {"updatedAt", "2026-02-01T10:00:00.5+00:00"},
            {"codec", "Apple ProRes 422 HQ"},
            {"projectTotalBytes", 123456789},
            {"drive", {{"totalBytes", 2000000000}, {"freeBytes", 1500000000}, {"usedPercentage", 25.0}}},
            {"tree", {{"name", "ALPHA_01"}, {"type", "folder"}, {"children", Json::array()}}}};
  }

  static inline FirestoreEmulator* emulator_ = nullptr;
  static inline GoogleStandIn* google_ = nullptr;
  static inline std::string dir_;
  Settings settings_;
  CommitRecorder recorder_;
  // Microseconds since the Unix epoch. Divided by 1,000,000 and cut to whole seconds it gives
  // 1767225600, the dataVersion a publish stores.
  int64_t now_us_ = 1767225600250000;  // 2026-01-01T00:00:00.25+00:00
};

// Must be kept in step with the starting value of now_us_: the remainder of 250000 microseconds
// shows as six fraction digits.
const char* kNow = "2026-01-01T00:00:00.250000+00:00";

// The public summary fields that come from record() alone.
nlohmann::json summary_of_record() {
  return {{"slug", "alpha-1"},
          {"projectName", "Alpha"},
          {"volumeName", "ALPHA_01"},
          {"includeHidden", false},
          {"ownerUid", "user-1"},
          {"publicUrl", "https://catalogs.example/d/alpha-1"},
          {"createdAt", "2026-01-02T03:04:05+00:00"},
          {"catalogPath", "catalogs/alpha-1.json"},
          {"storageBucket", kBucket}};
}

// Takes out one variable at a time and runs the calls on a disabled sync: the fetches and the
// volume sync report failure, and nothing is committed or stored.
TEST_F(FirebaseSyncTest, StaysDisabledWithoutBucketOrCredentials) {
  struct Case {
    const char* unset;
    const char* expected_log;
  };
  for (const Case& c : {Case{"FIREBASE_STORAGE_BUCKET", "FIREBASE_STORAGE_BUCKET is not set. Remote sync is disabled."},
                        Case{"FIREBASE_SERVICE_ACCOUNT_JSON",
                             "FIREBASE_SERVICE_ACCOUNT_JSON is not set. Firebase Admin initialization skipped."}}) {
    // Put back at the end of the round, so that the second round lacks only its own variable.
    std::string saved = getenv(c.unset);
    unsetenv(c.unset);
    reset_firebase_admin_for_testing();
    LogCapture log;
    FirebaseSync sync(settings_);
    EXPECT_FALSE(sync.enabled());
    EXPECT_TRUE(log.has(c.expected_log)) << c.expected_log;
    EXPECT_EQ(sync.fetch_user_settings("user-1").ok, false);
    EXPECT_FALSE(sync.sync_mounted_volumes("user-1", "", "", "", Json::array(), ""));
    EXPECT_FALSE(sync.fetch_private_drive("user-1", "alpha-1").ok);
    sync.upsert_drive(Json::object());  // disabled: not even checked
    sync.publish_catalog(record(), catalog());
    sync.delete_drive("alpha-1", std::nullopt);
    setenv(c.unset, saved.c_str(), 1);
  }
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_TRUE(google_->object_names().empty());

  // Both variables are back, but the last reset was followed by a setup that lacked one, so the
  // state is reset again before the enabled case is tried.
  reset_firebase_admin_for_testing();
  LogCapture log;
  FirebaseSync sync(settings_);
  EXPECT_TRUE(sync.enabled());
  EXPECT_EQ(sync.storage_bucket_name(), kBucket);
  EXPECT_TRUE(log.has("Firebase sync enabled (public: drive_catalogs, private: users/{uid}/catalogs)."));
}

// Seeds the private document first, so the comparison shows both halves of a merge: note is
// untouched and projectName is overwritten.
TEST_F(FirebaseSyncTest, UpsertDriveWritesTheSummaryAndThePrivateRecord) {
  auto sync = make_sync();
  // Fields the agent does not write survive the merge.
  db().merge({"users", "user-1", "catalogs", "alpha-1"}, {{"note", "kept"}, {"projectName", "old"}});
  sync->upsert_drive(record());

  nlohmann::json pub = summary_of_record();
  // An upsert passes the record's own updatedAt through. The clock fills in mountStatusUpdatedAt
  // instead, because record() has none.
  pub["updatedAt"] = "2026-01-03T03:04:05+00:00";
  EXPECT_EQ(plain(*doc({"drive_catalogs", "alpha-1"})), pub);
  nlohmann::json priv = pub;
  priv["agentId"] = "studio-mac";
  priv["volumePath"] = "/Volumes/ALPHA_01";
  priv["lastScanAt"] = nullptr;
  priv["isMounted"] = true;
  priv["mountStatusUpdatedAt"] = kNow;
  priv["lastKnownProjectTotalBytes"] = 2500000;
  priv["lastKnownProjectTotalFormatted"] = "2.50 MB";
  priv["note"] = "kept";
  EXPECT_EQ(plain(*doc({"users", "user-1", "catalogs", "alpha-1"})), priv);

  // Defaults for a sparse record; unowned drives go under "local-admin".
  Json sparse = {{"slug", "b"}, {"projectName", "B"}, {"volumeName", "B"}, {"publicUrl", "u"},
                 {"createdAt", "c"}, {"updatedAt", "d"}, {"lastKnownProjectTotalBytes", "12"},
                 {"agentId", " mac-2 "}, {"mountStatusUpdatedAt", "m"}};
  // The total is the string "12", not a number, and is stored as 0 instead of being converted.
  // agentId is trimmed and takes precedence over LOCAL_AGENT_ID, and mountStatusUpdatedAt is kept
  // as given, with no check that it is a time.
  sync->upsert_drive(sparse);
  Json b = *doc({"users", "local-admin", "catalogs", "b"});
  EXPECT_EQ(b["ownerUid"], "local-admin");
  EXPECT_EQ(b["includeHidden"], false);
  // An absent isMounted means false in a drive record, but true in a row given to
  // sync_mounted_volumes.
  EXPECT_EQ(b["isMounted"], false);
  EXPECT_EQ(b["agentId"], "mac-2");
  EXPECT_EQ(b["volumePath"], "");
  EXPECT_EQ(b["lastScanAt"], nullptr);
  EXPECT_EQ(b["mountStatusUpdatedAt"], "m");
  EXPECT_EQ(b["lastKnownProjectTotalBytes"], 0);
  EXPECT_EQ(b["lastKnownProjectTotalFormatted"], "");
}

// A missing required field throws to the caller, unlike a failed request, which is logged and
// swallowed. The check has to come before any write: no commit is sent and the public document
// does not appear.
TEST_F(FirebaseSyncTest, UpsertDriveRejectsRecordsLackingRequiredFields) {
  auto sync = make_sync();
  for (const char* key : {"slug", "projectName", "volumeName", "publicUrl", "createdAt", "updatedAt"}) {
    Json r = record();
    r.erase(key);
    EXPECT_THROW(sync->upsert_drive(r), std::exception) << key;
  }
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_FALSE(doc({"drive_catalogs", "alpha-1"}).has_value());
}

// Follows one publish through its three results: the gzip object in Storage, the public summary
// and the private record. The upsert comes first, so both documents exist and the publish has to
// merge into them.
TEST_F(FirebaseSyncTest, PublishUploadsTheCatalogAndUpdatesBothDocuments) {
  auto sync = make_sync();
  sync->upsert_drive(record());
  EXPECT_TRUE(sync->publish_catalog(record(), catalog()));
  EXPECT_EQ(sync->last_publish_error(), "");

  auto object = google_->object("catalogs/alpha-1.json");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(plain(Json::parse(gzip_decompress(object->data))), plain(catalog()));
  // Holds only if compressing the same catalog twice gives identical bytes, so the compressed form
  // may not carry anything that varies, such as the time.
  EXPECT_EQ(object->data, compress_catalog_document(catalog()));
  EXPECT_EQ(object->metadata, (Json{{"name", "catalogs/alpha-1.json"},
                                    {"contentType", "application/json"},
                                    {"contentEncoding", "gzip"},
                                    {"cacheControl", "no-cache, max-age=0"}}));

  nlohmann::json pub = summary_of_record();  // createdAt from the upsert, kept
  // updatedAt and dataVersion come from the clock, while catalogUpdatedAt is the catalog's own
  // updatedAt, copied without reformatting its .5 fraction.
  pub.update(nlohmann::json{{"updatedAt", kNow},
                           {"dataVersion", 1767225600},
                           {"codec", "Apple ProRes 422 HQ"},
                           {"projectTotalBytes", 123456789},
                           {"freeBytes", 1500000000},
                           {"usedPercentage", 25.0},
                           {"catalogUpdatedAt", "2026-02-01T10:00:00.5+00:00"},
                           {"isMounted", true},
                           {"mountStatusUpdatedAt", kNow}});
  EXPECT_EQ(plain(*doc({"drive_catalogs", "alpha-1"})), pub);
  nlohmann::json priv = pub;
  priv["agentId"] = "studio-mac";
  priv["volumePath"] = "/Volumes/ALPHA_01";
  priv["lastScanAt"] = "2026-02-01T10:00:00.5+00:00";
  priv["lastKnownProjectTotalBytes"] = 123456789;
  // Decimal units with two digits: 123456789 / 1000000 = 123.456789, rounded to 123.46.
  priv["lastKnownProjectTotalFormatted"] = "123.46 MB";
  EXPECT_EQ(plain(*doc({"users", "user-1", "catalogs", "alpha-1"})), priv);

  // A second publish within the same second keeps dataVersion; a bare
  // catalog takes the defaults.
  now_us_ += 500000;
  // The clock now stands at 1767225600750000, which still cuts to 1767225600 whole seconds, so
  // updatedAt moves on and dataVersion does not. This catalog has no updatedAt, so
  // catalogUpdatedAt falls back to the clock.
  sync->publish_catalog(record(), Json{{"tree", Json::object()}});
  Json again = *doc({"drive_catalogs", "alpha-1"});
  EXPECT_EQ(again["dataVersion"], 1767225600);
  EXPECT_EQ(again["updatedAt"], "2026-01-01T00:00:00.750000+00:00");
  EXPECT_EQ(again["codec"], "Unknown");
  EXPECT_EQ(again["projectTotalBytes"], 0);
  EXPECT_EQ(again["freeBytes"], 0);
  EXPECT_EQ(again["usedPercentage"], 0);
  EXPECT_EQ(again["catalogUpdatedAt"], "2026-01-01T00:00:00.750000+00:00");
  EXPECT_EQ((*doc({"users", "user-1", "catalogs", "alpha-1"}))["lastKnownProjectTotalFormatted"], "0 B");
  auto problems = google_->problems();
  // front() is evaluated only when the check fails, that is when the list has an entry, so it is
  // never called on an empty one.
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(FirebaseSyncTest, PublishFailureIsLoggedAndSkipsTheDocuments) {
  auto sync = make_sync();
  // One refused request is enough to fail the publish. The upload goes ahead of the documents, so
  // after this failure no commit is sent and no summary names a catalog that was not stored.
  google_->fail_storage_requests(1, 503);
  LogCapture log;
  EXPECT_FALSE(sync->publish_catalog(record(), catalog()));
  EXPECT_TRUE(log.has("Failed publishing catalog for alpha-1."));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the HTTP
  // status may appear anywhere in the text.
  EXPECT_EQ(sync->last_publish_error().rfind("Firebase publish failed: ", 0), 0u) << sync->last_publish_error();
  EXPECT_NE(sync->last_publish_error().find("503"), std::string::npos) << sync->last_publish_error();
  EXPECT_FALSE(doc({"drive_catalogs", "alpha-1"}).has_value());
  EXPECT_TRUE(recorder_.take().empty());
}

TEST_F(FirebaseSyncTest, TouchScanMetadataWritesItsNineFieldsOnly) {
  auto sync = make_sync();
  sync->upsert_drive(record());
  Json before = *doc({"users", "user-1", "catalogs", "alpha-1"});
  // Moves the clock by one second, so mountStatusUpdatedAt shows whether this call or the earlier
  // upsert wrote it.
  now_us_ += 1000000;
  sync->touch_scan_metadata("alpha-1", "user-1", catalog());
  // Starting from the stored document means that a change to any further field, updatedAt
  // included, fails the comparison.
  nlohmann::json expected = plain(before);
  expected["lastScanAt"] = "2026-02-01T10:00:00.5+00:00";
  expected["isMounted"] = true;
  expected["mountStatusUpdatedAt"] = "2026-01-01T00:00:01.250000+00:00";
  expected["codec"] = "Apple ProRes 422 HQ";
  expected["projectTotalBytes"] = 123456789;
  expected["freeBytes"] = 1500000000;
  expected["usedPercentage"] = 25.0;
  expected["lastKnownProjectTotalBytes"] = 123456789;
  expected["lastKnownProjectTotalFormatted"] = "123.46 MB";
  EXPECT_EQ(plain(*doc({"users", "user-1", "catalogs", "alpha-1"})), expected);
  // The upsert gave the public summary no codec, so its absence here shows that the scan left that
  // document alone.
  EXPECT_FALSE(doc({"drive_catalogs", "alpha-1"})->contains("codec"));

  // Unowned owners are skipped.
  for (const char* owner : {"", " local-admin "}) sync->touch_scan_metadata("alpha-1", owner, catalog());
  EXPECT_FALSE(doc({"users", "local-admin", "catalogs", "alpha-1"}).has_value());
}

// ok tells whether the read worked and doc whether there was a document: a missing drive is ok
// with no doc, while a failed read or a disabled sync gives ok false. Callers must check doc
// before dereferencing it, even when ok is true.
TEST_F(FirebaseSyncTest, FetchPrivateDriveTellsMissingFromFound) {
  auto sync = make_sync();
  CloudFetch missing = sync->fetch_private_drive("user-1", "alpha-1");
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.doc.has_value());
  sync->upsert_drive(record());
  CloudFetch found = sync->fetch_private_drive(" user-1 ", "alpha-1");
  ASSERT_TRUE(found.ok && found.doc.has_value());
  EXPECT_EQ((*found.doc)["projectName"], "Alpha");
  // No exclusion for unowned drives here: "" reads the local-admin record.
  Json unowned = record();
  unowned["ownerUid"] = "";
  sync->upsert_drive(unowned);
  EXPECT_TRUE(sync->fetch_private_drive("", "alpha-1").doc.has_value());
}

TEST_F(FirebaseSyncTest, UserSettingsMergeAndSkipUnownedOwners) {
  auto sync = make_sync();
  EXPECT_TRUE(sync->fetch_user_settings("user-1").ok);
  EXPECT_FALSE(sync->fetch_user_settings("user-1").doc.has_value());

  sync->upsert_user_settings("user-1", {{"scanIntervalMinutes", 30}, {"theme", "dark"}});
  // The second write replaces scanIntervalMinutes and leaves theme from the first, and its own
  // updatedAt is kept instead of the clock's.
  sync->upsert_user_settings("user-1", {{"scanIntervalMinutes", 45}, {"updatedAt", "2026-03-01T00:00:00+00:00"}});
  CloudFetch got = sync->fetch_user_settings("user-1");
  ASSERT_TRUE(got.doc.has_value());
  EXPECT_EQ(plain(*got.doc), (nlohmann::json{{"scanIntervalMinutes", 45},
                                             {"theme", "dark"},
                                             {"updatedAt", "2026-03-01T00:00:00+00:00"}}));
  EXPECT_TRUE(doc({"users", "user-1", "preferences", "admin"}).has_value());

  // With no pinned owner, an empty uid and local-admin are both unowned: the write is dropped and
  // the read gives ok false, although no request failed.
  for (const char* owner : {"", "local-admin"}) {
    sync->upsert_user_settings(owner, {{"scanIntervalMinutes", 5}});
    CloudFetch f = sync->fetch_user_settings(owner);
    EXPECT_FALSE(f.ok);
  }
  EXPECT_FALSE(doc({"users", "local-admin", "preferences", "admin"}).has_value());
  // A first write without updatedAt gets the current time.
  sync->upsert_user_settings("user-2", {{"scanIntervalMinutes", 20}});
  EXPECT_EQ((*doc({"users", "user-2", "preferences", "admin"}))["updatedAt"], kNow);
}

TEST_F(FirebaseSyncTest, PinnedOwnerReplacesAnEmptyOwner) {
  // Set before make_sync, so the sync object is built with it. The empty owner, which is otherwise
  // skipped, then writes under users/pinned-9.
  settings_.DEFAULT_OWNER_UID = "pinned-9";
  auto sync = make_sync();
  sync->upsert_user_settings("", {{"scanIntervalMinutes", 5}});
  EXPECT_TRUE(doc({"users", "pinned-9", "preferences", "admin"}).has_value());
}

TEST_F(FirebaseSyncTest, DeleteDriveRemovesWhatExists) {
  auto sync = make_sync();
  // With the object, without it, and with Storage failing: the documents go
  // in every case.
  for (int round = 0; round < 3; ++round) {
    sync->upsert_drive(record());
    if (round == 0) sync->publish_catalog(record(), catalog());
    // Armed after the upsert and right before the delete, so that the failure meets the storage
    // delete. Round 1 has no object to delete, and that is not logged as a failure.
    if (round == 2) google_->fail_storage_requests(1, 500);
    LogCapture log;
    sync->delete_drive("alpha-1", std::string("user-1"));
    EXPECT_FALSE(google_->object("catalogs/alpha-1.json").has_value()) << round;
    EXPECT_FALSE(doc({"drive_catalogs", "alpha-1"}).has_value()) << round;
    EXPECT_FALSE(doc({"users", "user-1", "catalogs", "alpha-1"}).has_value()) << round;
    EXPECT_EQ(log.has("Failed deleting storage catalog for alpha-1."), round == 2) << round;
    EXPECT_FALSE(log.has("Failed deleting drive metadata for alpha-1."));
  }
  // An absent owner deletes the local-admin record.
  Json unowned = record();
  unowned.erase("ownerUid");
  sync->upsert_drive(unowned);
  sync->delete_drive("alpha-1", std::nullopt);
  EXPECT_FALSE(doc({"users", "local-admin", "catalogs", "alpha-1"}).has_value());
}

// studio-mac is the LOCAL_AGENT_ID from SetUp, which sync_mounted_volumes uses when it is given an
// empty agent id.
DocumentPath volume_doc(const std::string& id) {
  return {"users", "user-1", "agents", "studio-mac", "mountedVolumes", id};
}

TEST_F(FirebaseSyncTest, MountedVolumesMirrorTheInventory) {
  auto sync = make_sync();
  const std::string old_at = "2026-01-01T00:00:00+00:00";
  // Stores one volume that the second call leaves out. The empty label falls back to the agent id.
  ASSERT_TRUE(sync->sync_mounted_volumes(
      "user-1", "", "", "", Json::array({{{"path", "/Volumes/Gone"}, {"name", "Gone"}}}), old_at));
  std::string gone_id = mounted_volume_document_id("Gone", "/Volumes/Gone");
  EXPECT_EQ((*doc(volume_doc(gone_id)))["isMounted"], true);

  Json rows = Json::array({
      {{"volumePath", "/Volumes/My Drive/"}, {"volumeName", "My  Drive"}, {"isMounted", true}},
      "not a map",
      {{"path", "  "}, {"name", "no path"}},
      {{"path", "/Volumes/Other"}, {"name", "Other"}, {"isMounted", false}},
      // Same volume in other letter case: one document, the later fields.
      {{"path", "/VOLUMES/MY DRIVE"}, {"name", "MY DRIVE"}},
  });
  const std::string at = "2026-01-02T00:00:00+00:00";
  // Arguments are normalised: the owner and agent id are trimmed, runs of whitespace in the label
  // become one space, and the instance id is also lower-cased. Of the five rows, the string and
  // the one with a blank path are dropped, and the first and last, which differ in case and a
  // trailing slash, fall into one document, leaving two volumes.
  ASSERT_TRUE(sync->sync_mounted_volumes(" user-1 ", " studio-mac ", "  Studio \t Mac  ", " Inst_ABC ", rows, at));
  // First call: one volume and the agent; then two volumes, the unreported
  // one and the agent.
  EXPECT_EQ(recorder_.take(), (std::vector<size_t>{2, 4}));

  std::string my_id = mounted_volume_document_id("My Drive", "/Volumes/My Drive");
  EXPECT_EQ(my_id, "my-drive-7b4c80539de0cd1722d1");
  // The last row decides the stored spelling of path and name, and as it has no isMounted, the
  // default true applies.
  EXPECT_EQ(plain(*doc(volume_doc(my_id))), (nlohmann::json{{"ownerUid", "user-1"},
                                                           {"agentId", "studio-mac"},
                                                           {"agentLabel", "Studio Mac"},
                                                           {"agentInstanceId", "inst_abc"},
                                                           {"volumePath", "/VOLUMES/MY DRIVE"},
                                                           {"volumeName", "MY DRIVE"},
                                                           {"isMounted", true},
                                                           {"mountStatusUpdatedAt", at},
                                                           {"lastSeenAt", at},
                                                           {"updatedAt", at}}));
  EXPECT_EQ((*doc(volume_doc(mounted_volume_document_id("Other", "/Volumes/Other"))))["isMounted"], false);
  // The stored volume that was not reported: unmounted, other fields kept.
  Json gone = *doc(volume_doc(gone_id));
  EXPECT_EQ(gone["isMounted"], false);
  EXPECT_EQ(gone["lastSeenAt"], at);
  EXPECT_EQ(gone["mountStatusUpdatedAt"], at);
  EXPECT_EQ(gone["updatedAt"], at);
  EXPECT_EQ(gone["volumeName"], "Gone");
  EXPECT_EQ(gone["agentLabel"], "studio-mac");

  // The count covers mounted volumes alone: Other was reported as unmounted and Gone was not
  // reported, which leaves 1.
  EXPECT_EQ(plain(*doc({"users", "user-1", "agents", "studio-mac"})),
            (nlohmann::json{{"ownerUid", "user-1"},
                            {"agentId", "studio-mac"},
                            {"agentLabel", "Studio Mac"},
                            {"agentInstanceId", "inst_abc"},
                            {"lastSeenAt", at},
                            {"mountedVolumesSyncAt", at},
                            {"updatedAt", at},
                            {"mountedVolumesCount", 1}}));
}

TEST_F(FirebaseSyncTest, MountedVolumeDefaultsComeFromTheAgent) {
  auto sync = make_sync();
  ASSERT_TRUE(sync->sync_mounted_volumes("user-1", "  ", "", "???", Json::array({{{"path", "/Volumes/X"}}}), " "));
  Json agent = *doc({"users", "user-1", "agents", "studio-mac"});
  EXPECT_EQ(agent["agentLabel"], "studio-mac");
  EXPECT_EQ(agent["agentInstanceId"], "inst-local");
  EXPECT_EQ(agent["updatedAt"], kNow);
  Json x = *doc(volume_doc(mounted_volume_document_id("X", "/Volumes/X")));
  EXPECT_EQ(x["volumeName"], "X");
  EXPECT_EQ(x["isMounted"], true);
}

TEST_F(FirebaseSyncTest, LargeInventoriesCommitInBatchesOf380) {
  auto sync = make_sync();
  Json stored = Json::array();
  for (int i = 0; i < 10; ++i) stored.push_back({{"path", "/Volumes/Old " + std::to_string(i)}});
  // Times are passed through as plain strings, so short markers such as t1 are enough to show
  // which call wrote a document.
  ASSERT_TRUE(sync->sync_mounted_volumes("user-1", "", "", "", stored, "t1"));
  recorder_.take();

  Json rows = Json::array();
  for (int i = 0; i < 400; ++i) rows.push_back({{"path", "/Volumes/New " + std::to_string(i)}});
  // These 411 writes do not fit in one batch: 380 go first, which leaves 31.
  ASSERT_TRUE(sync->sync_mounted_volumes("user-1", "", "", "", rows, "t2"));
  EXPECT_EQ(recorder_.take(), (std::vector<size_t>{380, 31}));  // 400 + 10 unreported + agent
  // Again: now 410 stored documents are listed over two pages.
  ASSERT_TRUE(sync->sync_mounted_volumes("user-1", "", "", "", rows, "t3"));
  // The 10 old volumes are already unmounted but are written again, so the split is unchanged and
  // their lastSeenAt moves to t3. They are not deleted, which keeps 410 documents while the
  // mounted count stays at 400.
  EXPECT_EQ(recorder_.take(), (std::vector<size_t>{380, 31}));
  EXPECT_EQ(db().list_document_ids({"users", "user-1", "agents", "studio-mac", "mountedVolumes"}).size(), 410u);
  EXPECT_EQ((*doc({"users", "user-1", "agents", "studio-mac"}))["mountedVolumesCount"], 400);
  EXPECT_EQ((*doc(volume_doc(mounted_volume_document_id("Old 3", "/Volumes/Old 3"))))["lastSeenAt"], "t3");
}

TEST_F(FirebaseSyncTest, UnownedOwnersSyncNothing) {
  auto sync = make_sync();
  // The blank owner counts as empty after trimming. Both calls return false without sending a
  // commit.
  for (const char* owner : {"local-admin", " "}) {
    EXPECT_FALSE(sync->sync_mounted_volumes(owner, "", "", "", Json::array({{{"path", "/Volumes/X"}}}), ""));
  }
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_FALSE(doc({"users", "local-admin", "agents", "studio-mac"}).has_value());
}

TEST_F(FirebaseSyncTest, UnreachableFirestoreFailsCallsWithLoggedReasons) {
  // Set before make_sync, so that the sync object picks up an address where nothing is expected to
  // listen. It still reports enabled: being unreachable shows up in the single calls, which log
  // their own messages and do not throw.
  setenv("FIRESTORE_EMULATOR_HOST", "127.0.0.1:1", 1);
  auto sync = make_sync();
  LogCapture log;
  EXPECT_FALSE(sync->sync_mounted_volumes("user-1", "", "", "", Json::array(), ""));
  EXPECT_TRUE(log.has("Failed syncing mounted volumes for user-1."));
  EXPECT_FALSE(sync->fetch_user_settings("user-1").ok);
  EXPECT_TRUE(log.has("Failed reading user settings for user-1."));
  EXPECT_FALSE(sync->fetch_private_drive("user-1", "alpha-1").ok);
  EXPECT_TRUE(log.has("Failed reading private drive metadata for alpha-1."));
  sync->upsert_drive(record());
  EXPECT_TRUE(log.has("Failed to upsert drive metadata for alpha-1."));
  sync->upsert_user_settings("user-1", {{"a", 1}});
  EXPECT_TRUE(log.has("Failed writing user settings for user-1."));
  sync->touch_scan_metadata("alpha-1", "user-1", catalog());
  EXPECT_TRUE(log.has("Failed updating lightweight scan metadata for alpha-1."));
  sync->delete_drive("alpha-1", std::string("user-1"));
  EXPECT_TRUE(log.has("Failed deleting drive metadata for alpha-1."));
  // Public and private deletes are logged apart: the failure of the first does not keep the second
  // from being tried.
  EXPECT_TRUE(log.has("Failed deleting private drive metadata for alpha-1."));
}

// An id is a readable slug of the name, a hyphen and a 20-character key. The slug is lower-cased
// and keeps underscores, dots and hyphens; a run of other characters becomes one hyphen, hyphens
// at the ends go, and the result is cut at 60 characters. "volume" stands in when nothing is left.
// So "Ärger & Co" loses its non-ASCII first letter and gives rger-co.
TEST(FirebaseNames, VolumeDocumentIds) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"My Drive", "/Volumes/My Drive", "my-drive-7b4c80539de0cd1722d1"},
      {"  ***  ", "/Volumes/x", "volume-"},
      {"A__b..c--D", "/Volumes/x", "a__b..c--d-"},
      {"Ärger & Co", "/Volumes/x", "rger-co-"},
      {std::string(70, 'z'), "/Volumes/x", std::string(60, 'z') + "-"},
  };
  for (const auto& [name, path, prefix] : cases) {
    std::string id = mounted_volume_document_id(name, path);
    EXPECT_EQ(id.substr(0, prefix.size()), prefix) << name;
    // The first case spells out the whole id and ends in a digit, so nothing is added to the
    // expected length; the others end in a hyphen and need 20 more.
    EXPECT_EQ(id.size(), prefix.size() + (prefix.back() == '-' ? 20 : 0)) << name;
  }
  // Paths differing only in letter case (Unicode too) share the key.
  EXPECT_EQ(mounted_volume_document_id("Ä", "/Volumes/ÄPFEL"), mounted_volume_document_id("ä", "/volumes/äpfel"));
}

TEST(FirebaseNames, CatalogPathAndWebConfig) {
  EXPECT_EQ(catalog_object_path("catalogs", "a-1"), "catalogs/a-1.json");
  // Only slashes at the end of the prefix go; the one inside stays.
  EXPECT_EQ(catalog_object_path("pre/fix///", "a-1"), "pre/fix/a-1.json");
  Settings s;
  s.FIREBASE_WEB_API_KEY = " key ";
  s.FIREBASE_WEB_PROJECT_ID = "proj";
  // Values are trimmed, and settings left unset appear as empty strings instead of being left out.
  EXPECT_EQ(firebase_web_config(s), (Json{{"apiKey", "key"},
                                         {"authDomain", ""},
                                         {"projectId", "proj"},
                                         {"appId", ""},
                                         {"storageBucket", ""},
                                         {"messagingSenderId", ""}}));
}

}  // namespace
}  // namespace lumora
