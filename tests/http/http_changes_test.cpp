// Change records and copies across drives over the local API of the real
// agent process, with drives scanned from real tmpfs volumes.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "agent/base/json.h"
#include "tests/agent/agent_process.h"
#include "tests/http/broker_process.h"
#include "tests/http/http_support.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "changes-pw";
constexpr int64_t MiB = 1 << 20;

// A call that leaves these headers out is answered 401, which the tests also check on purpose, so
// a new request must pass them explicitly.
HeaderList admin() { return {{"Authorization", basic_auth("admin", kPassword)}}; }

// Asks once, without waiting, so it suits answers that are already settled. Another status than
// 200 is recorded as a failure that is not fatal, and an empty object is returned.
Json get_json(const std::string& target) {
  Answer a = call("GET", target, admin());
  EXPECT_EQ(a.status, 200) << target << " " << a.body;
  return a.status == 200 ? a.json() : Json::object();
}

// Waits until `ready` holds for the answer of `target`, saying what it
// waited for when it never does.
Json get_until(const std::string& target, const std::function<bool(const Json&)>& ready, const char* what) {
  // The steady clock keeps the limit true when the system time is changed. The answer lives
  // outside the loop so that the failure message can show the last one received.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Answer a;
  while (std::chrono::steady_clock::now() < deadline) {
    a = call("GET", target, admin());
    // The status is tested first, so `ready` sees only the body of a 200 and need not allow for an
    // error answer.
    if (a.status == 200 && ready(a.json())) return a.json();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "waited 60 s for " << what << " at " << target << ": " << a.status << " " << a.body;
  return Json::object();
}

// The tests compare whole objects, so an expected value needs these three keys and no others.
Json counts(int64_t files, int64_t folders, int64_t bytes) {
  return Json{{"files", files}, {"folders", folders}, {"bytes", bytes}};
}

// Gives each test a newly started agent with its own data directory, paired through a local
// broker. Tests create drives with create(), rescan with scan() and read the outcome with
// records(), because a record may be made only after the scan has answered.
class ChangesApiTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so where volumes are unavailable no agent is started and the
  // test body does not run.
  void SetUp() override {
    if (!VolumeSandbox::unavailable_reason().empty()) GTEST_SKIP() << VolumeSandbox::unavailable_reason();
    start_agent();
    Json pair = {{"pairingKey", broker_.mint("owner-1")}, {"brokerBaseUrl", broker_.url()}};
    ASSERT_EQ(call("POST", "/api/agent/pair", admin(), pair.dump()).status, 200) << agent_->log();
  }
  // Kept apart from SetUp so that a test can start a second process after killing the first. Both
  // get the same data directory, so the new one finds what the old one left on disk.
  void start_agent() {
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path},
        {"CATALOG_ADMIN_PASSWORD", kPassword},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    ASSERT_TRUE(agent_->start()) << agent_->log();
  }
  // Later requests name the drive by the slug taken from this answer. ASSERT macros need a void
  // function, so a failure is recorded with EXPECT_EQ and an empty slug is returned.
  std::string create(const std::string& project, const std::string& volume) {
    Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", project}, {"volumePath", volume}}.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    return created.status == 200 ? created.json()["drive"]["slug"].get<std::string>() : "";
  }
  // The `changes` of this answer are either an object of counts or the text "pending", so exact
  // counts are better read from the record.
  Json scan(const std::string& slug) {
    Answer a = call("POST", "/api/drives/" + slug + "/scan", admin());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.json() : Json::object();
  }
  // The drive's records once there are `n`.
  Json records(const std::string& slug, size_t n) {
    // The total must equal `n` exactly: with more records than expected the wait runs to its limit
    // and fails, just as with too few.
    return get_until("/api/drives/" + slug + "/changes",
                     [n](const Json& j) { return j["total"] == n; }, "the change records");
  }

  // The order matters: broker_ is built from pki_, and members are destroyed in reverse, so agent_
  // goes first, while its data directory and the broker still exist.
  TempDir state_;
  TempDir pki_;
  BrokerProcess broker_{pki_};
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ChangesApiTest, RescanRecordsAddedRemovedResizedAndRenamed) {
  VolumeSandbox volumes;
  const std::string v = volumes.mount_volume("Card A");
  write_test_file(v + "/A001/c1.mov", 2 * MiB);
  write_test_file(v + "/A001/c2.mov", 2 * MiB);
  write_test_file(v + "/Day1/x.wav", MiB);
  write_test_file(v + "/Day1/sub/y.txt", 10);
  const std::string slug = create("Feature", v);

  Json first = records(slug, 1)["changes"][0];
  EXPECT_EQ(first["kind"], "firstCatalogue");
  // Four files of 2 + 2 + 1 MiB and 10 bytes, in the folders A001, Day1 and Day1/sub.
  EXPECT_EQ(first["added"], counts(4, 3, 5 * MiB + 10));
  // The totals show 4 folders where 3 were added; the root of the volume is the only other folder
  // there is to count.
  EXPECT_EQ(first["totalsAfter"], counts(4, 4, 5 * MiB + 10));

  // c1 grows, c2 goes, c3 comes, Day1 is renamed Day2.
  write_test_file(v + "/A001/c1.mov", 3 * MiB);
  fs::remove(v + "/A001/c2.mov");
  write_test_file(v + "/A001/c3.mov", 4 * MiB);
  fs::rename(v + "/Day1", v + "/Day2");
  Json answer = scan(slug);
  Json listed = records(slug, 2);
  const Json& rec = listed["changes"][0];
  EXPECT_EQ(rec["kind"], "scan");
  // A rename counts as a removal and an addition: Day2 and Day2/sub with their two files, 1 MiB +
  // 10, join c3.mov with its 4 MiB.
  EXPECT_EQ(rec["added"], counts(3, 2, 5 * MiB + 10));
  // c2.mov with 2 MiB, plus x.wav and y.txt under their old Day1 paths.
  EXPECT_EQ(rec["removed"], counts(3, 2, 3 * MiB + 10));
  // The file is c1.mov, and the bytes are its growth from 2 to 3 MiB, not its size. The folder is
  // A001, whose contents changed.
  EXPECT_EQ(rec["changed"], counts(1, 1, MiB));
  EXPECT_EQ(rec["totalsBefore"], counts(4, 4, 5 * MiB + 10));
  // 5 MiB + 10 before, plus 5 MiB + 10 added, less 3 MiB + 10 removed, plus 1 MiB of growth.
  EXPECT_EQ(rec["totalsAfter"], counts(4, 4, 8 * MiB + 10));
  EXPECT_EQ(listed["changes"][1]["id"], first["id"]);  // newest first
  // The answer carries the same counts, or says the record follows.
  if (answer["changes"].is_object()) {
    EXPECT_EQ(answer["changes"], (Json{{"added", rec["added"]}, {"removed", rec["removed"]}, {"changed", rec["changed"]}}));
  } else {
    EXPECT_EQ(answer["changes"], "pending");
  }

  const std::string entries = "/api/drives/" + slug + "/changes/" + rec["id"].get<std::string>();
  Json removed = get_json(entries + "?kind=removed");
  EXPECT_EQ(removed["total"], 5);
  std::set<std::string> paths;
  for (const Json& e : removed["entries"]) paths.insert(e["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"/A001/c2.mov", "/Day1", "/Day1/sub", "/Day1/sub/y.txt", "/Day1/x.wav"}));
  Json page = get_json(entries + "?offset=1&limit=2");
  // 5 added, 5 removed and 2 changed entries: the total counts them all, whatever part the offset
  // and limit select.
  EXPECT_EQ(page["total"], 12);
  EXPECT_EQ(page["entries"].size(), 2u);
  Json changed = get_json(entries + "?kind=changed");
  ASSERT_EQ(changed["entries"].size(), 2u);
  // The folder A001 is the other changed entry and comes before the file inside it.
  EXPECT_EQ(changed["entries"][1], (Json{{"path", "/A001/c1.mov"}, {"change", "changed"}, {"type", "file"},
                                         {"sizeBefore", 2 * MiB}, {"sizeAfter", 3 * MiB}}));
  // The removal is loud in the log.
  EXPECT_NE(agent_->log().find("WARNING"), std::string::npos);
  // 3 MiB + 10 is 3,145,738 bytes, which the log gives in decimal megabytes.
  EXPECT_NE(agent_->log().find("removed 3 files and 2 folders (3.15 MB)"), std::string::npos) << agent_->log();

  // Nothing changed: no record.
  Json same = scan(slug);
  // Here the answer must hold the zero counts itself; "pending" would fail, as no record is going
  // to follow.
  EXPECT_EQ(same["changes"], (Json{{"added", counts(0, 0, 0)}, {"removed", counts(0, 0, 0)}, {"changed", counts(0, 0, 0)}}));
  EXPECT_EQ(get_json("/api/drives/" + slug + "/changes")["total"], 2);
  EXPECT_EQ(get_json("/api/drives/" + slug + "/changes?offset=1&limit=5")["changes"].size(), 1u);

  struct Refusal {
    std::string target;
    int status;
    std::string detail;
  };
  // Unknown drives, records and projects give 404, bad parameter values 422. The detail is looked
  // for anywhere in the body, so the wording around it may change.
  const std::vector<Refusal> refusals = {
      {"/api/drives/no-such-drive/changes", 404, "Drive not found"},
      {"/api/drives/" + slug + "/changes/20990101T000000Z-0001", 404, "has no change record"},
      {"/api/drives/" + slug + "/changes/bogus", 404, "has no change record"},
      {entries + "?kind=moved", 422, "'added', 'removed' or 'changed'"},
      {"/api/drives/" + slug + "/changes?limit=0", 422, "from 1 to 1000"},
      {"/api/drives/no-such-drive/copies", 404, "Drive not found"},
      {"/api/drives/" + slug + "/copies?onlySingle=maybe", 422, ""},
      {"/api/copies/summary?project=Nope", 404, "No drive belongs to the project Nope"},
  };
  for (const Refusal& r : refusals) {
    Answer a = call("GET", r.target, admin());
    EXPECT_EQ(a.status, r.status) << r.target << " " << a.body;
    EXPECT_NE(a.body.find(r.detail), std::string::npos) << r.target << " " << a.body;
  }
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/changes").status, 401);
  EXPECT_EQ(call("GET", "/api/copies/summary").status, 401);

  // A deleted drive takes its history with it.
  bool had_history = false;
  // Looks at any depth for an entry named after the slug directly below a folder called changes.
  // Finding one before the deletion keeps the check after it from passing merely because the
  // history is stored elsewhere.
  for (const auto& e : fs::recursive_directory_iterator(state_.path))
    had_history |= e.path().filename() == slug && e.path().parent_path().filename() == "changes";
  EXPECT_TRUE(had_history);
  ASSERT_EQ(call("DELETE", "/api/drives/" + slug, admin()).status, 200);
  for (const auto& e : fs::recursive_directory_iterator(state_.path))
    EXPECT_FALSE(e.path().filename() == slug && e.path().parent_path().filename() == "changes") << e.path();
}

TEST_F(ChangesApiTest, CopiesAcrossThreeDrivesWithOneFileOnOneDriveOnly) {
  VolumeSandbox volumes;
  const std::string a = volumes.mount_volume("Shuttle A");
  const std::string b = volumes.mount_volume("Shuttle B");
  const std::string c = volumes.mount_volume("Backup C");
  write_test_file(a + "/A001/c1.mov", 3 * MiB);
  write_test_file(a + "/A001/c3.mov", 4 * MiB);
  write_test_file(a + "/Sound/x.wav", MiB);
  write_test_file(a + "/notes.txt", 10);  // below the size that counts
  write_test_file(b + "/copy/c1.mov", 3 * MiB);
  write_test_file(b + "/copy/c3.mov", 4 * MiB);
  write_test_file(c + "/c1.mov", 3 * MiB);
  write_test_file(c + "/c3.mov", 4 * MiB + 1);  // same name, other size: no copy
  const std::string sa = create("Feature", a), sb = create("Feature", b), sc = create("Feature", c);
  // A fourth drive, in another project: the summary below asks for Feature and must list three.
  create("Other", volumes.mount_volume("Elsewhere"));

  // The index may lag behind the answers to create(), so the summary is asked for until all files
  // that count are in: 3 on A, 2 on B and 2 on C.
  Json summary = get_until("/api/copies/summary?project=Feature",
                           [](const Json& j) {
                             int64_t files = 0;
                             for (const Json& d : j["drives"]) files += d["files"].get<int64_t>();
                             return j["drives"].size() == 3 && files == 7;
                           },
                           "the three drives indexed");
  std::map<std::string, Json> by_slug;
  for (const Json& d : summary["drives"]) by_slug[d["slug"]] = d;
  // The bytes are 3 + 4 + 1 MiB, without notes.txt. Only x.wav has no partner on another drive.
  EXPECT_EQ(by_slug[sa], (Json{{"slug", sa}, {"files", 3}, {"bytes", 8 * MiB}, {"singleCopyFiles", 1}, {"singleCopyBytes", MiB}}));
  EXPECT_EQ(by_slug[sb]["singleCopyFiles"], 0);
  // c1.mov has partners on A and B, but c3.mov is one byte longer than theirs and stands alone.
  EXPECT_EQ(by_slug[sc]["singleCopyFiles"], 1);
  EXPECT_EQ(by_slug[sc]["singleCopyBytes"], 4 * MiB + 1);

  Json single = get_json("/api/drives/" + sa + "/copies?onlySingle=true");
  // copyCount leaves out the file itself, so 0 means that it is on this drive only.
  EXPECT_EQ(single, (Json{{"files", Json::array({Json{{"path", "/Sound/x.wav"}, {"sizeBytes", MiB}, {"copyCount", 0},
                                                     {"copies", Json::array()}}})},
                          {"total", 1}}));
  Json all = get_json("/api/drives/" + sa + "/copies");
  EXPECT_EQ(all["total"], 3);
  for (const Json& f : all["files"]) {
    if (f["path"] != "/A001/c1.mov") continue;
    EXPECT_EQ(f["copyCount"], 2);
    std::set<std::string> where;
    for (const Json& k : f["copies"]) where.insert(k["slug"].get<std::string>() + ":" + k["path"].get<std::string>());
    // Copies are matched although their folders differ: /A001 on A, /copy on B and the root on C.
    EXPECT_EQ(where, (std::set<std::string>{sb + ":/copy/c1.mov", sc + ":/c1.mov"}));
  }
  EXPECT_EQ(get_json("/api/drives/" + sa + "/copies?limit=1&offset=2")["files"].size(), 1u);
}

// A kill after the new catalog went in place, before its record was made:
// the next start makes the record (the answer said it was pending), and it
// compares the right catalogs.
TEST_F(ChangesApiTest, KillBetweenCatalogWriteAndRecordIsRecoveredAtStart) {
  VolumeSandbox volumes;
  const std::string v = volumes.mount_volume("Big", 256ull << 20);
  // Enough entries that the scan answers before its record is made.
  for (int d = 0; d < 500; ++d)
    for (int f = 0; f < 420; ++f) write_test_file(v + "/D" + std::to_string(d) + "/f" + std::to_string(f), 0);
  const std::string slug = create("Feature", v);
  // The first record has to exist before the second scan; otherwise the kill could interrupt that
  // one too.
  records(slug, 1);
  fs::remove_all(v + "/D7");
  write_test_file(v + "/D8/new.mov", 3 * MiB);
  Json answer = scan(slug);
  // Shows that the kill comes early enough: with counts in the answer there would be no record
  // left to recover.
  EXPECT_EQ(answer["changes"], "pending");
  ::kill(agent_->pid(), SIGKILL);
  // The killed process must be gone before another one starts on the same data directory.
  agent_->wait(30);

  start_agent();
  Json rec = records(slug, 2)["changes"][0];
  EXPECT_EQ(rec["kind"], "scan");
  EXPECT_FALSE(rec.contains("missing")) << rec;
  // D7 itself and its 420 files, which were empty and so take no bytes away.
  EXPECT_EQ(rec["removed"], counts(420, 1, 0));
  EXPECT_EQ(rec["added"], counts(1, 0, 3 * MiB));
  EXPECT_EQ(rec["changed"], counts(0, 1, 0));  // D8; bytes count files only
  // No scan is requested after the restart, so the second record can only come from the work found
  // at start.
  EXPECT_NE(agent_->log().find("left by an earlier run"), std::string::npos) << agent_->log();
}

}  // namespace
}  // namespace lumora::testing
