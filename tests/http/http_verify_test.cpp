// The media hash lists of a drive over the local API: the completeness
// counts of a scan, the verification document beside the catalog, a
// verify that finds a flipped byte, and a verify cancelled mid-file that
// keeps nothing and holds scans off while it runs. Runs serve() over a real
// CatalogAgent, on 127.0.0.1:8787 of its own network namespace; the
// manifests are written here from the format's notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "agent/catalog/local_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/http/agent_backend.h"
#include "agent/http/app.h"
#include "agent/mhl/mhl_test_support.h"
#include "tests/http/http_support.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using coretest::AgentHarness;
using mhl::testing::generation_xml;
using mhl::testing::write_chain;
using mhl::testing::write_text;
using mhl::testing::xxh64_of;
using testing::Answer;
using testing::basic_auth;
using testing::call;

// Builds drives with hash manifests on disk, then drives scans, verifies, seals, backups and
// deletes through HTTP and compares the JSON answers with the files left behind. The fixture runs
// serve() on a second thread in the same process, so a test can also reach into the agent and hang
// a hook on its verifier. A verify is answered with 202 and goes on in the background, so tests
// poll for its end before they read results. This constant bounds those waits, which turns a hang
// into a failed check.
constexpr auto kBound = 60s;

// Tests pred about every 10 ms and tells whether it came true in time. An already true pred
// returns at once, and the deadline is looked at just after a failed test. It runs on the test's
// thread and, inside the on_chunk hooks, on the verifying side too.
template <class Pred>
bool wait_for(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Built at the first call and kept for the whole run, so the returned reference stays valid. The
// password has to match the one SetUp puts into the settings.
const testing::HeaderList& admin() {
  static const testing::HeaderList headers = {{"Authorization", basic_auth("admin", "pw")}};
  return headers;
}

// Content of `size` bytes that differs per name.
std::string content(const std::string& name, size_t size) {
  std::string s(size, '\0');
  // The name enters through its length and first character. For "Clips/a.mov" (11 characters, 'C'
  // = 67) byte i is (31 * i + 77 + 67) & 0xff, so byte 0 is 144 and byte 1 is 175. Being
  // repeatable, it lets a test compute a file's hash without reading the file.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + name.size() * 7 + name[0]) & 0xff);
  return s;
}

// A card folder with its files written and one generation listing
// `listed` (path -> listed size; the hash of the file as written, or of
// nothing for a file not written).
void write_card(const std::string& card, const std::map<std::string, size_t>& on_disk,
                const std::map<std::string, int64_t>& listed) {
  for (const auto& [path, size] : on_disk) write_text(card + "/" + path, content(path, size));
  std::vector<mhl::testing::ListedFile> files;
  for (const auto& [path, size] : listed) {
    auto it = on_disk.find(path);
    // The size comes from the listing but the hash from what was written, so a file of 300 bytes
    // listed with 301 differs in size while its hash is right. Files on disk that are not listed
    // stay out of the manifest.
    files.push_back({path, size, "xxh64", xxh64_of(it == on_disk.end() ? "" : content(path, it->second))});
  }
  // The card's folder name goes into the generation's name: A002R2EC gives
  // 0001_A002R2EC_2026-12-01_101500Z.mhl.
  const std::string name = std::filesystem::path(card).filename().string();
  const std::string generation = "0001_" + name + "_2026-12-01_101500Z.mhl";
  write_text(card + "/ascmhl/" + generation,
             generation_xml("2026-12-01T10:15:00+00:00", "OffloadTool", "2.1", "dit-cart", files));
  write_chain(card + "/ascmhl", {generation});
}

// Runs the service for the length of one test. serve() works on references to the settings, the
// hooks and the backend held here, so it has to return before these members are destroyed;
// TearDown sees to that.
class VerifyApi : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.settings.ADMIN_AUTH_MODE = "basic";
    h_.settings.ADMIN_PASSWORD = "pw";
    // Keeps the stop in TearDown from starting a scan of the test's drives.
    h_.settings.SCAN_ON_SHUTDOWN = false;
    agent_ = &h_.make_agent(/*cloud_enabled=*/true);
    backend_ = http::make_agent_backend(h_.settings, *agent_);
    hooks_ = agent_service_hooks(*agent_);
    served_ = std::async(std::launch::async, [this] { return serve(h_.settings, hooks_, kListenPort, backend_.get()); });
    // Requests fail until the service listens, so no test body starts before the first 200.
    ASSERT_TRUE(wait_for([] { return call("GET", "/healthz").status == 200; })) << "the service did not start";
  }
  void TearDown() override {
    stop_serving();
    // served_ is invalid when SetUp ended before starting the service, and waiting on it then
    // would be undefined.
    if (served_.valid()) served_.wait();
  }

  Json verification(const std::string& slug) {
    return call("GET", "/api/drives/" + slug + "/verification", admin()).json();
  }
  // Relies on "verifying" being true by the time the POST has answered 202; otherwise it could
  // return before the job began. It tells that the job ended, not that it succeeded, so callers
  // check the outcome.
  bool verify_over(const std::string& slug) {
    return wait_for([&] { return verification(slug)["verifying"] == false; });
  }

  AgentHarness h_;
  CatalogAgent* agent_ = nullptr;
  std::unique_ptr<http::ApiBackend> backend_;
  ServiceHooks hooks_;
  // Declared last and so destroyed first: a future from std::async blocks in its destructor until
  // serve() has returned, while the other members still exist.
  std::future<int> served_;
};

TEST_F(VerifyApi, ScanCountsCompletenessAndAVerifyFindsAFlippedByte) {
  const std::string drive = h_.make_drive_folder("Shoot");
  const std::string card = drive + "/Day1/A002R2EC";
  // One file per outcome: a.mov and b.mov match, c.mov is listed a byte too long, d.mov is listed
  // but not written, and e.mov is written but not listed.
  write_card(card, {{"Clips/a.mov", 70000}, {"Clips/b.mov", 1000}, {"Clips/c.mov", 300}, {"Clips/e.mov", 10}},
             {{"Clips/a.mov", 70000}, {"Clips/b.mov", 1000}, {"Clips/c.mov", 301}, {"Clips/d.mov", 5}});
  // A second card whose manifest is cut short (and its chain missing):
  // recorded, never a failed scan; its file is listed by no generation.
  write_text(drive + "/B001/clip.mov", "x");
  // The XML breaks off with its elements still open, so this manifest cannot be parsed.
  write_text(drive + "/B001/ascmhl/0001_B001_2026-12-02_101500Z.mhl", "<hashlist version=\"2.0\"><creatorinfo>");
  const std::string slug = agent_->add_drive("Shoot", drive)["slug"];

  Answer scanned = call("POST", "/api/drives/" + slug + "/scan", admin());
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  // Sums over both cards: the 4 listed files are all from A002R2EC, d.mov is missing, c.mov has
  // another size, and the 2 unlisted are e.mov and B001's clip.mov.
  EXPECT_EQ(scanned.json()["verification"],
            (Json{{"folders", 2}, {"listedFiles", 4}, {"missing", 1}, {"sizeMismatch", 1}, {"unlisted", 2},
                  {"manifestErrors", 1}}))
      << scanned.body;
  // The document lies beside the catalog and is never taken for one.
  const std::string catalogs = h_.settings.catalog_dir();
  EXPECT_TRUE(std::filesystem::exists(catalogs + "/" + slug + ".verification.json.gz"));
  // The document shares the folder and the .json.gz ending with the catalogs, so both the slug
  // list and the statistics must pass over it.
  EXPECT_EQ(stored_catalog_slugs(catalogs), std::vector<std::string>{slug});
  EXPECT_EQ(local_catalog_storage_stats(catalogs)["catalogCount"], 1);

  Json folders = verification(slug)["folders"];
  ASSERT_EQ(folders.size(), 2u) << folders.dump();
  EXPECT_EQ(folders[0]["path"], "B001");
  EXPECT_NE(folders[0]["manifestError"].get<std::string>().find("unreadable manifest: 0001_B001_"), std::string::npos)
      << folders[0];
  EXPECT_EQ(folders[0]["unlisted"], Json::array({"clip.mov"}));
  // Refers into the local folders value, which therefore has to stay unchanged while a002 is in
  // use. B001 comes before Day1/A002R2EC, hence index 1.
  const Json& a002 = folders[1];
  EXPECT_EQ(a002["path"], "Day1/A002R2EC");
  EXPECT_EQ(a002["lastSealedAt"], "2026-12-01T10:15:00+00:00");
  EXPECT_EQ(a002["tool"], "OffloadTool");
  EXPECT_EQ(a002["hashFormats"], Json::array({"xxh64"}));
  EXPECT_EQ(a002["listedFiles"], 4);
  EXPECT_EQ(a002["missing"], Json::array({"Clips/d.mov"}));
  EXPECT_EQ(a002["sizeMismatch"], Json::array({"Clips/c.mov"}));
  EXPECT_EQ(a002["unlisted"], Json::array({"Clips/e.mov"}));
  EXPECT_TRUE(a002["manifestError"].is_null());
  // No verify has run yet, so the member is absent altogether.
  EXPECT_FALSE(a002.contains("lastVerify"));
  EXPECT_EQ(a002["summary"], "A002R2EC: 4 files sealed 2026-12-01 by OffloadTool; 1 missing, 1 of another size");

  // One byte of a listed file flips, its size unchanged.
  {
    // Opened for reading and writing without truncation, so the other 69999 bytes stay as they
    // are.
    std::fstream f(card + "/Clips/a.mov", std::ios::in | std::ios::out | std::ios::binary);
    // Offset 69000 lies beyond the first 65536 bytes, so a verify that read just one 64 KiB chunk
    // would miss the change.
    f.seekp(69000);
    // XOR with a value other than zero is certain to change the byte: here (69000 * 31 + 144) &
    // 0xff = 8 becomes 0x52.
    f.put('\x5a' ^ content("Clips/a.mov", 70000)[69000]);
  }
  Answer started = call("POST", "/api/drives/" + slug + "/verify", admin(), Json{{"path", "Day1/A002R2EC"}}.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_TRUE(verify_over(slug));
  const Json last = verification(slug)["folders"][1]["lastVerify"];
  // The counts add up to the 4 listed files: b.mov verified, a.mov and c.mov failed, d.mov
  // missing. The unlisted e.mov enters none of them.
  EXPECT_EQ(last["verified"], 1) << last;
  EXPECT_EQ(last["failed"], 2);
  EXPECT_EQ(last["failedPaths"], Json::array({"Clips/a.mov", "Clips/c.mov"}));
  EXPECT_EQ(last["missing"], 1);
  EXPECT_EQ(last["missingPaths"], Json::array({"Clips/d.mov"}));
  EXPECT_FALSE(last["finishedAt"].get<std::string>().empty());
  EXPECT_FALSE(verification(slug)["folders"][0].contains("lastVerify"));  // only the folder asked for

  // A later scan keeps the verify; the bad card and an unknown folder refuse a verify.
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/scan", admin()).status, 200);
  // Compares the whole record, so the scan may neither drop nor alter any part of it.
  EXPECT_EQ(verification(slug)["folders"][1]["lastVerify"], last);
  Answer unknown = call("POST", "/api/drives/" + slug + "/verify", admin(), Json{{"path", "Nowhere"}}.dump());
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  // An unknown drive is 404, whereas an unknown folder of a known drive is 400.
  EXPECT_EQ(call("GET", "/api/drives/nope-000000/verification", admin()).status, 404);

  // A backup carries the document; deleting the drive removes it, the
  // import brings it back.
  const Json before = verification(slug)["folders"];
  Answer exported = call("GET", "/api/drives/" + slug + "/backup", admin());
  ASSERT_EQ(exported.status, 200);
  const Json backup = exported.json()["backup"];
  EXPECT_EQ(backup["verification"]["folders"].size(), 2u);
  ASSERT_EQ(call("DELETE", "/api/drives/" + slug, admin()).status, 200);
  EXPECT_FALSE(std::filesystem::exists(catalogs + "/" + slug + ".verification.json.gz"));
  Answer imported = call("POST", "/api/drives/import", admin(), Json{{"backup", backup}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(verification(slug)["folders"], before);
  // An older backup, without the member, imports as before.
  Json older = backup;
  older.erase("verification");
  // The first import has already brought the drive back, so this one has to ask for overwriting.
  Answer again = call("POST", "/api/drives/import", admin(), Json{{"backup", older}, {"overwriteExisting", true}}.dump());
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(VerifyApi, ACancelMidVerifyKeepsNothingAndScansWaitForIt) {
  const std::string drive = h_.make_drive_folder("Shoot");
  write_card(drive + "/A001", {{"one.mov", 200000}, {"two.mov", 200000}}, {{"one.mov", 200000}, {"two.mov", 200000}});
  const std::string slug = agent_->add_drive("Shoot", drive)["slug"];
  // No scan has been requested yet, so adding the drive is enough to leave a document. Its bytes
  // are kept to compare with after the cancel.
  const auto document_before = h_.read_state_file("catalogs/" + slug + ".verification.json.gz");
  ASSERT_FALSE(document_before.empty());

  // The job holds after its first chunk until it is cancelled.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  // The hook runs while the job reads and captures locals of this test by reference, so the job
  // has to be over before the test returns.
  agent_->verifier().on_chunk = [&](RunningScan& job) {
    {
      // The lock ends with this block, before the long wait; holding it on would keep the test's
      // thread from ever seeing held.
      std::lock_guard lock(mu);
      held = true;
    }
    cv.notify_all();
    wait_for([&] { return job.cancel_requested(); });
  };
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin()).status, 202);
  {
    std::unique_lock lock(mu);
    // The predicate covers a notify that came before this wait as well as a spurious wake-up.
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held; })) << "the verify never read a chunk";
  }
  // A running verify is listed among the scans. The job stands still in the hook, so the progress
  // figures below are exact.
  const Json scans = call("GET", "/api/scans", admin()).json()["scans"];
  ASSERT_EQ(scans.size(), 1u) << scans;
  EXPECT_EQ(scans[0]["slug"], slug);
  EXPECT_EQ(scans[0]["phase"], "verifyingHashes");
  EXPECT_EQ(scans[0]["kind"], "verify");
  EXPECT_EQ(scans[0]["bytesTotal"], 400000);
  // One chunk of 65536 bytes out of 2 x 200000; the first file is not finished, so filesDone is
  // still 0.
  EXPECT_EQ(scans[0]["bytesDone"], 64 * 1024);
  EXPECT_EQ(scans[0]["filesTotal"], 2);
  EXPECT_EQ(scans[0]["filesDone"], 0);
  EXPECT_EQ(verification(slug)["verifying"], true);

  // Neither a second verify nor a scan runs beside it.
  Answer again = call("POST", "/api/drives/" + slug + "/verify", admin());
  // The first job is sure to be running still, as the hook holds it until a cancel.
  EXPECT_EQ(again.status, 409) << again.body;
  Answer scan = call("POST", "/api/drives/" + slug + "/scan", admin());
  EXPECT_EQ(scan.status, 409) << scan.body;
  EXPECT_EQ(scan.detail(), "The hashes of " + slug + " are being verified; try again once that is done.");

  Answer cancelled = call("POST", "/api/drives/" + slug + "/verify/cancel", admin());
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  // The cancel releases the hook, but the job ends in its own time, so its end is polled for.
  ASSERT_TRUE(verify_over(slug));
  EXPECT_TRUE(call("GET", "/api/scans", admin()).json()["scans"].empty());
  // Equal bytes show that the cancelled job did not even rewrite the document with the same
  // content.
  EXPECT_EQ(h_.read_state_file("catalogs/" + slug + ".verification.json.gz"), document_before);
  EXPECT_FALSE(verification(slug)["folders"][0].contains("lastVerify"));
  // With no verify running there is nothing to cancel.
  EXPECT_EQ(call("POST", "/api/drives/" + slug + "/verify/cancel", admin()).status, 404);

  // Once it is over, the drive scans and verifies again.
  agent_->verifier().on_chunk = nullptr;
  EXPECT_EQ(call("POST", "/api/drives/" + slug + "/scan", admin()).status, 200);
  // Needs the hook cleared above: left in place, it would hold the job at its chunks for a cancel
  // that no longer comes.
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin()).status, 202);
  ASSERT_TRUE(verify_over(slug));
  EXPECT_EQ(verification(slug)["folders"][0]["lastVerify"]["verified"], 2);
}

TEST_F(VerifyApi, ADriveDeletedDuringItsVerifyGetsNoDocumentBack) {
  const std::string drive = h_.make_drive_folder("Shoot");
  write_card(drive + "/A001", {{"one.mov", 200000}}, {{"one.mov", 200000}});
  const std::string slug = agent_->add_drive("Shoot", drive)["slug"];
  const std::string document = h_.settings.catalog_dir() + "/" + slug + ".verification.json.gz";
  // Atomics, since the test's thread and the job both poll or set them without a lock.
  std::atomic<bool> held{false}, release{false};
  // Unlike the hook of the cancel test, this one ignores cancel requests and waits for release
  // alone, so the job surely outlives the delete.
  agent_->verifier().on_chunk = [&](RunningScan&) {
    held = true;
    wait_for([&] { return release.load(); });
  };
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin()).status, 202);
  ASSERT_TRUE(wait_for([&] { return held.load(); })) << "the verify never read a chunk";
  ASSERT_EQ(call("DELETE", "/api/drives/" + slug, admin()).status, 200);
  EXPECT_FALSE(std::filesystem::exists(document));
  release = true;
  // Counts running jobs instead of asking for the verification, because the drive is no longer
  // there to be asked about.
  ASSERT_TRUE(wait_for([&] { return agent_->running_scan_count() == 0; }));
  // The second look is the one that matters: a job that stored its result at the end would have
  // created the file again.
  EXPECT_FALSE(std::filesystem::exists(document));
}

// A tmpfs mounted over a folder for as long as it lives.
class Tmpfs {
 public:
  // A failed mount, for instance for lack of privilege, does not throw but shows in mounted(). The
  // path is put between single quotes for the shell, so it must not contain one.
  explicit Tmpfs(std::string path) : path_(std::move(path)) {
    mounted_ = std::system(("mount -t tmpfs -o size=16m tmpfs '" + path_ + "'").c_str()) == 0;
  }
  ~Tmpfs() {
    // Unmounts just what this object mounted, never something else that lies at the path.
    if (mounted_) std::system(("umount '" + path_ + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  // Changes the existing mount in place, so the files written before stay readable.
  bool remount_read_only() { return std::system(("mount -o remount,ro '" + path_ + "'").c_str()) == 0; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Gives an empty list for a folder that does not exist. The names are sorted because
// directory_iterator promises no order, and two listings are compared as a whole.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (std::filesystem::is_directory(folder))
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(VerifyApi, SealsKeptByTheAgentOrWrittenToAWritableVolumeOnly) {
  const std::string drive = h_.make_drive_folder("Cards");
  // Mounted before any file is written, because a mount hides what the folder held until then.
  Tmpfs volume(drive);
  ASSERT_TRUE(volume.mounted()) << "cannot mount a tmpfs here";
  const std::string card = drive + "/A003";
  write_text(card + "/clip1.mov", content("clip1", 100000));
  write_text(card + "/sub/clip2.mov", content("clip2", 5000));
  const std::string slug = agent_->add_drive("Cards", drive)["slug"];
  Answer scanned = call("POST", "/api/drives/" + slug + "/scan", admin());
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_FALSE(scanned.json().contains("verification"));  // never sealed
  // Without a seal there are no hashes to check against, so a plain verify is refused.
  EXPECT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin()).status, 400);

  // Sealed without writing: the hashes stay with the agent.
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin(), Json{{"seal", true}, {"path", "A003"}}.dump()).status,
            202);
  ASSERT_TRUE(verify_over(slug));
  Json folder = verification(slug)["folders"][0];
  EXPECT_EQ(folder["path"], "A003") << folder;
  EXPECT_EQ(folder["sealedBy"], "agent");
  EXPECT_EQ(folder["tool"], "Lumora Agent");
  EXPECT_EQ(folder["listedFiles"], 2);
  EXPECT_EQ(folder["hashFormats"], Json::array({"xxh64"}));
  EXPECT_EQ(folder["missing"], Json::array());
  // The card counts as sealed although nothing was added to it: the hashes are in the agent's
  // document.
  EXPECT_FALSE(std::filesystem::exists(card + "/ascmhl"));
  // It is verified and rescanned like a drive's own.
  write_text(card + "/new.mov", "n");
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/scan", admin()).status, 200);
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin()).status, 202);
  ASSERT_TRUE(verify_over(slug));
  folder = verification(slug)["folders"][0];
  EXPECT_EQ(folder["sealedBy"], "agent");
  // new.mov came after the seal, so it is reported as unlisted and the verify still covers the 2
  // sealed files.
  EXPECT_EQ(folder["unlisted"], Json::array({"new.mov"}));
  EXPECT_EQ(folder["lastVerify"]["verified"], 2) << folder;

  // Written to the drive: a generation and chain that read back.
  Answer written = call("POST", "/api/drives/" + slug + "/verify", admin(),
                        Json{{"seal", true}, {"path", "A003"}, {"writeToDrive", true}, {"hashFormats", {"xxh64", "md5"}}}.dump());
  ASSERT_EQ(written.status, 202) << written.body;
  ASSERT_TRUE(verify_over(slug));
  // The 202 says no more than that the job began; what went wrong later would have to show here.
  EXPECT_FALSE(verification(slug).contains("lastError")) << verification(slug);
  // Reads the card's files directly, so the written generation is checked without the agent's own
  // account of it.
  const mhl::History history = mhl::read_history(card, "A003");
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(history.problems.empty()) << history.problems.front();
  ASSERT_EQ(history.generations.size(), 1u);
  EXPECT_EQ(history.generations[0].tool, "Lumora Agent");
  EXPECT_EQ(history.generations[0].process, "in-place");
  EXPECT_EQ(history.hash_formats, (mhl::HashFormats{mhl::HashFormat::Md5, mhl::HashFormat::Xxh64}));
  // clip1.mov, sub/clip2.mov and new.mov: sealing again took in the file that was unlisted before.
  ASSERT_EQ(history.files.size(), 3u);
  EXPECT_EQ(std::string(history.files.at("sub/clip2.mov").hashes.get(mhl::HashFormat::Xxh64)),
            xxh64_of(content("clip2", 5000)));
  folder = verification(slug)["folders"][0];
  // With a generation on the card itself, the folder no longer counts as sealed by the agent.
  EXPECT_FALSE(folder.contains("sealedBy")) << folder;
  EXPECT_EQ(folder["listedFiles"], 3);

  // A verify asked to write adds a generation that records the files verified.
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin(), Json{{"path", "A003"}, {"writeToDrive", true}}.dump()).status,
            202);
  ASSERT_TRUE(verify_over(slug));
  const mhl::History second = mhl::read_history(card, "A003");
  ASSERT_EQ(second.generations.size(), 2u);
  EXPECT_TRUE(second.problems.empty());
  EXPECT_EQ(verification(slug)["folders"][0]["lastVerify"]["verified"], 3);
  // Writing needs a folder to be named; without a path the request is refused.
  EXPECT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin(), Json{{"writeToDrive", true}}.dump()).status, 400);

  // A read-only volume refuses, and nothing is written.
  ASSERT_TRUE(volume.remount_read_only());
  // Listed after the remount and just before the request, so a difference could come only from the
  // refused seal.
  const std::vector<std::string> before = names_in(card + "/ascmhl");
  Answer refused = call("POST", "/api/drives/" + slug + "/verify", admin(),
                        Json{{"seal", true}, {"path", "A003"}, {"writeToDrive", true}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(refused.detail().starts_with("The volume of this drive is read-only; nothing was written.")) << refused.body;
  EXPECT_EQ(names_in(card + "/ascmhl"), before);
  // A path that leads out of the drive is refused even though this request asks for no writing.
  EXPECT_EQ(call("POST", "/api/drives/" + slug + "/verify", admin(), Json{{"seal", true}, {"path", "../x"}}.dump()).status,
            400);
}

}  // namespace
}  // namespace lumora
