// Scans over plain folders (paths outside /Volumes count as available);
// the real-volume cases run in tests/core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/catalog/local_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_indexer.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using coretest::AgentHarness;
using coretest::LogCapture;

std::string failure_of(const std::function<void()>& fn, AgentErrorKind want) {
  try {
    fn();
  } catch (const AgentError& e) {
    EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(want));
    return e.what();
  }
  ADD_FAILURE() << "no AgentError";
  return "";
}

TEST(AddDrive, PathIsCheckedBeforeTheName) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent();
  const std::string missing = h.tmp.path() + "/missing";
  const std::string file = h.tmp.path() + "/plain-file";
  { std::ofstream(file) << "x"; }
  // Blank and relative paths would otherwise be taken against the service's
  // working directory, which exists.
  const std::string relative = fs::relative(h.make_drive_folder("rel")).string();
  ASSERT_TRUE(fs::is_directory(relative));
  // Each bad path comes with an empty project name as well, so getting the path message proves
  // that the path is checked first.
  for (const std::string& path : {missing, file, std::string("  "), std::string("."), relative}) {
    EXPECT_EQ(failure_of([&] { a.add_drive("", path); }, AgentErrorKind::InvalidInput),
              "Selected path is not an available directory.");
  }
  // With a usable folder the name check is reached, and a name of blanks counts as empty.
  EXPECT_EQ(failure_of([&] { a.add_drive("  ", h.make_drive_folder("ok")); },
                       AgentErrorKind::InvalidInput),
            "Project name is required.");
  // None of the refused calls may leave a record behind.
  EXPECT_TRUE(a.list_drives().empty());
}

TEST(AddDrive, AVolumeAlreadyRegisteredIsRefusedNamingItsDrive) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent();
  const std::string folder = h.make_drive_folder("Card 7");
  const Json first = a.add_drive("Northwind 24-118", folder, false, std::string("owner-a"));
  const std::string slug = first["slug"];
  const std::string named = "This volume is already registered as \"Northwind 24-118\" (Card 7, Catalog ID \"" +
                            slug + "\"). Scan that drive instead, or delete it first to register the volume again.";
  // The same folder written otherwise is the same volume.
  for (const std::string& path : {folder, folder + "/", folder + "/./"}) {
    // The project name differs from the first one, so the refusal rests on the path alone, after
    // normalizing has made the three spellings equal.
    EXPECT_EQ(failure_of([&] { a.add_drive("Other", path, false, std::string("owner-a")); },
                         AgentErrorKind::AlreadyExists),
              named);
  }
  // Another account's drive is not named to this one.
  EXPECT_EQ(failure_of([&] { a.add_drive("Other", folder, false, std::string("owner-b")); },
                       AgentErrorKind::AlreadyExists),
            "This volume is already registered on this agent by another account.");
  // Four refused adds later, the first record is still the sole one.
  EXPECT_EQ(a.list_drives().size(), 1u);
  // Once that drive is deleted, the volume can be registered again.
  a.delete_drive(slug);
  EXPECT_EQ(a.add_drive("Again", folder)["volumePath"], folder);
}

TEST(AddDrive, TheListingCarriesFreeSpaceAndTheIndexedFileCount) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent();
  const std::string folder = h.make_drive_folder("Shoot", {{"A/one.bin", 5}, {"A/two.bin", 5}, {"three.bin", 1}});
  a.catalog_indexer().start();
  const std::string slug = a.add_drive("Film", folder)["slug"];
  // Indexing goes on apart from the scan, so the count is read once the indexer is idle; earlier
  // it might not be there yet.
  ASSERT_TRUE(a.catalog_indexer().wait_idle(60)) << "index still busy after 60 s";
  Json listed = a.list_drives().at(0);
  // The two files under A and the one at the root; the folder A itself is not counted.
  EXPECT_EQ(listed["catalogFileCount"], 3);
  EXPECT_TRUE(listed["volumeFreeBytes"].is_number_integer());
  EXPECT_GE(listed["volumeFreeBytes"].get<int64_t>(), 0);
  // Neither is stored; an offline drive has no free space to tell.
  EXPECT_FALSE(a.get_drive(slug).value().contains("volumeFreeBytes"));
  // Removing the folder makes the drive count as unmounted. The free space turns null in the next
  // listing, while the file count stays because it does not depend on the volume.
  std::filesystem::remove_all(folder);
  listed = a.list_drives().at(0);
  EXPECT_TRUE(listed["volumeFreeBytes"].is_null());
  EXPECT_EQ(listed["catalogFileCount"], 3);
}

TEST(AddDrive, WithoutCloudTheFirstScanLeavesTheDrivePending) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent();
  const std::string folder = h.make_drive_folder("Shoot", {{"A/clip.bin", 1500}, {"b.txt", 10}});
  // Capturing starts before add_drive, because the messages checked below come from the scan
  // inside it.
  LogCapture logs;
  Json rec = a.add_drive("  Feature Film ", folder + "//", true, std::string("owner-a"));
  EXPECT_EQ(rec["projectName"], "Feature Film");
  // The two trailing slashes are gone: the stored path is the normalized one, as later duplicate
  // checks need.
  EXPECT_EQ(rec["volumePath"], folder);
  EXPECT_EQ(rec["volumeName"], "Shoot");
  EXPECT_EQ(rec["ownerUid"], "owner-a");
  EXPECT_EQ(rec["agentId"], "test-agent");
  EXPECT_EQ(rec["includeHidden"], true);
  EXPECT_EQ(rec["isMounted"], true);
  EXPECT_EQ(rec["publicUrl"], "https://catalogs.example/d/" + rec["slug"].get<std::string>());
  // 1500 + 10 bytes. The first scan fails at publishing, yet its totals and its catalog are
  // already stored by then.
  EXPECT_EQ(rec["lastKnownProjectTotalBytes"], 1510);
  // Units are decimal: 1510 / 1000 = 1.51.
  EXPECT_EQ(rec["lastKnownProjectTotalFormatted"], "1.51 KB");
  EXPECT_EQ(rec["cloudPublishPending"], true);
  EXPECT_EQ(rec["lastCloudPublishError"], "remote sync endpoint is unavailable.");
  EXPECT_EQ(rec["lastCatalogContentHash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(local_catalog_exists(h.settings.catalog_dir(), rec["slug"]));
  EXPECT_TRUE(logs.contains("Initial scan failed for newly created drive " +
                            rec["slug"].get<std::string>() + "."));
  EXPECT_TRUE(logs.contains("Catalog publish failed: remote sync endpoint is unavailable."));
  // The failed publish must also show in the summary, since the pending state is what a later
  // retry works from.
  const Json summary = a.pending_publish_summary();
  EXPECT_EQ(summary["pendingCount"], 1);
  EXPECT_EQ(summary["pendingSlugs"][0], rec["slug"]);
}

TEST(ScanDrive, EmptyFolderScansOnlineWithOneFolder) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  Json rec = a.add_drive("Empty", h.make_drive_folder("Empty"));
  const std::string slug = rec["slug"];
  EXPECT_EQ(rec["cloudPublishPending"], false);
  EXPECT_EQ(rec["lastKnownProjectTotalBytes"], 0);
  auto catalog = read_local_catalog_payload(h.settings.catalog_dir(), slug);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ((*catalog)["fileCount"], 0);
  // The root counts as a folder, so even an empty drive has one.
  EXPECT_EQ((*catalog)["folderCount"], 1);
  // The publish time is the catalog's own updatedAt, not a clock reading taken when the upload
  // ended.
  EXPECT_EQ(rec["lastCloudPublishAt"], (*catalog)["updatedAt"]);
}

TEST(ScanDrive, UnchangedPublishedContentOnlyTouchesMetadata) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  Json rec = a.add_drive("Film", h.make_drive_folder("F", {{"x.bin", 5}}));
  const std::string slug = rec["slug"];
  // The scan inside add_drive made this one publish; the rescan below must not add to it.
  ASSERT_EQ(h.cloud->calls("publish_catalog"), 1);
  Json result = a.scan_drive(slug);
  EXPECT_EQ(result["status"], "online");
  EXPECT_EQ(result["changed"], false);
  EXPECT_EQ(h.cloud->calls("publish_catalog"), 1);
  // Unchanged content still tells the cloud about the scan, through the metadata call instead of a
  // second publish.
  EXPECT_EQ(h.cloud->calls("touch_scan_metadata"), 1);
  Json after = a.get_drive(slug).value();
  // On the record, updatedAt stands for the content and stays, while lastScanAt moves with each
  // scan. The result's updatedAt is the scan time and so matches lastScanAt.
  EXPECT_EQ(after["updatedAt"], rec["updatedAt"]);
  EXPECT_NE(after["lastScanAt"], rec["lastScanAt"]);
  EXPECT_EQ(after["lastScanAt"], result["updatedAt"]);
  // Result keys in their fixed order.
  std::vector<std::string> keys;
  // Iteration follows insertion order, so this fails when a key is moved as well as when one is
  // added or dropped.
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "status", "changed", "projectTotalBytes",
                                            "updatedAt", "codec", "changes"}));
}

TEST(ScanDrive, RecoveryRepublishesUnchangedContent) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string folder = h.make_drive_folder("F", {{"x.bin", 5}});
  // An owned drive: unowned drives are never checked against the cloud.
  Json rec = a.add_drive("Film", folder, false, std::string("owner-a"));
  const std::string slug = rec["slug"];
  LogCapture logs;
  // Forced.
  EXPECT_EQ(a.scan_drive(slug, true, std::nullopt, /*force_publish=*/true)["changed"], true);
  EXPECT_EQ(h.cloud->calls("publish_catalog"), 2);
  EXPECT_EQ(logs.count("Cloud catalog payload missing for " + slug + ". Forcing publish recovery."), 1);
  // The cloud lost the catalog (a record without dataVersion).
  h.cloud->set_drive_answer(slug, CloudFetch::found(Json{{"slug", slug}}));
  // The file is the same, but a cloud record without dataVersion counts as a lost catalog and
  // leads to a new publish.
  EXPECT_EQ(a.scan_drive(slug)["changed"], true);
  EXPECT_EQ(h.cloud->calls("publish_catalog"), 3);
  // Pending drives count as unpublished without asking the cloud.
  h.cloud->set_drive_answer(slug, CloudFetch::found(Json{{"dataVersion", 9}, {"catalogPath", "p"}}));
  // The cloud now answers with a complete record, so the pending flag set here is the one reason
  // left to publish again.
  a._set_drive_publish_state(slug, true, std::nullopt, "earlier failure");
  // Taken just before the scan so that the last check can tell one fetch from two.
  const int fetches = h.cloud->calls("fetch_private_drive");
  EXPECT_EQ(a.scan_drive(slug)["changed"], true);
  EXPECT_EQ(h.cloud->calls("publish_catalog"), 4);
  EXPECT_EQ(a.get_drive(slug).value()["cloudPublishPending"], false);
  // Only the metadata sync of the scan asked the cloud, not the check.
  EXPECT_EQ(h.cloud->calls("fetch_private_drive"), fetches + 1);
}

TEST(ScanDrive, DeletedLocalCatalogIsRewrittenWithoutPublishing) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  Json rec = a.add_drive("Film", h.make_drive_folder("F", {{"x.bin", 5}}));
  const std::string slug = rec["slug"];
  delete_local_catalog_payload(h.settings.catalog_dir(), slug);
  // "changed" speaks of the content, not of the local file: rewriting the deleted catalog leaves
  // it false and the publish count at 1.
  EXPECT_EQ(a.scan_drive(slug)["changed"], false);
  EXPECT_TRUE(local_catalog_exists(h.settings.catalog_dir(), slug));
  EXPECT_EQ(h.cloud->calls("publish_catalog"), 1);
}

TEST(ScanDrive, PublishFailureKeepsFullMessageAndStoresFiveHundredCharacters) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  h.cloud->publish_ok = false;
  std::string detail = "broker refused: ";
  // The prefix has 16 characters, and 16 + 584 = 600. Each added character takes two bytes, so a
  // limit counted in bytes would cut at another place than one counted in characters.
  for (int i = 0; i < 584; ++i) detail += "\xc3\xa9";  // 600 characters in all
  // The blanks around the text must be gone from both the thrown message and the stored error.
  h.cloud->set_error("  " + detail + "  ");
  const std::string folder = h.make_drive_folder("F", {{"x.bin", 5}});
  Json rec = a.add_drive("Film", folder);
  const std::string slug = rec["slug"];
  ASSERT_EQ(rec["cloudPublishPending"], true);
  // Kept to show that a second failure does not restart the pending time.
  const std::string since = rec["cloudPublishPendingSince"];
  EXPECT_FALSE(since.empty());
  // Changed content again: the failure message carries the detail in full.
  std::ofstream(folder + "/y.bin") << "more";
  const std::string message =
      failure_of([&] { a.scan_drive(slug); }, AgentErrorKind::OperationFailed);
  EXPECT_EQ(message, "Catalog publish failed: " + detail);
  Json stored = a.get_drive(slug).value();
  const std::string error = stored["lastCloudPublishError"];
  // 500 characters: the 16-byte ASCII prefix and 484 two-byte characters.
  EXPECT_EQ(error.size(), 16u + 2u * 484u);
  EXPECT_EQ(error, detail.substr(0, error.size()));
  EXPECT_EQ(stored["cloudPublishPendingSince"], since);  // set once, when entered
  // The fresh catalog is stored and the scan fields moved on.
  auto catalog = read_local_catalog_payload(h.settings.catalog_dir(), slug);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ((*catalog)["fileCount"], 2);
  // 5 bytes of x.bin plus the 4 of "more": the totals come from the new scan although its publish
  // failed.
  EXPECT_EQ(stored["lastKnownProjectTotalBytes"], 9);
  // Once the cloud takes it, the state clears.
  h.cloud->publish_ok = true;
  Json retry = a.retry_pending_cloud_publishes(true);
  EXPECT_EQ(retry, Json::parse(R"({"pendingBefore":1,"attempted":1,"recovered":1,"pendingAfter":0})"));
  stored = a.get_drive(slug).value();
  EXPECT_EQ(stored["cloudPublishPending"], false);
  EXPECT_EQ(stored["cloudPublishPendingSince"], "");
  EXPECT_EQ(stored["lastCloudPublishError"], "");
  // The retry sends the stored catalog without scanning again, so the publish time is that
  // catalog's updatedAt.
  EXPECT_EQ(stored["lastCloudPublishAt"], (*catalog)["updatedAt"]);
}

// A retry publishes the stored compressed catalog; when that file is
// missing, corrupt or holds no object it falls back to reading the store as
// JSON (which logs the failure and tries a legacy file), and with nothing
// usable the drive stays pending with a hint to scan again.
TEST(RetryPendingPublish, StoredCatalogThatDoesNotReadBack) {
  struct Case {
    const char* what;
    // The stored file from the scan's bytes (nullopt: removed).
    std::function<std::optional<std::string>(const std::string& gz)> stored;
    bool legacy;  // a legacy <slug>.json with updatedAt "from-legacy" beside it
    bool recovered;
    // A missing file and a readable "[]" log nothing; a file that cannot be unpacked or parsed
    // logs one failure.
    int read_failures_logged;
  } cases[] = {
      {"sound", [](const std::string& gz) { return gz; }, false, true, 0},
      {"truncated", [](const std::string& gz) { return gz.substr(0, gz.size() - 5); }, false, false, 1},
      {"not gzip", [](const std::string&) { return std::string("not a catalog"); }, false, false, 1},
      {"gzip of broken JSON",
       [](const std::string& gz) {
         // Cutting the text and compressing it again gives valid gzip around broken JSON, so the
         // failure comes from parsing and not from unpacking.
         const std::string text = gzip_decompress(gz);
         return gzip_compress(text.substr(0, text.size() - 2));
       },
       false, false, 1},
      {"no object", [](const std::string&) { return gzip_compress("[]"); }, false, false, 0},
      {"corrupt beside a legacy file", [](const std::string&) { return std::string("x"); }, true, true, 1},
      {"legacy only", [](const std::string&) { return std::nullopt; }, true, true, 0},
      {"nothing", [](const std::string&) { return std::nullopt; }, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentHarness h;
    CatalogAgent& a = h.make_agent(true);
    // Refusing the first publish leaves the drive pending with a good catalog on disk, which the
    // case then replaces or removes.
    h.cloud->publish_ok = false;
    const std::string slug = a.add_drive("Film", h.make_drive_folder("F", {{"x.bin", 5}}))["slug"];
    ASSERT_EQ(a.get_drive(slug).value()["cloudPublishPending"], true);
    const std::string dir = h.settings.catalog_dir();
    const std::string gz = read_file(local_catalog_gzip_path(dir, slug)).value();
    // Read before the file is changed, because a damaged one could no longer tell its time.
    const std::string updated_at = text_field(Json::parse(gzip_decompress(gz)), "updatedAt");
    ASSERT_FALSE(updated_at.empty());
    if (auto bytes = c.stored(gz)) {
      write_file_atomic(local_catalog_gzip_path(dir, slug), *bytes);
    } else {
      delete_local_catalog_payload(dir, slug);
    }
    if (c.legacy) {
      Json doc = Json::parse(gzip_decompress(gz));
      // A time of its own shows below which of the two files was published.
      doc["updatedAt"] = "from-legacy";
      write_file_atomic(local_catalog_json_path(dir, slug), doc.dump());
    }
    h.cloud->publish_ok = true;
    // Counted after the refused first publish, so the difference is the retry's alone.
    const int publishes = h.cloud->calls("publish_catalog");
    LogCapture logs;
    // Without a usable catalog the drive is not even counted as attempted. A recovered case gives
    // 1, 1, 1, 0 and the others 1, 0, 0, 1.
    const int n = c.recovered ? 1 : 0;
    EXPECT_EQ(a.retry_pending_cloud_publishes(true),
              (Json{{"pendingBefore", 1}, {"attempted", n}, {"recovered", n}, {"pendingAfter", 1 - n}}));
    EXPECT_EQ(h.cloud->calls("publish_catalog"), publishes + n);
    EXPECT_EQ(logs.count("Failed reading compressed local catalog for " + slug + "."),
              c.read_failures_logged);
    const Json stored = a.get_drive(slug).value();
    EXPECT_EQ(stored["cloudPublishPending"], !c.recovered);
    if (c.recovered) {
      EXPECT_EQ(stored["lastCloudPublishError"], "");
      EXPECT_EQ(stored["lastCloudPublishAt"], c.legacy ? "from-legacy" : updated_at);
    } else {
      EXPECT_EQ(stored["lastCloudPublishError"],
                "Local catalog payload is unavailable. Run Scan now to rebuild it.");
    }
  }
}

TEST(ScanDrive, RootOfOnlyLinksIsAnEmptyTreeWithVisibleEntries) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string folder = h.make_drive_folder("L");
  Json rec = a.add_drive("Links", folder);
  // Added after the first scan, which accepted the truly empty folder. The link is visible at the
  // root but is not catalogued, so the next scan finds entries and yet an empty tree, and must
  // fail instead of passing the drive off as empty.
  fs::create_symlink("/tmp", folder + "/to-tmp");
  LogCapture logs;
  const std::string message =
      failure_of([&] { a.scan_drive(rec["slug"]); }, AgentErrorKind::OperationFailed);
  EXPECT_EQ(message, "Scan returned no catalog entries for " + folder +
                         " even though top-level items exist (to-tmp). Restart the agent and retry.");
  EXPECT_TRUE(logs.contains("Drive scan produced an empty tree for " + rec["slug"].get<std::string>() +
                            " despite 1 visible root entries at " + folder + " (sample: to-tmp)."));
}

TEST(ScanDrive, VanishedFolderGoesOfflineOnce) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  const std::string folder = h.make_drive_folder("Gone", {{"x.bin", 1}});
  Json rec = a.add_drive("Gone", folder);
  const std::string slug = rec["slug"];
  fs::remove_all(folder);
  // Taken after the add, which sends upserts of its own.
  const int upserts = h.cloud->calls("upsert_drive");
  LogCapture logs;
  // Passing false for silent_offline is what allows the log line checked next.
  EXPECT_EQ(a.scan_drive(slug, false), Json::parse(R"({"slug":")" + slug + R"(","status":"offline"})"));
  EXPECT_TRUE(logs.contains("Drive offline: " + folder));
  EXPECT_EQ(h.cloud->calls("upsert_drive"), upserts + 1);
  EXPECT_EQ(h.cloud->upserted().back()["isMounted"], false);
  EXPECT_EQ(a.scan_drive(slug)["status"], "offline");
  // The second offline scan finds the flag already false with its time set, so nothing is sent.
  EXPECT_EQ(h.cloud->calls("upsert_drive"), upserts + 1);
  EXPECT_EQ(a.get_drive(slug).value()["isMounted"], false);
}

TEST(ScanDrive, OwnerScopeAndUnknownSlug) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent();
  Json rec = a.add_drive("Film", h.make_drive_folder("F"), false, std::string("owner-a"));
  // Just the kind matters here; failure_of checks it and the returned message is dropped.
  failure_of([&] { a.scan_drive("nope"); }, AgentErrorKind::NotFound);
  // The message is the bare slug, with no project name or path of the other owner's drive.
  EXPECT_EQ(failure_of([&] { a.scan_drive(rec["slug"], true, std::string("owner-b")); },
                       AgentErrorKind::Forbidden),
            rec["slug"]);
}

TEST(ScanDrive, CloudDeletionByAnotherAgentRemovesTheDrive) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  Json rec = a.add_drive("Film", h.make_drive_folder("F"), false, std::string("owner-a"));
  const std::string slug = rec["slug"];
  // From here on the cloud says that it has no such drive. What follows from that depends on the
  // agentId in the local record.
  h.cloud->set_drive_answer(slug, CloudFetch::missing());
  // This agent's own drive is kept and re-sent.
  EXPECT_EQ(a.scan_drive(slug)["status"], "online");
  // A drive registered by another agent is gone.
  {
    Json imported = a.get_drive(slug).value();
    // Importing the same drive under another agentId is how the test gets a foreign record without
    // a second agent.
    imported["agentId"] = "other-agent";
    Json backup = {{"drive", imported}, {"catalog", nullptr}};
    a.import_drive_backup(backup, true, std::string("owner-a"));
  }
  // The folder still exists, so "deleted" shows that the cloud check comes before the pipeline is
  // started.
  EXPECT_EQ(a.scan_drive(slug), Json::parse(R"({"slug":")" + slug + R"(","status":"deleted"})"));
  EXPECT_FALSE(a.get_drive(slug).has_value());
}

TEST(PublishState, SummaryAndLatestTime) {
  AgentHarness h;
  // Written before make_agent, so the agent starts from these records. They are sparse on purpose:
  // missing fields must read as not pending and not published.
  h.write_state_file("drives.json", R"([
    {"slug": "b", "lastCloudPublishAt": "2026-01-02T00:00:00+00:00"},
    {"slug": "a", "lastCloudPublishAt": "2026-01-09T00:00:00+00:00", "cloudPublishPending": true},
    {"slug": "c"}
  ])");
  CatalogAgent& a = h.make_agent();
  // The blanks are trimmed before storing, which is why the later call with plain "x" counts as no
  // change.
  a._set_drive_publish_state("c", true, std::nullopt, "  x  ");
  // The latest time is taken over the drives whether pending or not: here it comes from "a", which
  // is itself pending.
  EXPECT_EQ(a.pending_publish_summary(),
            Json::parse(R"({"pendingCount":2,"pendingSlugs":["a","c"],"latestPublishedAt":"2026-01-09T00:00:00+00:00"})"));
  EXPECT_EQ(a.get_drive("c").value()["lastCloudPublishError"], "x");
  const std::string file = h.read_state_file("drives.json");
  a._set_drive_publish_state("c", true, std::nullopt, "x");  // nothing changes: no save
  EXPECT_EQ(h.read_state_file("drives.json"), file);
  auto snaps = a._pending_publish_drive_snapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].first, "a");
  EXPECT_EQ(snaps[1].first, "c");
}

TEST(ShutdownScan, BudgetIsCheckedBeforeEachDrive) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(true);
  for (const char* n : {"one", "two", "three"}) a.add_drive(n, h.make_drive_folder(n, {{"f", 1}}));
  // Make every drive's content new, and let each publish take 5 seconds.
  for (const char* n : {"one", "two", "three"}) {
    // Unchanged content would not be published, and then the clock below would not move.
    std::ofstream(h.tmp.path() + "/drives/" + n + "/g") << "changed";
  }
  // Set after the three adds, so their publishes do not advance the clock.
  h.cloud->on_publish = [&h](const Json&) { h.clock = h.clock + 5.0; };
  // 1.9 becomes a budget of 1 second. The first drive starts at 0 and its publish moves the clock
  // to 5; the check before the second drive sees 5 >= 1 and stops. The two drives not reached show
  // up in totalDrives alone.
  Json summary = a.scan_all_drives_best_effort(1.9);
  EXPECT_EQ(summary, Json::parse(R"({"totalDrives":3,"completed":1,"updated":1,"offline":0,"errors":0,"timedOut":true,"budgetSeconds":1})"));
}

TEST(ShutdownScan, CountsOfflineAndErrors) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(false);
  a.add_drive("ok", h.make_drive_folder("ok"));
  const std::string gone = h.make_drive_folder("gone");
  a.add_drive("gone", gone);
  fs::remove_all(gone);
  std::ofstream(h.tmp.path() + "/drives/ok/new") << "x";
  LogCapture logs;
  // A budget of 0 is raised to 1, so the drives are still tried.
  Json summary = a.scan_all_drives_best_effort(0);
  // This is the offline drive: it counts as completed, while the one whose publish fails counts as
  // an error and not as completed.
  EXPECT_EQ(summary["completed"], 1);
  EXPECT_EQ(summary["offline"], 1);
  EXPECT_EQ(summary["errors"], 1);  // the publish without a cloud
  EXPECT_EQ(summary["timedOut"], false);
  EXPECT_EQ(summary["budgetSeconds"], 1);
  // The offline drive must not log a failure, so one line is expected for two drives.
  EXPECT_EQ(logs.count("Shutdown scan failed for drive"), 1);
}

}  // namespace
}  // namespace lumora
