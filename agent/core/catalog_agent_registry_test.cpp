/*
 * Checks the drive registry through a real CatalogAgent working on a state directory from the test
 * harness, plus the text helpers for slugs, addresses and paths. Most agent tests write
 * drives.json first and then build the agent, because loading and migration happen in its
 * constructor. They then compare three views of a drive: what the call returns, what get_drive
 * holds and what the file contains. The OwnedRegistry tests share one set of three drives with
 * different owners.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "agent/catalog/local_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/base/fs.h"

namespace lumora {
namespace {

using coretest::AgentHarness;
using coretest::LogCapture;

// Runs fn and returns the kind of the AgentError it throws, with its text in message if asked for.
// If nothing is thrown, the test is marked failed and OperationFailed is only a filler value.
// Other exception types are not caught here.
AgentErrorKind error_kind(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const AgentError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no AgentError thrown";
  return AgentErrorKind::OperationFailed;
}

// Runs of other characters become one "-" and leading ones vanish, so "Ünïcode Tëst" gives
// "n-code-t-st". The cut to 40 comes last: 39 letters plus "-b" make 41 characters, and dropping
// the last leaves the "-" at the end. A name with nothing usable becomes "drive".
TEST(Slugify, Cases) {
  const std::string sixty(60, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"My Project!", "my-project"},
      {"  Hello   World  ", "hello-world"},
      {"!!!", "drive"},
      {"", "drive"},
      {"Ünïcode Tëst", "n-code-t-st"},
      {"\u212A\u212A Reel", "kk-reel"},  // KELVIN SIGN lower-cases to "k" under the full rule
      {"--a--b--", "a-b"},
      {sixty, std::string(40, 'a')},
      {std::string(39, 'a') + " b", std::string(39, 'a') + "-"},  // a "-" left at the cut stays
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.out) << c.in;
}

// Three slashes and none must give the same address, with exactly one slash before the slug.
TEST(PublicUrl, TrailingSlashesOfTheBaseAreDropped) {
  EXPECT_EQ(build_public_catalog_url("https://x.test/d///", "a-1"), "https://x.test/d/a-1");
  EXPECT_EQ(build_public_catalog_url("https://x.test/d", "a-1"), "https://x.test/d/a-1");
}

// The home folder is passed in, so the result doesn't depend on the machine. Blanks around the
// path are trimmed, "b/.." cancels out, and ".." at the root stays at the root. Only a plain "~"
// is expanded, not "~user".
TEST(DrivePath, NormalForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"~/Media//Shoot/", "/home/u/Media/Shoot"},
      {"~", "/home/u"},
      {" /Volumes/A/./b/../c ", "/Volumes/A/c"},
      {"/../x", "/x"},
      {"/", "/"},
      // Blank and relative paths name no drive.
      {"", ""},
      {"  ", ""},
      {".", ""},
      {"./Shoot", ""},
      {"Volumes/A", ""},
      {"~user/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_drive_path(c.in, "/home/u"), c.out) << c.in;
}

TEST(Slugs, NewSlugsAreUniqueAndWellFormed) {
  AgentHarness h;
  // The first two draws collide; the third differs.
  h.random = [&h](unsigned char* buf, size_t n) {
    // Draws 0 and 1 fill the buffer with 0xab, later ones with 0x01. The first drive takes draw 0;
    // the second gets the same suffix from draw 1, finds the slug taken and draws again, which
    // gives 010101.
    const unsigned v = h.random_counter++ < 2 ? 0xab : 0x01;
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(v);
  };
  CatalogAgent& a = h.make_agent();
  // One volume is registered once: each drive has a folder of its own.
  auto d = [&h, n = 0]() mutable { return h.make_drive_folder("d" + std::to_string(++n)); };
  Json first = a.add_drive("Same Name", d());
  Json second = a.add_drive("Same Name", d());
  EXPECT_EQ(first["slug"], "same-name-ababab");
  EXPECT_EQ(second["slug"], "same-name-010101");
  // No usable characters, so the base is "drive". The suffix repeats 010101 without a clash,
  // because the whole slug has to be unique, not the suffix alone.
  Json punct = a.add_drive("?!*", d());
  EXPECT_TRUE(std::regex_match(punct["slug"].get<std::string>(), std::regex("drive-[0-9a-f]{6}")));
  Json longname = a.add_drive(std::string(60, 'x'), d());
  // The base is cut to 40 characters; with the "-" and six hex digits that makes 47.
  EXPECT_EQ(longname["slug"].get<std::string>().substr(0, 41), std::string(40, 'x') + "-");
  EXPECT_EQ(longname["slug"].get<std::string>().size(), 47u);
}

TEST(DrivesFile, LoadNormalisesAndSavesOnceInTheFileForm) {
  AgentHarness h;
  // Set before the agent is built, since the public addresses are rewritten while the registry
  // loads.
  h.settings.PUBLIC_CATALOG_BASE_URL = "https://new.example/d";
  // Older first in the file; an unknown field in the middle; a blank slug;
  // a slug with blanks; a stale public address; a stray publish error; a
  // non-ASCII name; two records with the same createdAt; one without it.
  h.write_state_file("drives.json", R"([
 {"slug": "old-1", "projectName": "Old", "createdAt": "2025-01-01T00:00:00+00:00",
  "updatedAt": "2025-01-02T00:00:00+00:00", "custom": {"keep": [1, 2]}, "publicUrl": "https://stale/old-1",
  "ownerUid": "u1", "agentId": "a1", "isMounted": false, "mountStatusUpdatedAt": "2025-01-02T00:00:00+00:00",
  "cloudPublishPending": false, "cloudPublishPendingSince": "", "lastCloudPublishAt": " 2025-01-03T00:00:00+00:00 ",
  "lastCloudPublishError": "boom"},
 {"slug": "   ", "projectName": "Blank"},
 "not an object",
 {"slug": "  tie-a ", "projectName": "Café", "createdAt": "2026-01-01T00:00:00+00:00", "ownerUid": "u1", "agentId": "a1", "isMounted": false},
 {"slug": "tie-b", "projectName": "B", "createdAt": "2026-01-01T00:00:00+00:00", "ownerUid": "u1", "agentId": "a1", "isMounted": false},
 {"slug": "no-date", "projectName": "N", "ownerUid": "", "isMounted": false}
])");
  // Started before make_agent(), because the migration message is logged during construction.
  LogCapture logs;
  CatalogAgent& a = h.make_agent();
  // Six entries are in the file; the blank slug and the plain string are dropped, which leaves the
  // four counted here.
  EXPECT_TRUE(logs.contains(
      "Migrated 4 drive record(s) (URL/owner/agent metadata). Base URL: https://new.example/d."));
  const std::string file = h.read_state_file("drives.json");
  ASSERT_FALSE(file.empty());
  // The file ends right after the closing bracket, without a newline.
  EXPECT_NE(file.back(), '\n');
  Json saved = Json::parse(file);
  ASSERT_EQ(saved.size(), 4u);
  // createdAt descending; equal values keep registry order; no date last.
  EXPECT_EQ(saved[0]["slug"], "tie-a");
  EXPECT_EQ(saved[1]["slug"], "tie-b");
  EXPECT_EQ(saved[2]["slug"], "old-1");
  EXPECT_EQ(saved[3]["slug"], "no-date");
  // Unknown field kept in its place, fields corrected.
  const Json& old = saved[2];
  // The keys are read in stored order: slug, projectName, createdAt and updatedAt come first, so
  // the unknown field must still be at position 4.
  std::vector<std::string> keys;
  for (auto it = old.begin(); it != old.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys[4], "custom");
  EXPECT_EQ(old["custom"], Json::parse(R"({"keep":[1,2]})"));
  EXPECT_EQ(old["publicUrl"], "https://new.example/d/old-1");
  // The record is not pending, so its old "boom" error is cleared, and the blanks around its
  // publish time are trimmed.
  EXPECT_EQ(old["lastCloudPublishError"], "");
  EXPECT_EQ(old["lastCloudPublishAt"], "2025-01-03T00:00:00+00:00");
  // An empty owner becomes the unowned marker, and the missing agentId is filled with this agent's
  // own.
  EXPECT_EQ(saved[3]["ownerUid"], "local-admin");
  EXPECT_EQ(saved[3]["agentId"], "test-agent");
  EXPECT_FALSE(saved[3]["mountStatusUpdatedAt"].get<std::string>().empty());
  // The exact text form: two-space indentation, \u escapes, ": ".
  EXPECT_NE(file.find("[\n  {\n    \"slug\": \"tie-a\",\n    \"projectName\": \"Caf\\u00e9\",\n"),
            std::string::npos)
      << file.substr(0, 200);
  // The file had blanks around this slug; the drive is found under the trimmed form.
  EXPECT_EQ(a.get_drive("tie-a").value()["slug"], "tie-a");
  EXPECT_FALSE(a.get_drive("   ").has_value());

  // A second start finds nothing to migrate and leaves the file alone.
  LogCapture again;
  h.make_agent();
  EXPECT_FALSE(again.contains("Migrated"));
  // Byte for byte the same, so the migrated form is stable: loading it again must not stamp new
  // times or reorder anything.
  EXPECT_EQ(h.read_state_file("drives.json"), file);
}

// The input order b, c, a shows the sorting: a is newest, then b, and c without a date goes last.
// An empty array stays on one line, and the euro sign, given as UTF-8 bytes, is written as an
// escape.
TEST(DrivesFile, SerialisationMatchesTheFileFormExactly) {
  std::vector<Json> records = {
      Json{{"slug", "b"}, {"createdAt", "2026-01-01T00:00:00+00:00"}, {"tags", Json::array()}},
      Json{{"slug", "c"}},
      Json{{"slug", "a"}, {"createdAt", "2026-02-01T00:00:00+00:00"}, {"n", "\xe2\x82\xac"}},
  };
  EXPECT_EQ(serialize_drives_file(records),
            "[\n"
            "  {\n"
            "    \"slug\": \"a\",\n"
            "    \"createdAt\": \"2026-02-01T00:00:00+00:00\",\n"
            "    \"n\": \"\\u20ac\"\n"
            "  },\n"
            "  {\n"
            "    \"slug\": \"b\",\n"
            "    \"createdAt\": \"2026-01-01T00:00:00+00:00\",\n"
            "    \"tags\": []\n"
            "  },\n"
            "  {\n"
            "    \"slug\": \"c\"\n"
            "  }\n"
            "]");
}

// Two ways to be unreadable: valid JSON that is an object instead of a list, and text that doesn't
// parse. Both must start an empty registry without losing the old content.
TEST(DrivesFile, UnreadableFileIsSetAsideBeforeTheNextSave) {
  for (const std::string& bad : {std::string("{\"slug\": \"x\"}"), std::string("not json [")}) {
    SCOPED_TRACE(bad);
    AgentHarness h;
    h.write_state_file("drives.json", bad);
    LogCapture logs;
    CatalogAgent& a = h.make_agent();
    EXPECT_TRUE(a.list_drives().empty());
    EXPECT_TRUE(logs.contains("Could not read " + h.state_file("drives.json") +
                              ". Starting with empty drive list."));
    // Nothing is written until something changes.
    EXPECT_EQ(h.read_state_file("drives.json"), bad);
    // The first real change forces a save, and this is the moment the bad file has to be moved out
    // of the way.
    a.add_drive("New", h.make_drive_folder("n"));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(h.settings.STATE_DIR)) {
      const std::string name = e.path().filename().string();
      // rfind with position 0 tests for a prefix; the rest of the name varies.
      if (name.rfind("drives.json.unreadable-", 0) == 0) {
        ++aside;
        EXPECT_EQ(read_file(e.path().string()).value(), bad);
      }
    }
    // Exactly one copy: once the bad file is aside, further saves must not set the good one aside
    // too.
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(Json::parse(h.read_state_file("drives.json")).size(), 1u);
  }
}

// One drive of owner-a, one of owner-b and one unowned, with falling createdAt values, so the
// listing order is the order written here.
class OwnedRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    h.write_state_file("drives.json", R"([
      {"slug": "mine", "projectName": "Mine", "createdAt": "2026-01-03T00:00:00+00:00", "ownerUid": "owner-a"},
      {"slug": "theirs", "projectName": "Theirs", "createdAt": "2026-01-02T00:00:00+00:00", "ownerUid": "owner-b"},
      {"slug": "legacy", "projectName": "Legacy", "createdAt": "2026-01-01T00:00:00+00:00", "ownerUid": "local-admin", "agentId": ""}
    ])");
    // Built after the file is written, since the constructor is what reads it.
    h.make_agent();
  }
  // Slugs in listing order, so comparing them checks both the scope and the sorting.
  std::vector<std::string> listed(const OwnerScope& scope) {
    std::vector<std::string> out;
    for (const Json& r : h.agent->list_drives(scope)) out.push_back(r["slug"]);
    return out;
  }
  AgentHarness h;
};

TEST_F(OwnedRegistry, ScopeDecidesWhatIsListedAndChangeable) {
  // An account sees its own drives and the unowned ones. Blanks around the account id don't
  // matter, and no scope at all lists everything.
  EXPECT_EQ(listed(std::string("owner-a")), (std::vector<std::string>{"mine", "legacy"}));
  EXPECT_EQ(listed(std::string(" owner-a ")), (std::vector<std::string>{"mine", "legacy"}));
  EXPECT_EQ(listed(std::nullopt), (std::vector<std::string>{"mine", "theirs", "legacy"}));
  CatalogAgent& a = *h.agent;
  // A drive of another account gives Forbidden, while a slug that doesn't exist gives NotFound.
  EXPECT_EQ(error_kind([&] { a.update_drive_project_name("theirs", "X", std::string("owner-a")); }),
            AgentErrorKind::Forbidden);
  EXPECT_EQ(error_kind([&] { a.delete_drive("theirs", std::string("owner-a")); }),
            AgentErrorKind::Forbidden);
  EXPECT_EQ(error_kind([&] { a.delete_drive("nope", std::string("owner-a")); }),
            AgentErrorKind::NotFound);
  // The refused rename and delete must leave the record as it was.
  EXPECT_EQ(a.get_drive("theirs").value()["projectName"], "Theirs");
}

TEST_F(OwnedRegistry, RenameKeepsIdentityAndStampsTheChange) {
  CatalogAgent& a = *h.agent;
  const Json before = a.get_drive("mine").value();
  std::string message;
  // Both the slug and the name are bad here; InvalidInput shows that the name is checked first.
  EXPECT_EQ(error_kind([&] { a.update_drive_project_name("unknown", "   ", std::nullopt); },
                       &message),
            AgentErrorKind::InvalidInput);
  EXPECT_EQ(message, "Project name is required.");
  Json renamed = a.update_drive_project_name("mine", "  Renamed  ", std::string("owner-a"));
  EXPECT_EQ(renamed["projectName"], "Renamed");
  EXPECT_EQ(renamed["slug"], "mine");
  EXPECT_EQ(renamed["publicUrl"], before["publicUrl"]);
  // The loaded record had no updatedAt, so the one on the renamed record comes from the rename and
  // not from loading.
  EXPECT_FALSE(before.contains("updatedAt"));
  EXPECT_TRUE(renamed["updatedAt"].is_string());
  Json stored = Json::parse(h.read_state_file("drives.json"));
  // This drive is the newest, so it stands first in the file.
  EXPECT_EQ(stored[0]["projectName"], "Renamed");
}

TEST_F(OwnedRegistry, DeleteRemovesRecordAndLocalCatalog) {
  CatalogAgent& a = *h.agent;
  // A stored catalog is needed first; without it the check after the delete would pass even if
  // nothing was removed.
  write_local_catalog_payload(h.settings.catalog_dir(), "mine", Json{{"slug", "mine"}});
  ASSERT_TRUE(local_catalog_exists(h.settings.catalog_dir(), "mine"));
  Json removed = a.delete_drive("mine", std::string("owner-a"));
  EXPECT_EQ(removed["slug"], "mine");
  EXPECT_FALSE(local_catalog_exists(h.settings.catalog_dir(), "mine"));
  EXPECT_FALSE(a.get_drive("mine").has_value());
  EXPECT_EQ(Json::parse(h.read_state_file("drives.json")).size(), 2u);
}

TEST_F(OwnedRegistry, ClaimTakesOnlyUnownedDrives) {
  CatalogAgent& a = *h.agent;
  // Only the drive marked local-admin qualifies, and the blanks around the new owner are trimmed
  // before it is stored.
  EXPECT_EQ(a.claim_legacy_drives(" owner-c "), 1);
  Json legacy = a.get_drive("legacy").value();
  EXPECT_EQ(legacy["ownerUid"], "owner-c");
  // The record's agentId was empty, so the claim filled it in.
  EXPECT_EQ(legacy["agentId"], "test-agent");
  EXPECT_EQ(a.get_drive("theirs").value()["ownerUid"], "owner-b");
  // Nothing is unowned any more, so claiming again changes nothing.
  EXPECT_EQ(a.claim_legacy_drives("owner-c"), 0);
  // Claimed drives are no longer visible to other accounts.
  EXPECT_EQ(listed(std::string("owner-a")), (std::vector<std::string>{"mine"}));
}

TEST_F(OwnedRegistry, ListingDerivesPublishStateFields) {
  CatalogAgent& a = *h.agent;
  // One drive published and one pending with an error; the third stays untouched and covers the
  // "unknown" state.
  a._set_drive_publish_state("mine", false, std::string("2026-01-05T00:00:00+00:00"));
  a._set_drive_publish_state("theirs", true, std::nullopt, "down");
  std::map<std::string, Json> by_slug;
  // Keyed by slug, so these checks don't depend on the listing order.
  for (const Json& r : a.list_drives()) by_slug[r["slug"]] = r;
  EXPECT_EQ(by_slug["mine"]["cloudSyncState"], "published");
  EXPECT_EQ(by_slug["mine"]["cloudAvailableOnline"], true);
  EXPECT_EQ(by_slug["theirs"]["cloudSyncState"], "pending");
  // Listing first runs the unforced publish retry. This drive has no stored catalog, so a retry
  // that reached it would replace "down" with the missing-payload text; the check relies on the
  // retry returning before that.
  EXPECT_EQ(by_slug["theirs"]["lastCloudPublishError"], "down");
  EXPECT_EQ(by_slug["legacy"]["cloudSyncState"], "unknown");
  EXPECT_EQ(by_slug["legacy"]["isOnline"], false);
  EXPECT_EQ(by_slug["legacy"]["hasLocalCatalog"], false);
  // Derived fields are never stored.
  EXPECT_FALSE(a.get_drive("mine").value().contains("cloudSyncState"));
  // The listing adds its fields to copies, so neither the registry in memory nor the saved file
  // may contain them.
  EXPECT_EQ(h.read_state_file("drives.json").find("cloudSyncState"), std::string::npos);
}

}  // namespace
}  // namespace lumora
