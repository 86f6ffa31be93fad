// What the real agent keeps when it is killed at random moments under load,
// and when its state folder is full: creates, renames, scans and deletes run
// through the HTTP API against the reference broker, on real tmpfs volumes.
//
// LUMORA_KILL_ROUNDS sets the number of kill-and-restart rounds (default 6,
// under a minute); LUMORA_KILL_SEED replays a run.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/base/fs.h"
#include "tests/agent/agent_process.h"
#include "tests/http/broker_process.h"
#include "tests/http/http_support.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

// Both the agent's environment and admin() read this constant, so the login in each request
// matches what the agent was started with.
const std::string kPassword = "durable-pw";
// The pairing key is minted for this owner, and broker_->drives(kOwner) later reads the broker's
// records under the same name. With two different names the cloud checks would look at the wrong
// owner's list.
const std::string kOwner = "owner-durable";

HeaderList admin() { return {{"Authorization", basic_auth("admin", kPassword)}}; }

// An unset or empty variable gives the fallback. Text that does not start with a number becomes 0
// through atol, and 0 rounds would skip the kill loop and fail the closing checks on the answer
// counts.
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// The state folder belongs to the fixture and the agent to the test body, so one test can run
// several agent processes in turn over the same files. The agent is therefore gone before the
// broker and the folders are torn down.
class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns before the broker and volumes exist, and gtest then does not run the
    // test body, so the tests may use both pointers without checking them.
    if (std::string why = VolumeSandbox::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    broker_ = std::make_unique<BrokerProcess>(pki_);
    volumes_ = std::make_unique<VolumeSandbox>();
    state_ = state_root_.file("state");
    fs::create_directories(state_);
  }

  // Each call starts a new process over the same state_. A failed start is reported with EXPECT
  // because ASSERT needs a function returning void, so the caller still gets an agent object back.
  std::unique_ptr<AgentProcess> start_agent() {
    auto agent = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_},
        {"CATALOG_ADMIN_PASSWORD", kPassword},
        {"CATALOG_AGENT_ID", "durable-mac"},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    EXPECT_TRUE(agent->start()) << agent->log();
    return agent;
  }

  // Runs once per test: the restarts do not pair again and depend on what the state folder kept.
  // The ASSERT leaves only this function, which is why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void pair() {
    Json body = {{"pairingKey", broker_->mint(kOwner)}, {"brokerBaseUrl", broker_->url()}};
    Answer paired = call("POST", "/api/agent/pair", admin(), body.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
  }

  // drives.json as stored: slug -> project name.
  std::map<std::string, std::string> stored_drives() const {
    std::map<std::string, std::string> out;
    auto text = read_file(state_ + "/drives.json");
    // A missing file reads as no drives at all, so check() then reports every drive it expects as
    // lost. A half-written file makes Json::parse throw, which also fails the test.
    if (!text) return out;
    for (const Json& r : Json::parse(*text)) out[r.value("slug", "")] = r.value("projectName", "");
    return out;
  }

  // Catalog files without a record, and temporary files of writers other
  // than `live_pid`.
  std::pair<int, int> leftovers(pid_t live_pid) const {
    // The records come from disk and not from the API, so files and records are compared as they
    // are stored at this moment.
    const auto registered = stored_drives();
    int orphans = 0, temporaries = 0;
    for (const std::string& dir : {state_, state_ + "/catalogs"}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (auto writer = temporary_file_writer(name)) {
          // The running agent may be in the middle of a write, so its own temporary files are not
          // leftovers. Only those of other writers, such as the killed process, count.
          if (*writer != live_pid) ++temporaries;
          continue;
        }
        // Temporary files are looked for in both folders, catalogs only in the catalogs folder.
        // Other files in the state folder itself are passed over here.
        if (dir == state_ || !name.ends_with(".json.gz")) continue;
        // The 8 is the length of ".json.gz": "show-1.json.gz" has 14 characters, and its first 6
        // give the slug "show-1" to look up among the records.
        if (!registered.count(name.substr(0, name.size() - 8))) ++orphans;
      }
    }
    return {orphans, temporaries};
  }

  TempDir pki_;
  TempDir state_root_;
  std::string state_;
  std::unique_ptr<BrokerProcess> broker_;
  std::unique_ptr<VolumeSandbox> volumes_;
};

// One client's drives and what the API confirmed about them.
struct Tracked {
  std::string slug;
  std::string name;                          // last name the API confirmed
  std::optional<std::string> unanswered;     // a rename cut off by the kill
  // Deleted drives stay in the list, so each later round checks again that they have not come
  // back.
  bool deleted = false;                      // delete confirmed
  bool delete_unanswered = false;            // delete cut off by the kill
};

// These are sums of observations over all rounds, not counts of distinct drives. check() runs
// twice a round, so one lost drive adds 2 to lost in that round and more in later ones. Five live
// drives over six rounds give 30 for confirmed.
struct Tally {
  int lost = 0, resurrected = 0, cloud_resurrected = 0, renames_undone = 0, orphans = 0,
      temporaries = 0, confirmed = 0;
};

TEST_F(Durability, KillAtRandomMomentsLosesAndResurrectsNothing) {
  const long rounds = env_number("LUMORA_KILL_ROUNDS", 6);
  // The seed fixes the random draws of the threads and the kill delay, but not how the threads
  // interleave, so a replay can still get different answers.
  const unsigned seed = static_cast<unsigned>(
      env_number("LUMORA_KILL_SEED", std::chrono::steady_clock::now().time_since_epoch().count()));
  std::printf("kill test seed %u (LUMORA_KILL_SEED replays it)\n", seed);
  // Flushed at once so that the seed is visible even if the run hangs or is aborted later.
  std::fflush(stdout);
  std::vector<std::string> volume_paths;
  for (const char* name : {"Cam A", "Cam B", "Cam C"}) {
    // 16u << 20 is 16777216. clip.bin and the four take files that the scanner thread rewrites
    // come to at most 404096 bytes, so a volume does not fill up during the run.
    volume_paths.push_back(volumes_->mount_volume(name, 16u << 20));
    make_test_dirs(volume_paths.back() + "/dailies");
    write_test_file(volume_paths.back() + "/dailies/clip.bin", 4096);
  }
  auto agent = start_agent();
  ASSERT_NO_FATAL_FAILURE(pair());

  constexpr int kClients = 2;
  // Client c touches only owned[c], and the main thread reads the lists after joining the clients,
  // so they need no lock. The outer vector keeps its size, which keeps each thread's reference
  // valid.
  std::vector<std::vector<Tracked>> owned(kClients);
  // Guards known, which the clients append to while the scanner thread picks from it.
  std::mutex known_mu;
  std::vector<std::string> known;  // every slug ever created, for the scanner
  Tally tally;
  int counter = 0;
  // Printed but not asserted. A record that stays in the cloud is added again in each round.
  int cloud_orphans = 0;  // cloud records of drives the agent no longer has

  // Answers the API gave, by operation: confirmed (200) and otherwise.
  std::map<std::string, std::atomic<int>> answers;
  for (const char* op : {"create", "rename", "delete", "scan", "create refused", "rename refused",
                         "delete refused", "scan refused"}) {
    // All keys are inserted before any thread starts. Afterwards count() only finds existing
    // entries and bumps their atomics; inserting from several threads would corrupt the map.
    answers[op] = 0;
  }
  // Status 0 means that no answer came, so it counts neither as confirmed nor as refused.
  auto count = [&](const std::string& op, int status) {
    if (status == 200) ++answers[op];
    else if (status != 0) ++answers[op + " refused"];
  };

  for (long round = 0; round < rounds; ++round) {
    std::atomic<bool> killed{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      // c and round are captured by value because the loops change them while the threads run.
      // What is captured by reference outlives the threads, which are joined before the round
      // ends.
      threads.emplace_back([&, c, round] {
        // The factor 31 gives each thread its own stream in each round: in round 2, client 1 uses
        // seed + 63 and the scanner thread seed + 79.
        std::mt19937 rng(seed + static_cast<unsigned>(round * 31 + c));
        auto& mine = owned[c];
        while (!killed.load()) {
          // Rebuilt on every turn because the push_back to mine below can move the elements and
          // leave older pointers dangling.
          std::vector<Tracked*> live;
          for (Tracked& t : mine) {
            if (!t.deleted && !t.delete_unanswered) live.push_back(&t);
          }
          // With fewer than two live drives the client always creates, so the other branches never
          // take a remainder by zero. Otherwise 0 creates, 1 and 2 rename, 3 deletes and 4 scans,
          // which makes renames twice as likely as each of the others.
          const int op = live.size() < 2 ? 0 : static_cast<int>(rng() % 5);
          if (op == 0) {
            const std::string name = "Show " + std::to_string(c) + "-" + std::to_string(rng() % 100000);
            Json body = {{"projectName", name}, {"volumePath", volume_paths[rng() % volume_paths.size()]}};
            Answer a = call("POST", "/api/drives", admin(), body.dump());
            count("create", a.status);
            answered += a.status != 0;
            // Without a slug there is nothing to track. The thread tries again and leaves through
            // the loop condition once killed is set.
            if (a.status != 200) continue;  // unanswered creates may or may not exist
            Tracked t;
            t.slug = a.json()["drive"]["slug"].get<std::string>();
            t.name = name;
            mine.push_back(t);
            std::lock_guard<std::mutex> g(known_mu);
            known.push_back(t.slug);
          } else if (op <= 2) {
            Tracked& t = *live[rng() % live.size()];
            const std::string name = "Renamed " + std::to_string(rng() % 100000);
            Answer a = call("PATCH", "/api/drives/" + t.slug, admin(), Json{{"projectName", name}}.dump());
            count("rename", a.status);
            answered += a.status != 0;
            // Any other answered status is a refusal: the drive keeps its last confirmed name, and
            // check() will insist on it.
            if (a.status == 200) {
              t.name = name;
            } else if (a.status == 0) {
              // The agent may have stored this name before it died, so check() accepts either one.
              // Returning keeps it to one name in doubt per drive; a second cut-off rename would
              // overwrite the first.
              t.unanswered = name;
              return;  // the agent is gone
            }
          } else if (op == 3) {
            Tracked& t = *live[rng() % live.size()];
            Answer a = call("DELETE", "/api/drives/" + t.slug, admin());
            count("delete", a.status);
            answered += a.status != 0;
            if (a.status == 200) {
              t.deleted = true;
            } else if (a.status == 0) {
              // The drive may or may not be gone, so check() passes over it until the listing
              // after the restart decides.
              t.delete_unanswered = true;
              return;
            }
          } else {
            count("scan", call("POST", "/api/drives/" + live[rng() % live.size()]->slug + "/scan", admin()).status);
          }
        }
      });
    }
    // A scanner that changes volume content and scans any drive, the
    // clients' drives included, while they are renamed or deleted.
    threads.emplace_back([&, round] {
      std::mt19937 rng(seed + static_cast<unsigned>(round * 31 + 17));
      while (!killed.load()) {
        write_test_file(volume_paths[rng() % volume_paths.size()] + "/dailies/take" +
                            std::to_string(rng() % 4) + ".bin",
                        1 + rng() % 100000);
        // The slug is copied out under the lock and the request sent after releasing it, so
        // clients do not wait for a whole scan. Slugs are never removed from known, so scans also
        // hit deleted drives, which could bring them back.
        std::string slug;
        {
          std::lock_guard<std::mutex> g(known_mu);
          if (!known.empty()) slug = known[rng() % known.size()];
        }
        if (!slug.empty()) call("POST", "/api/drives/" + slug + "/scan?forcePublish=" + (rng() % 2 ? "true" : "false"), admin());
      }
    });

    // The kill comes at a random moment once the agent has answered this
    // round (a loaded machine may take seconds for the first answer).
    const auto first_answer_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // After 60 seconds without an answer the kill goes ahead anyway, so a stuck agent cannot hang
    // the test here.
    while (answered.load() == 0 && std::chrono::steady_clock::now() < first_answer_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::mt19937 rng(seed + static_cast<unsigned>(round));
    // Waits between 0 and 1499 ms, drawn from the seed and the round number.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    ::kill(agent->pid(), SIGKILL);
    // Set after the signal, so that requests are still under way when the process dies. Setting it
    // earlier would let the clients finish and the kill hit an idle agent.
    killed = true;
    // SIGKILL is 9, so 137 is expected. Any other value means that the agent had already ended by
    // itself before the kill.
    EXPECT_EQ(agent->wait(30), 128 + SIGKILL);
    // The joins must come before check(), which reads owned without a lock.
    for (auto& t : threads) t.join();

    // The files the killed process left, then what a new start makes of them.
    auto check = [&](const std::map<std::string, std::string>& drives, const Json& cloud, const char* when) {
      std::set<std::string> in_cloud;
      for (const Json& r : cloud) in_cloud.insert(r.value("slug", ""));
      for (auto& mine : owned) {
        for (Tracked& t : mine) {
          auto it = drives.find(t.slug);
          if (t.deleted) {
            if (it != drives.end()) {
              ++tally.resurrected;
              ADD_FAILURE() << "round " << round << " " << when << ": deleted drive " << t.slug << " is back";
            }
            if (in_cloud.count(t.slug)) {
              ++tally.cloud_resurrected;
              ADD_FAILURE() << "round " << round << " " << when << ": deleted drive " << t.slug
                            << " is back in the cloud";
            }
            continue;
          }
          if (t.delete_unanswered) continue;
          if (it == drives.end()) {
            ++tally.lost;
            ADD_FAILURE() << "round " << round << " " << when << ": drive " << t.slug << " is lost";
            continue;
          }
          // With confirmed name A and unanswered name B, a stored A or B passes and C is a rename
          // undone. With no rename in doubt, value_or makes both comparisons the same.
          if (it->second != t.name && it->second != t.unanswered.value_or(t.name)) {
            ++tally.renames_undone;
            ADD_FAILURE() << "round " << round << " " << when << ": " << t.slug << " is named \""
                          << it->second << "\", confirmed \"" << t.name << "\"";
          }
        }
      }
    };
    // Read before the new agent starts, so this judges what the killed process had stored and not
    // what a start repairs. The empty array leaves the cloud out of this first pass.
    check(stored_drives(), Json::array(), "after the kill");

    agent = start_agent();
    // The start itself has to clear up: the folders are examined as soon as start_agent() returns,
    // before any request is sent.
    const auto [orphans, temporaries] = leftovers(agent->pid());
    tally.orphans += orphans;
    tally.temporaries += temporaries;
    EXPECT_EQ(orphans, 0) << "round " << round;
    EXPECT_EQ(temporaries, 0) << "round " << round;

    // A listing takes metadata from the cloud; nothing confirmed may turn
    // back, and a drive in doubt is settled by what the agent now says.
    Answer listed = call("GET", "/api/drives", admin());
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::map<std::string, std::string> listed_drives;
    const Json listed_body = listed.json();
    for (const Json& r : listed_body["drives"]) listed_drives[r["slug"]] = r["projectName"];
    const Json cloud = broker_->drives(kOwner);
    check(listed_drives, cloud, "after restart and a listing");
    // A record without a drive is not a failure here, since a create cut off by the kill was never
    // confirmed to anyone.
    for (const Json& r : cloud) cloud_orphans += listed_drives.count(r.value("slug", "")) ? 0 : 1;
    for (auto& mine : owned) {
      for (Tracked& t : mine) {
        // If the listing lacks the drive, the delete counts as confirmed and the drive must stay
        // away from now on. If the drive is listed, it is live again and later rounds must keep
        // it.
        if (t.delete_unanswered) t.deleted = !listed_drives.count(t.slug);
        t.delete_unanswered = false;
        // Whichever name the agent now reports becomes the confirmed one, so a later round may not
        // fall back to the other.
        if (t.unanswered && listed_drives.count(t.slug)) t.name = listed_drives[t.slug];
        t.unanswered.reset();
        if (!t.deleted) ++tally.confirmed;
      }
    }
    ++counter;
    std::printf("kill test after round %d: lost=%d resurrected=%d cloudResurrected=%d renamesUndone=%d "
                "orphanCatalogs=%d temporaryFiles=%d cloudRecordsWithoutDrive=%d\n",
                counter, tally.lost, tally.resurrected, tally.cloud_resurrected, tally.renames_undone,
                tally.orphans, tally.temporaries, cloud_orphans);
    std::fflush(stdout);
  }
  std::printf(
      "kill test figures: rounds=%d confirmedDriveChecks=%d lost=%d resurrected=%d cloudResurrected=%d "
      "renamesUndone=%d orphanCatalogs=%d temporaryFiles=%d cloudRecordsWithoutDrive=%d\n",
      counter, tally.confirmed, tally.lost, tally.resurrected, tally.cloud_resurrected,
      tally.renames_undone, tally.orphans, tally.temporaries, cloud_orphans);
  std::printf("kill test answers:");
  for (const auto& [op, n] : answers) std::printf(" %s=%d", op.c_str(), n.load());
  std::printf("\n");
  // A run in which nothing was confirmed would show no losses either, so it has to fail here.
  EXPECT_GT(answers["create"].load(), 0);
  EXPECT_GT(answers["rename"].load() + answers["delete"].load(), 0);
  RecordProperty("rounds", counter);
  RecordProperty("lost", tally.lost);
  RecordProperty("resurrected", tally.resurrected + tally.cloud_resurrected);
  RecordProperty("orphans", tally.orphans + tally.temporaries);
}

// With the state folder full, changes are refused with the cause named and
// leave nothing behind; the agent still starts and serves what it has.
TEST_F(Durability, FullStateFolder) {
  ASSERT_EQ(shell("mount -t tmpfs -o size=1m tmpfs '" + state_ + "'"), 0);
  const std::string volume = volumes_->mount_volume("Full", 8u << 20);
  write_test_file(volume + "/a.bin", 1000);
  auto agent = start_agent();
  ASSERT_NO_FATAL_FAILURE(pair());
  Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", "Kept"}, {"volumePath", volume}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string slug = created.json()["drive"]["slug"];
  const Json before = created.json()["drive"];

  // A volume of its own for the refused create (one volume is registered once).
  const std::string other = volumes_->mount_volume("Other", 1u << 20);
  // Fill the folder to the last byte.
  shell("dd if=/dev/zero of='" + state_ + "/filler' bs=4k");
  write_test_file(volume + "/b.bin", 2000, false);
  struct Case {
    std::string method, target;
    Json body;
  } cases[] = {
      {"POST", "/api/drives", {{"projectName", "Refused"}, {"volumePath", other}}},
      {"PATCH", "/api/drives/" + slug, {{"projectName", "Refused name"}}},
      {"POST", "/api/drives/" + slug + "/scan", nullptr},
      {"DELETE", "/api/drives/" + slug, nullptr},
  };
  for (const Case& c : cases) {
    Answer a = call(c.method, c.target, admin(), c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(a.status, 500) << c.method << " " << c.target << ": " << a.body;
    EXPECT_NE(a.detail().find("No space left on device"), std::string::npos) << a.body;
    EXPECT_NE(a.detail().find(state_), std::string::npos) << a.body;
  }
  EXPECT_NE(agent->log().find("No space left on device"), std::string::npos);
  auto only_kept = [&] {
    Answer listed = call("GET", "/api/drives", admin());
    const Json body = listed.json();
    ASSERT_EQ(body["drives"].size(), 1u) << listed.body;
    const Json& d = body["drives"][0];
    EXPECT_EQ(d["projectName"], "Kept");
    EXPECT_EQ(d["lastCatalogContentHash"], before["lastCatalogContentHash"]);
    Json cloud = broker_->drives(kOwner);
    ASSERT_EQ(cloud.size(), 1u) << cloud.dump();
    EXPECT_EQ(cloud[0]["slug"], slug);
  };
  only_kept();

  // A start on the full folder serves what is there.
  EXPECT_EQ(agent->stop(SIGTERM), 0);
  agent = start_agent();
  only_kept();

  // Room again: the content change that could not be stored is found.
  fs::remove(state_ + "/filler");
  Answer scanned = call("POST", "/api/drives/" + slug + "/scan", admin());
  EXPECT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_EQ(scanned.json()["changed"], true);
  agent.reset();
  shell("umount '" + state_ + "'");
}

}  // namespace
}  // namespace lumora::testing
