#include "agent/core/drive_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/core/catalog_agent.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {
namespace {

using ::testing::ElementsAre;

constexpr const char* kNow = "2026-12-15T05:00:00.123456+00:00";

Settings test_settings() {
  Settings s;
  s.PUBLIC_CATALOG_BASE_URL = "https://catalogs.example.test/d/";
  s.LOCAL_AGENT_ID = "studio-mac";
  return s;
}

Json full_record() {
  return Json::parse(R"({
    "slug": "night-shoot-a1b2c3", "projectName": "  Night Shoot ",
    "volumePath": "/Volumes/NIGHT", "volumeName": "NIGHT",
    "createdAt": "2026-01-01T10:00:00+00:00", "updatedAt": "2026-02-01T10:00:00+00:00",
    "lastScanAt": "2026-02-01T09:00:00+00:00",
    "publicUrl": "https://old.example/d/night-shoot-a1b2c3", "includeHidden": true,
    "ownerUid": "alice", "agentId": "other-mac", "isMounted": true,
    "mountStatusUpdatedAt": "2026-02-01T10:00:00+00:00",
    "cloudPublishPending": true, "cloudPublishPendingSince": "2026-02-02T00:00:00+00:00",
    "lastCloudPublishAt": " 2026-01-31T00:00:00+00:00 ", "lastCloudPublishError": "boom",
    "lastKnownProjectTotalBytes": 999, "lastKnownProjectTotalFormatted": "999 B",
    "lastCatalogContentHash": "abc", "somethingElse": 1
  })");
}

Json old_catalog() { return Json{{"old", true}}; }

Json catalog_doc() {
  return Json::parse(R"({"slug": "x", "projectName": "x", "volumeName": "x",
    "volumePath": "/x", "includeHidden": false, "updatedAt": "2026-03-01T00:00:00+00:00",
    "codec": "ProRes", "projectTotalBytes": 1500, "tree": {}})");
}

class DriveBackupTest : public ::testing::Test {
 protected:
  RestoredDrive restore(const Json& backup, std::optional<std::string> owner = std::nullopt) {
    BackupRestoreContext ctx{settings, kNow, std::move(owner), [this](const std::string& p) {
                               checked_paths.push_back(p);
                               return available.count(p) > 0;
                             }};
    return restore_drive_from_backup(backup, ctx);
  }
  static Json backup_of(Json drive, Json catalog = nullptr) {
    return make_drive_backup(drive, catalog.is_null() ? std::nullopt : std::optional<Json>(catalog),
                             "2026-12-01T00:00:00+00:00");
  }

  Settings settings = test_settings();
  std::set<std::string> available;
  std::vector<std::string> checked_paths;
};

TEST_F(DriveBackupTest, ExportDocumentShape) {
  const Json doc = make_drive_backup(full_record(), std::nullopt, "2026-12-01T00:00:00+00:00");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("schemaVersion", "exportedAt", "source", "drive", "catalog"));
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["source"], "keldra-agent");
  EXPECT_EQ(doc["drive"], full_record());  // every field, hash included
  EXPECT_TRUE(doc["catalog"].is_null());   // never scanned
  EXPECT_EQ(make_drive_backup(full_record(), catalog_doc(), "t")["catalog"], catalog_doc());
}

TEST_F(DriveBackupTest, ValidationTexts) {
  const struct {
    const char* backup;
    const char* message;
  } cases[] = {
      {R"([])", kBackupNotObject},
      {R"("text")", kBackupNotObject},
      {R"(null)", kBackupNotObject},
      {R"({})", kBackupMissingDrive},
      {R"({"drive": null})", kBackupMissingDrive},
      {R"({"drive": ["a"]})", kBackupMissingDrive},
      {R"({"drive": "x", "catalog": 5})", kBackupMissingDrive},  // drive is checked first
      {R"({"drive": {"projectName": "P"}, "catalog": "gz"})", kBackupBadCatalog},
      {R"({"drive": {"projectName": "P"}, "catalog": []})", kBackupBadCatalog},
      {R"({"drive": {}, "catalog": 0})", kBackupBadCatalog},  // before the project name
      {R"({"drive": {}})", kBackupNoProjectName},
      {R"({"drive": {"projectName": "   "}, "catalog": null})", kBackupNoProjectName},
      {R"({"drive": {"projectName": null}})", kBackupNoProjectName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup);
    try {
      restore(Json::parse(c.backup));
      ADD_FAILURE() << "accepted";
    } catch (const AgentError& e) {
      EXPECT_EQ(e.kind(), AgentErrorKind::InvalidInput);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(DriveBackupTest, SlugRules) {
  const std::string slug47 = "abcdefghij-abcdefghij-abcdefghij-abcdefghij-ab";
  ASSERT_EQ(slug47.size(), 46u);
  const struct {
    Json drive;
    std::string slug;
  } cases[] = {
      {{{"slug", " Night Shoot-A1 "}, {"projectName", "P"}}, "night-shoot-a1"},
      {{{"projectName", "My Project!"}}, "my-project"},  // no random suffix
      {{{"slug", ""}, {"projectName", "My Project!"}}, "my-project"},
      {{{"slug", slug47 + "x"}, {"projectName", "P"}}, slug47.substr(0, 40)},
      {{{"slug", "!!!"}, {"projectName", "P"}}, "drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive.dump());
    const RestoredDrive r = restore(backup_of(c.drive));
    EXPECT_EQ(r.slug, c.slug);
    EXPECT_EQ(r.record["slug"], c.slug);
    EXPECT_EQ(r.record["publicUrl"], "https://catalogs.example.test/d/" + c.slug);
  }
}

TEST_F(DriveBackupTest, RestoredRecordHasExactlyTheFixedFields) {
  available.insert("/Volumes/NIGHT");
  const RestoredDrive r = restore(backup_of(full_record()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.record.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ElementsAre("slug", "projectName", "volumePath", "volumeName", "createdAt",
                          "updatedAt", "lastScanAt", "publicUrl", "includeHidden",
                          "lastKnownProjectTotalBytes", "lastKnownProjectTotalFormatted",
                          "ownerUid", "agentId", "isMounted", "mountStatusUpdatedAt",
                          "cloudPublishPending", "cloudPublishPendingSince",
                          "lastCloudPublishAt", "lastCloudPublishError"));
  const Json& rec = r.record;
  EXPECT_EQ(rec["projectName"], "Night Shoot");
  EXPECT_EQ(rec["createdAt"], "2026-01-01T10:00:00+00:00");
  EXPECT_EQ(rec["updatedAt"], "2026-02-01T10:00:00+00:00");
  EXPECT_EQ(rec["lastScanAt"], "2026-02-01T09:00:00+00:00");
  EXPECT_EQ(rec["publicUrl"], "https://catalogs.example.test/d/night-shoot-a1b2c3");
  EXPECT_EQ(rec["includeHidden"], true);
  EXPECT_EQ(rec["lastKnownProjectTotalBytes"], 0);  // no catalog
  EXPECT_EQ(rec["lastKnownProjectTotalFormatted"], "0 B");
  EXPECT_EQ(rec["ownerUid"], "alice");
  EXPECT_EQ(rec["agentId"], "other-mac");
  EXPECT_EQ(rec["isMounted"], true);
  EXPECT_THAT(checked_paths, ElementsAre("/Volumes/NIGHT"));
  EXPECT_EQ(rec["mountStatusUpdatedAt"], kNow);
  EXPECT_EQ(rec["cloudPublishPending"], false);
  EXPECT_EQ(rec["cloudPublishPendingSince"], "");
  EXPECT_EQ(rec["lastCloudPublishAt"], "2026-01-31T00:00:00+00:00");
  EXPECT_EQ(rec["lastCloudPublishError"], "");
  EXPECT_FALSE(r.catalog.has_value());
}

TEST_F(DriveBackupTest, MissingFieldsTakeDefaults) {
  const RestoredDrive r = restore(backup_of({{"projectName", "P"}}));
  const Json& rec = r.record;
  EXPECT_EQ(rec["volumePath"], "/Volumes/Unavailable");
  EXPECT_EQ(rec["volumeName"], "Unavailable");
  EXPECT_EQ(rec["isMounted"], false);
  EXPECT_EQ(rec["createdAt"], kNow);
  EXPECT_EQ(rec["updatedAt"], kNow);
  EXPECT_TRUE(rec["lastScanAt"].is_null());
  EXPECT_EQ(rec["includeHidden"], false);
  EXPECT_EQ(rec["agentId"], "studio-mac");
  EXPECT_EQ(rec["ownerUid"], "local-admin");
  EXPECT_EQ(rec["lastCloudPublishAt"], "");
}

TEST_F(DriveBackupTest, VolumeNameFallbacks) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"/Volumes/Foo/", "Foo"}, {"/Users/me/Media Drive", "Media Drive"},
               {"/", "Unknown"}, {"relative", "relative"}};
  for (const auto& c : cases) {
    EXPECT_EQ(restore(backup_of({{"projectName", "P"}, {"volumePath", c.path}}))
                  .record["volumeName"],
              c.name)
        << c.path;
  }
}

TEST_F(DriveBackupTest, CatalogTotals) {
  const struct {
    Json total;
    int64_t bytes;
    const char* formatted;
  } cases[] = {
      {1500, 1500, "1.50 KB"}, {"2500", 2500, "2.50 KB"}, {12.9, 12, "12 B"},
      {"lots", 0, "0 B"},      {-40, 0, "0 B"},           {nullptr, 0, "0 B"},
      {Json::array(), 0, "0 B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total.dump());
    Json cat = catalog_doc();
    cat["projectTotalBytes"] = c.total;
    const RestoredDrive r = restore(backup_of({{"projectName", "P"}}, cat));
    EXPECT_EQ(r.record["lastKnownProjectTotalBytes"], c.bytes);
    EXPECT_EQ(r.record["lastKnownProjectTotalFormatted"], c.formatted);
  }
  Json cat = catalog_doc();
  cat.erase("projectTotalBytes");
  EXPECT_EQ(restore(backup_of({{"projectName", "P"}}, cat)).record["lastKnownProjectTotalBytes"],
            0);
}

TEST_F(DriveBackupTest, CatalogTimeWinsAndCatalogCopyTakesRestoredValues) {
  Json cat = catalog_doc();
  cat["updatedAt"] = " 2026-03-01T00:00:00+00:00 ";
  const RestoredDrive r = restore(backup_of(full_record(), cat));
  EXPECT_EQ(r.record["lastScanAt"], "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(r.record["updatedAt"], "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(r.record["createdAt"], "2026-01-01T10:00:00+00:00");
  ASSERT_TRUE(r.catalog);
  const Json& c = *r.catalog;
  EXPECT_EQ(c["slug"], "night-shoot-a1b2c3");
  EXPECT_EQ(c["projectName"], "Night Shoot");
  EXPECT_EQ(c["volumeName"], "NIGHT");
  EXPECT_EQ(c["volumePath"], "/Volumes/NIGHT");
  EXPECT_EQ(c["includeHidden"], true);
  EXPECT_EQ(c["updatedAt"], "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(c["codec"], "ProRes");  // the rest is kept
  EXPECT_EQ(c["tree"], Json::object());

  cat.erase("updatedAt");
  const RestoredDrive undated = restore(backup_of(full_record(), cat));
  EXPECT_EQ(undated.catalog->at("updatedAt"), kNow);
  EXPECT_EQ(undated.record["lastScanAt"], "2026-02-01T09:00:00+00:00");
  EXPECT_EQ(undated.record["updatedAt"], "2026-02-01T10:00:00+00:00");
}

TEST_F(DriveBackupTest, OwnerRules) {
  const struct {
    const char* backup_owner;
    std::optional<std::string> caller;
    const char* pinned;
    const char* owner;
  } cases[] = {
      {"alice", "bob", "", "bob"},  // the caller wins
      {"alice", std::nullopt, "", "alice"},
      {"alice", "  ", "", "alice"},
      {"", std::nullopt, "", "local-admin"},
      {"", std::nullopt, "pinned-uid", "pinned-uid"},
  };
  for (const auto& c : cases) {
    settings.DEFAULT_OWNER_UID = c.pinned;
    Json drive = {{"projectName", "P"}, {"ownerUid", c.backup_owner}};
    EXPECT_EQ(restore(backup_of(drive), c.caller).record["ownerUid"], c.owner)
        << c.backup_owner << " / " << c.caller.value_or("(none)");
  }
}

TEST_F(DriveBackupTest, OverwriteRules) {
  const auto kind_of = [](bool exists, bool accessible, bool overwrite) -> std::string {
    try {
      check_backup_import_target("my-drive", exists, accessible, overwrite);
      return "ok";
    } catch (const AgentError& e) {
      if (e.kind() == AgentErrorKind::Forbidden) return std::string("forbidden:") + e.what();
      if (e.kind() == AgentErrorKind::AlreadyExists) return std::string("exists:") + e.what();
      return "other";
    }
  };
  EXPECT_EQ(kind_of(false, false, false), "ok");
  EXPECT_EQ(kind_of(true, true, true), "ok");
  EXPECT_EQ(kind_of(true, true, false),
            "exists:A project with Catalog ID \"my-drive\" already exists.");
  EXPECT_EQ(kind_of(true, false, true), "forbidden:my-drive");
  EXPECT_EQ(kind_of(true, false, false), "forbidden:my-drive");
}

TEST_F(DriveBackupTest, StaleCheckOwner) {
  const Json alice = {{"ownerUid", " alice "}};
  EXPECT_EQ(backup_stale_check_owner(alice, true, settings), "alice");
  EXPECT_EQ(backup_stale_check_owner(alice, false, settings), std::nullopt);
  EXPECT_EQ(backup_stale_check_owner(std::nullopt, true, settings), std::nullopt);
  EXPECT_EQ(backup_stale_check_owner(Json{{"ownerUid", "local-admin"}}, true, settings),
            std::nullopt);
  EXPECT_EQ(backup_stale_check_owner(Json::object(), true, settings), std::nullopt);
  settings.DEFAULT_OWNER_UID = "pinned";  // an empty owner normalises to the pinned one
  EXPECT_EQ(backup_stale_check_owner(Json::object(), true, settings), "pinned");
}

// An in-memory registry, local store and cloud standing in for the agent.
class FakeHost : public DriveBackupHost {
 public:
  explicit FakeHost(const Settings& settings) : settings_(settings) {}

  bool cloud_enabled() override { return enabled; }
  std::optional<Json> find_drive(const std::string& slug) override {
    if (!drives.contains(slug)) return std::nullopt;
    return drives[slug];
  }
  CloudFetch fetch_private_drive(const std::string& owner, const std::string& slug) override {
    fetches.push_back(owner + "/" + slug);
    return remote;
  }
  bool remove_drive_if_owned_by(const std::string& slug, const std::string& owner) override {
    if (!drives.contains(slug) || trim(drives[slug].value("ownerUid", "")) != owner) return false;
    drives.erase(slug);
    ++saves;
    return true;
  }
  void delete_local_catalog(const std::string& slug) override { catalogs.erase(slug); }
  void store_drive_checked(
      const std::string& slug, const Json& record,
      const std::function<void(const std::optional<Json>&)>& check) override {
    check(find_drive(slug));
    drives[slug] = record;
    ++saves;
  }
  bool drive_is_accessible(const Json& record, const std::string& owner) override {
    const std::string rec_owner = trim(record.value("ownerUid", ""));
    return is_unowned_owner_uid(rec_owner) || rec_owner == owner;
  }
  void write_local_catalog(const std::string& slug, const CatalogPayload& catalog) override {
    catalogs[slug] = Json::parse(gzip_decompress(catalog.compressed()));
  }
  bool publish_catalog(const Json& record, const CatalogPayload& catalog) override {
    published.push_back(record["slug"].get<std::string>() + "@" +
                        catalog.summary()["updatedAt"].get<std::string>());
    return publish_ok;
  }
  std::string publish_error_detail() override { return error_detail; }
  void set_publish_state(const std::string& slug, bool pending, const std::string& time,
                         const std::string& error) override {
    Json& r = drives[slug];
    r["cloudPublishPending"] = pending;
    if (!pending) r["lastCloudPublishAt"] = time;
    r["lastCloudPublishError"] = error;
  }
  void upsert_drive(const Json& record) override { upserts.push_back(record["slug"]); }

  const Settings& settings_;
  bool enabled = false;
  CloudFetch remote = CloudFetch::failed();
  bool publish_ok = true;
  std::string error_detail;
  Json drives = Json::object();
  std::map<std::string, Json> catalogs;
  std::vector<std::string> fetches, published;
  std::vector<Json> upserts;
  int saves = 0;
};

class DriveBackupImportTest : public DriveBackupTest {
 protected:
  Json import(const Json& backup, bool overwrite, std::optional<std::string> owner = {}) {
    BackupRestoreContext ctx{settings, kNow, std::move(owner),
                             [](const std::string&) { return false; }};
    return run_drive_backup_import(backup, overwrite, ctx, host);
  }
  // Stores the record as an earlier registration, with a local catalog.
  void register_existing(const Json& record) {
    host.drives[record["slug"].get<std::string>()] = record;
    host.catalogs[record["slug"].get<std::string>()] = old_catalog();
  }
  std::string error_of(const Json& backup, bool overwrite, std::optional<std::string> owner = {}) {
    try {
      import(backup, overwrite, owner);
      return "";
    } catch (const AgentError& e) {
      return e.what();
    }
  }

  FakeHost host{settings};
};

TEST_F(DriveBackupImportTest, SameAgentReimportNeedsOverwrite) {
  register_existing(full_record());
  const Json backup = backup_of(full_record(), catalog_doc());
  EXPECT_EQ(error_of(backup, false),
            "A project with Catalog ID \"night-shoot-a1b2c3\" already exists.");
  EXPECT_EQ(host.drives["night-shoot-a1b2c3"], full_record());  // unchanged
  EXPECT_EQ(host.catalogs["night-shoot-a1b2c3"], old_catalog());
  EXPECT_TRUE(host.published.empty());

  const Json stored = import(backup, true);
  EXPECT_FALSE(stored.contains("lastCatalogContentHash"));  // the next scan publishes
  EXPECT_EQ(stored["cloudPublishPending"], false);
  EXPECT_EQ(stored["lastCloudPublishError"], "");
  EXPECT_EQ(stored["lastCloudPublishAt"], "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(host.catalogs["night-shoot-a1b2c3"]["codec"], "ProRes");
  EXPECT_THAT(host.published, ElementsAre("night-shoot-a1b2c3@2026-03-01T00:00:00+00:00"));
  EXPECT_TRUE(host.fetches.empty());  // cloud sync disabled: no stale check
}

TEST_F(DriveBackupImportTest, AnotherOwnersDriveIsForbidden) {
  Json mine = full_record();
  mine["ownerUid"] = "carol";
  register_existing(mine);
  try {
    import(backup_of(full_record()), true, "bob");
    FAIL() << "accepted";
  } catch (const AgentError& e) {
    EXPECT_EQ(e.kind(), AgentErrorKind::Forbidden);
    EXPECT_STREQ(e.what(), "night-shoot-a1b2c3");
  }
  EXPECT_EQ(host.drives["night-shoot-a1b2c3"]["ownerUid"], "carol");
  // An unowned record may be replaced by anyone.
  mine["ownerUid"] = "local-admin";
  register_existing(mine);
  EXPECT_EQ(import(backup_of(full_record()), true, "bob")["ownerUid"], "bob");
}

TEST_F(DriveBackupImportTest, StaleLocalRecordIsRemovedFirst) {
  std::vector<std::string> logs;
  set_log_sink([&](LogLevel, const std::string& m) { logs.push_back(m); });
  register_existing(full_record());
  host.enabled = true;
  host.remote = CloudFetch::missing();
  const Json stored = import(backup_of(full_record()), false);  // no conflict
  set_log_sink(nullptr);
  EXPECT_THAT(host.fetches, ElementsAre("alice/night-shoot-a1b2c3"));
  EXPECT_EQ(stored["slug"], "night-shoot-a1b2c3");
  EXPECT_FALSE(host.catalogs.contains("night-shoot-a1b2c3"));  // old catalog removed
  EXPECT_THAT(logs, ElementsAre("Removed stale local drive night-shoot-a1b2c3 during import "
                                "because remote metadata no longer exists."));
}

TEST_F(DriveBackupImportTest, StaleCheckKeepsRecordsTheCloudStillHasOrCannotTell) {
  register_existing(full_record());
  host.enabled = true;
  for (const CloudFetch& answer : {CloudFetch::failed(), CloudFetch::found(full_record())}) {
    host.remote = answer;
    EXPECT_THAT(error_of(backup_of(full_record()), false), ::testing::HasSubstr("already exists"));
    EXPECT_TRUE(host.drives.contains("night-shoot-a1b2c3"));
  }
  // Unowned local records are never checked.
  Json unowned = full_record();
  unowned["ownerUid"] = "";
  register_existing(unowned);
  host.fetches.clear();
  host.remote = CloudFetch::missing();
  EXPECT_NE(error_of(backup_of(full_record()), false), "");
  EXPECT_TRUE(host.fetches.empty());
}

TEST_F(DriveBackupImportTest, FailedPublishLeavesRecordPending) {
  host.publish_ok = false;
  Json stored = import(backup_of(full_record(), catalog_doc()), false);
  EXPECT_EQ(stored["cloudPublishPending"], true);
  EXPECT_EQ(stored["lastCloudPublishError"], kBackupPublishUnavailable);
  EXPECT_EQ(stored["lastCloudPublishAt"], "2026-01-31T00:00:00+00:00");  // from the backup
  host.error_detail = " broker said no ";
  stored = import(backup_of(full_record(), catalog_doc()), true);
  EXPECT_EQ(stored["lastCloudPublishError"], "broker said no");
}

TEST_F(DriveBackupImportTest, OverwriteWithoutCatalogKeepsLocalFileAndPublishesNothing) {
  register_existing(full_record());
  const Json stored = import(backup_of(full_record()), true);
  EXPECT_EQ(host.catalogs["night-shoot-a1b2c3"], old_catalog());
  EXPECT_TRUE(host.published.empty());
  ASSERT_EQ(host.upserts.size(), 1u);
  EXPECT_EQ(host.upserts[0], "night-shoot-a1b2c3");
  EXPECT_EQ(stored["lastKnownProjectTotalBytes"], 0);
}

TEST_F(DriveBackupImportTest, InvalidBackupChangesNothing) {
  register_existing(full_record());
  host.enabled = true;
  host.remote = CloudFetch::missing();
  EXPECT_EQ(error_of(Json{{"drive", Json{{"slug", "night-shoot-a1b2c3"}}}}, true),
            kBackupNoProjectName);
  EXPECT_TRUE(host.drives.contains("night-shoot-a1b2c3"));
  EXPECT_TRUE(host.fetches.empty());
  EXPECT_EQ(host.saves, 0);
}

}  // namespace
}  // namespace lumora
