/*
 * Runs the clip queries over a small drive built in memory and compares the answers with values
 * worked out by hand. drive() mixes two clips of one reel, a clip in a folder with a similar name,
 * a failed probe and a sound file, so the tests can tell folder matching, paging and left-out
 * clips apart.
 */
#include "agent/media/clips_query.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

// Takes the shown rate and the exact rate separately: the timecode arithmetic reads the exact one,
// the summary groups by the shown one.
ClipMedia video(const char* codec, int64_t w, int64_t h, const char* rate, const char* exact, double seconds,
                int64_t frames, const char* tc = "") {
  ClipMedia m;
  m.kind = "video";
  m.video_codec = codec;
  m.width = w;
  m.height = h;
  m.frame_rate = rate;
  m.frame_rate_exact = exact;
  m.duration_seconds = seconds;
  m.duration_frames = frames;
  m.start_timecode = tc;
  return m;
}

ClipsDocument drive() {
  ClipsDocument doc;
  doc.slug = "shoot";
  // 1440 frames are one minute of timecode at 24 frames a second, but last 60.06 s, because the
  // real rate is 24000/1001.
  doc.clips["A003/A003C012_270104_R1AB.mov"] = {
      100, 1, video("Apple ProRes 422 HQ", 3840, 2160, "23.976", "24000/1001", 60.06, 1440, "14:23:00:00")};
  doc.clips["A003/A003C013_270104_R1AB.mov"] = {
      200, 1, video("Apple ProRes 422 HQ", 3840, 2160, "23.976", "24000/1001", 30.03, 720, "14:25:00:00")};
  doc.clips["A0030/other.mxf"] = {50, 1, video("Avid DNxHR HQX", 1920, 1080, "25", "25/1", 10, 250, "10:00:00:00")};
  ClipMedia failed;
  failed.probe_error = "probe failed: Invalid data found when processing input";
  // Has no kind, so listings include it and summaries do not.
  doc.clips["A003/broken.mov"] = {3, 1, failed};
  ClipMedia wav;
  wav.kind = "audio";
  wav.audio_codec = "PCM";
  wav.duration_seconds = 5.5;
  doc.clips["SOUND/sc1_t2.wav"] = {10, 1, wav};
  return doc;
}

TEST(ClipsQuery, WhichClipHoldsATimecode) {
  ClipsDocument doc = drive();
  const ClipMedia& c012 = doc.clips.at("A003/A003C012_270104_R1AB.mov").media;
  // The range is 14:23:00:00 up to but not including 14:24:00:00, so frame 14:23:59:23 is the last
  // one held. In 14:23:10:24 the frame number itself does not exist, as frames run from 00 to 23.
  struct Case {
    const char* timecode;
    bool held;
  } cases[] = {{"14:23:00:00", true}, {"14:23:10:05", true}, {"14:23:59:23", true},
               {"14:24:00:00", false}, {"14:22:59:23", false}, {"14:23:10:24", false}, {"junk", false}};
  for (const auto& c : cases) EXPECT_EQ(clip_holds_timecode(c012, c.timecode), c.held) << c.timecode;

  // Drop frame: four frames from 00:00:59;28 are ;28, ;29, 00:01:00;02 and
  // ;03 (;00 and ;01 do not exist in minute 1).
  ClipMedia df = video("Apple ProRes 422", 1920, 1080, "29.97 DF", "30000/1001", 0.13, 4, "00:00:59;28");
  EXPECT_TRUE(clip_holds_timecode(df, "00:01:00;03"));
  EXPECT_FALSE(clip_holds_timecode(df, "00:01:00;04"));

  // The sound file has neither a start timecode nor a frame rate.
  EXPECT_FALSE(clip_timecode_range(doc.clips.at("SOUND/sc1_t2.wav").media));
  // Timecode counts 24 whole frames a second even at 23.976: 51780 s gives 1242720 and 51840 s
  // gives 1244160, which are 1440 apart.
  EXPECT_EQ(clip_timecode_range(c012), std::make_pair(int64_t(14 * 3600 + 23 * 60) * 24, int64_t(14 * 3600 + 24 * 60) * 24));
}

TEST(ClipsQuery, ListsTheClipsBelowAFolderInPages) {
  ClipsDocument doc = drive();
  Json all = list_clips(doc, "/", 0, 100);
  EXPECT_EQ(all["total"], 5);
  // Three paths lie below the folder, the failed clip last since 'b' sorts after 'A'. Skipping one
  // and taking one leaves the second.
  Json a003 = list_clips(doc, "/A003/", 1, 1);  // not A0030
  EXPECT_EQ(a003["total"], 3);
  ASSERT_EQ(a003["clips"].size(), 1u);
  EXPECT_EQ(a003["clips"][0]["path"], "A003/A003C013_270104_R1AB.mov");
  EXPECT_EQ(a003["clips"][0]["name"], "A003C013_270104_R1AB.mov");
  EXPECT_EQ(a003["clips"][0]["sizeBytes"], 200);
  EXPECT_EQ(a003["clips"][0]["media"]["startTimecode"], "14:25:00:00");
  // An offset past the end gives an empty page, not an error.
  EXPECT_EQ(list_clips(doc, "A003", 5, 10)["clips"].size(), 0u);
  EXPECT_EQ(list_clips(doc, "nowhere", 0, 10)["total"], 0);
}

TEST(ClipsQuery, SummaryCountsReadClipsByCodecResolutionAndRate) {
  // Comparing the dumped text also pins the order of keys and rows. The total is 60.06 + 30.03 +
  // 10 + 5.5; the sound file appears under its codec alone, and "Avid DNxHR HQX" precedes "PCM" as
  // a tie settled by name.
  EXPECT_EQ(summarize_clips(drive(), "").dump(),
            R"({"clipCount":4,"totalDurationSeconds":105.59,)"
            R"("byCodec":[{"codec":"Apple ProRes 422 HQ","count":2,"durationSeconds":90.09},)"
            R"({"codec":"Avid DNxHR HQX","count":1,"durationSeconds":10.0},{"codec":"PCM","count":1,"durationSeconds":5.5}],)"
            R"("byResolution":[{"resolution":"3840x2160","count":2,"durationSeconds":90.09},)"
            R"({"resolution":"1920x1080","count":1,"durationSeconds":10.0}],)"
            R"("byFrameRate":[{"frameRate":"23.976","count":2,"durationSeconds":90.09},)"
            R"({"frameRate":"25","count":1,"durationSeconds":10.0}]})");
  EXPECT_EQ(summarize_clips(drive(), "SOUND")["clipCount"], 1);
}

}  // namespace
}  // namespace lumora
