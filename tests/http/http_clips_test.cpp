// The clips of a drive over the local API of the real agent process: a
// tmpfs volume of real media made with ffmpeg, scanned; the media facts in
// the folder listing, the clip list and summary, the clip search with its
// filters and the timecode lookup, and a rescan that probes only the changed
// clip.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/base/json.h"
#include "tests/agent/agent_process.h"
#include "tests/http/broker_process.h"
#include "tests/http/http_support.h"
#include "tests/media/clip_test_media.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

const std::string kPassword = "clips-pw";

HeaderList admin() { return {{"Authorization", basic_auth("admin", kPassword)}}; }

// Listings are read from the catalog index, which follows each stored
// catalog on a thread of its own: a drive still being indexed is asked
// again, for 60 s at most.
Json get_json(const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Answer a = call("GET", target, admin());
  // Only a 503 with this text is asked again. Another error leaves the loop at once and fails
  // below, without 60 s of waiting.
  while (a.status == 503 && a.body.find("still being indexed") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a = call("GET", target, admin());
  }
  EXPECT_EQ(a.status, 200) << target << " " << a.body;
  return a.status == 200 ? a.json() : Json::object();
}

// Looks at direct children only. A tree without `children`, such as the empty object of a failed
// get_json, ends in a recorded failure that prints the tree.
Json child_named(const Json& tree, const std::string& name) {
  for (const Json& c : tree.value("children", Json::array()))
    if (c["name"] == name) return c;
  ADD_FAILURE() << "no child " << name << " in " << tree.dump();
  return Json::object();
}

// The log lines of the agent that start with `prefix`.
std::vector<std::string> log_lines(const std::string& log, const std::string& text) {
  // Each entry runs from the match to the end of its line, without whatever stands before the
  // match. The search goes on from the newline, so a line with two matches gives one entry.
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = log.find(text, at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    // On a last line without a newline `end` is npos: substr then stops at the end of the log, and
    // the next find, starting from npos, ends the loop.
    lines.push_back(log.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Starts an agent with its own data directory for the test. Pairing is left to the test body,
// which does it before it creates a drive.
class ClipsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VolumeSandbox::unavailable_reason().empty()) GTEST_SKIP() << VolumeSandbox::unavailable_reason();
    // Checked before the agent is started: the skip returns from SetUp and leaves agent_ null.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path},
        {"CATALOG_ADMIN_PASSWORD", kPassword},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    ASSERT_TRUE(agent_->start()) << agent_->log();
  }

  // Declared before agent_, so the directory outlives the process that writes to it.
  TempDir state_;
  std::unique_ptr<AgentProcess> agent_;
};

// The parts build on each other: listing and search need the first scan, the log check needs
// exactly two rescans, and the backup is taken after proxy.mp4 has been replaced. Moving a step
// changes what the later ones see.
TEST_F(ClipsApiTest, ClipsOfAScannedDriveInListingSummaryAndSearch) {
  TempDir pki;
  BrokerProcess broker(pki);
  VolumeSandbox volumes;
  const std::string volume = volumes.mount_volume("Cards");
  make_test_dirs(volume + "/A003");
  make_test_dirs(volume + "/B012");
  make_test_dirs(volume + "/Sound");
  copy_test_file(prores_hq_uhd_mov(), volume + "/A003/A003C012_220815_R1AB.mov");
  // This file and the next two cannot be read as media, yet they count as clips: they are 3 of the
  // 7 below.
  copy_test_file(truncated_mov(), volume + "/A003/broken.mov");
  write_test_file(volume + "/A003/empty.mov", 0);
  // The temporary stream is closed at the end of the statement, so the text is on the volume
  // before the scan.
  std::ofstream(volume + "/A003/notes.mov") << "not a movie at all, only some words\n";
  copy_test_file(dnxhr_hqx_mxf(), volume + "/B012/B012C001_220815_R2CD.mxf");
  copy_test_file(h264_high_mp4(), volume + "/proxy.mp4");
  copy_test_file(bext_wav(), volume + "/Sound/T001.wav");
  Json pair = {{"pairingKey", broker.mint("owner-1")}, {"brokerBaseUrl", broker.url()}};
  ASSERT_EQ(call("POST", "/api/agent/pair", admin(), pair.dump()).status, 200) << agent_->log();
  Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", "Feature"}, {"volumePath", volume}}.dump());
  ASSERT_EQ(created.status, 200) << created.body << agent_->log();
  const std::string slug = created.json()["drive"]["slug"];
  const std::string clips_file = state_.file("catalogs/" + slug + ".clips.json.gz");
  // Checked without waiting, so the clips document must be stored by the time the creation is
  // answered. Fatal, because the stat below needs the file.
  ASSERT_TRUE(std::filesystem::exists(clips_file)) << agent_->log();
  struct stat st {};
  ASSERT_EQ(::stat(clips_file.c_str(), &st), 0);
  // The mask drops the file type bits. With 0644 the owner may write and everyone else may only
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The folder listing carries each clip's facts; other files carry none.
  Json a003 = get_json("/api/drives/" + slug + "/tree?path=/A003");
  // A copy, not a reference: child_named returns a temporary, and a reference to its `media` would
  // dangle after this statement.
  const Json prores = child_named(a003, "A003C012_220815_R1AB.mov")["media"];
  EXPECT_EQ(prores["kind"], "video");
  EXPECT_EQ(prores["videoCodec"], "Apple ProRes 422 HQ");
  EXPECT_EQ(prores["width"], 3840);
  EXPECT_EQ(prores["height"], 2160);
  // The same rate in two forms: 24000/1001 is 23.97602..., rounded to three places here and kept
  // as a fraction in the next check.
  EXPECT_EQ(prores["frameRate"], "23.976");
  EXPECT_EQ(prores["frameRateExact"], "24000/1001");
  EXPECT_EQ(prores["startTimecode"], "01:02:03:04");
  // Reel, camera and clip number agree with the start of the file name, A003C012.
  EXPECT_EQ(prores["reel"], "A003");
  EXPECT_EQ(prores["camera"], "A");
  EXPECT_EQ(prores["clipNumber"], "C012");
  // Two frames from 01:02:03:04 are :04 and :05, which the timecode searches below rely on.
  EXPECT_EQ(prores["durationFrames"], 2);
  for (const char* bad : {"broken.mov", "empty.mov", "notes.mov"}) {
    const Json media = child_named(a003, bad)["media"];
    // A missing probeError is read as an empty text, so a clip without the error fails this check
    // and is named in the message.
    EXPECT_NE(media.value("probeError", "").find("probe failed"), std::string::npos) << bad << " " << media.dump();
    EXPECT_FALSE(media.contains("videoCodec")) << bad;
  }
  // A folder carries no media facts, even when it holds clips.
  EXPECT_FALSE(child_named(get_json("/api/drives/" + slug + "/tree"), "A003").contains("media"));
  const Json wav = child_named(get_json("/api/drives/" + slug + "/tree?path=/Sound"), "T001.wav")["media"];
  EXPECT_EQ(wav["kind"], "audio");
  EXPECT_EQ(wav["audioSampleRate"], 48000);
  EXPECT_EQ(wav["audioBitDepth"], 24);
  EXPECT_EQ(wav["startTimecode"], "01:00:00:00");

  // The clips below a folder, and the summary of those that were read.
  Json all = get_json("/api/drives/" + slug + "/clips");
  // Four in A003, one in B012, one in Sound, and proxy.mp4 at the root.
  EXPECT_EQ(all["total"], 7);
  Json page = get_json("/api/drives/" + slug + "/clips?path=/A003&offset=1&limit=2");
  // The total covers all four clips of the folder, while the offset and limit select the second
  // and third.
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["clips"].size(), 2u);
  // Paths in the clip list have no leading slash; those of the search results below have one.
  EXPECT_EQ(page["clips"][0]["path"], "A003/broken.mov");
  Json summary = get_json("/api/drives/" + slug + "/clips/summary");
  // The 7 clips less the 3 whose probe failed.
  EXPECT_EQ(summary["clipCount"], 4);
  EXPECT_EQ(get_json("/api/drives/" + slug + "/clips/summary?path=/B012")["byCodec"][0]["codec"], "Avid DNxHR HQX");

  // The clip search: filters, with or without text, and the timecode lookup.
  struct Search {
    std::string query;
    std::vector<std::string> paths;
  };
  // A timecode finds the clips whose range contains it: the ProRes clip answers to :05, its last
  // frame, but not to :06. Reel and codec ignore case, and part of a codec name is enough. A rate
  // may be given as a fraction or a decimal, and filters given together must all hold.
  const std::vector<Search> searches = {
      {"timecode=01:02:03:05&reel=a003", {"/A003/A003C012_220815_R1AB.mov"}},
      {"timecode=01:02:03:06&reel=A003", {}},
      {"timecode=10:00:00:00", {"/B012/B012C001_220815_R2CD.mxf"}},
      {"codec=dnxhr", {"/B012/B012C001_220815_R2CD.mxf"}},
      {"fps=24000/1001", {"/A003/A003C012_220815_R1AB.mov"}},
      {"fps=29.97&width=1280&height=720", {"/proxy.mp4"}},
      {"camera=B", {"/B012/B012C001_220815_R2CD.mxf"}},
      {"q=c012&codec=ProRes", {"/A003/A003C012_220815_R1AB.mov"}},
      {"q=T001", {"/Sound/T001.wav"}},
  };
  for (const Search& s : searches) {
    Json found = get_json("/api/search?kind=clip&" + s.query);
    std::vector<std::string> paths;
    for (const Json& r : found["results"]) paths.push_back(r["path"]);
    // The whole lists are compared, so an unexpected extra hit fails too, and an empty list
    // demands no hit.
    EXPECT_EQ(paths, s.paths) << s.query;
    if (!found["results"].empty()) {
      EXPECT_EQ(found["results"][0]["slug"], slug);
      EXPECT_EQ(found["results"][0]["kind"], "clip");
      EXPECT_TRUE(found["results"][0]["media"].is_object());
    }
  }

  struct Refusal {
    std::string target;
    int status;
    std::string detail;
  };
  // The first row has neither text nor filter. A timecode needs all four parts and nothing after
  // them, so 1:2:3 and a trailing x are both refused.
  const std::vector<Refusal> refusals = {
      {"/api/search?kind=clip", 422, "or a filter"},
      {"/api/search?kind=clip&timecode=1:2:3", 422, "HH:MM:SS:FF"},
      {"/api/search?kind=clip&timecode=01:02:03:99x", 422, "HH:MM:SS:FF"},
      {"/api/search?kind=clip&fps=fast", 422, "frame rate"},
      {"/api/search?kind=clip&width=0", 422, "from 1 to"},
      {"/api/search?kind=clip&reel=A%00", 422, "NUL"},
      {"/api/search?kind=clip&codec=x&drive=no-such-drive", 404, "Drive not found"},
      {"/api/drives/no-such-drive/clips", 404, "Drive not found"},
      {"/api/drives/no-such-drive/clips/summary", 404, "Drive not found"},
      {"/api/drives/" + slug + "/clips?limit=0", 422, "from 1 to"},
  };
  for (const Refusal& r : refusals) {
    Answer a = call("GET", r.target, admin());
    EXPECT_EQ(a.status, r.status) << r.target << " " << a.body;
    EXPECT_NE(a.body.find(r.detail), std::string::npos) << r.target << " " << a.body;
  }
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/clips").status, 401);
  EXPECT_EQ(call("GET", "/api/search?kind=clip&codec=x").status, 401);

  // A rescan of the same drive reads no clip; one changed clip is the only
  // one probed again.
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/scan", admin()).status, 200);
  // Other content under the old name changes the file but not the number of clips. The searches
  // that expect the original proxy.mp4 have to stay above this line.
  copy_test_file(dnxhr_hqx_mxf(), volume + "/proxy.mp4");
  ASSERT_EQ(call("POST", "/api/drives/" + slug + "/scan", admin()).status, 200);
  const std::vector<std::string> lines = log_lines(agent_->log(), "Clips of " + slug + ":");
  // The creation of the drive and the two rescans log one entry each, in that order; a further
  // scan before this point would break the count.
  ASSERT_EQ(lines.size(), 3u) << agent_->log();
  EXPECT_NE(lines[0].find(": 7, 7 probed (3 failed)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("0 probed"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("unchanged"), std::string::npos) << lines[1];
  // The 6 taken over include the three unreadable files: 0 failed shows that they were not probed
  // again.
  EXPECT_NE(lines[2].find(": 7, 1 probed (0 failed), 6 as before"), std::string::npos) << lines[2];
  // The codec follows the new content, although the name still ends in .mp4.
  EXPECT_EQ(child_named(get_json("/api/drives/" + slug + "/tree"), "proxy.mp4")["media"]["videoCodec"],
            "Avid DNxHR HQX");

  // The drive's documents go with it, and come back with its backup; a
  // backup whose clips are no clips document is refused and changes nothing.
  const Json clips_before = get_json("/api/drives/" + slug + "/clips");
  Answer exported = call("GET", "/api/drives/" + slug + "/backup", admin());
  ASSERT_EQ(exported.status, 200) << exported.body;
  Json backup = exported.json()["backup"];
  ASSERT_TRUE(backup["clips"].is_object()) << exported.body.substr(0, 400);
  // The drive has to be gone, as the next two imports do not ask to overwrite an existing one.
  ASSERT_EQ(call("DELETE", "/api/drives/" + slug, admin()).status, 200);
  EXPECT_FALSE(std::filesystem::exists(clips_file));
  Json bad = backup;
  // A text where the list of clips belongs. Only a copy is damaged, because the intact backup is
  // imported further down.
  bad["clips"]["clips"] = "none";
  Answer refused = call("POST", "/api/drives/import", admin(), Json{{"backup", bad}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("Backup clips document"), std::string::npos) << refused.body;
  // The 404 shows that the refused import did not bring the drive back.
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/clips", admin()).status, 404);
  Answer imported = call("POST", "/api/drives/import", admin(), Json{{"backup", backup}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(get_json("/api/drives/" + slug + "/clips"), clips_before);
  // An older backup, without clips, imports as before.
  backup.erase("clips");
  // The drive exists again after the import above, so this one has to ask for it to be replaced.
  Json older = {{"backup", backup}, {"overwriteExisting", true}};
  EXPECT_EQ(call("POST", "/api/drives/import", admin(), older.dump()).status, 200);
  // Still 7 clips, although this backup brought no clips document.
  EXPECT_EQ(get_json("/api/drives/" + slug + "/clips")["total"], 7);
}

}  // namespace
}  // namespace lumora::testing
