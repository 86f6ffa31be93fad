// The in-process probe on real clips made with ffmpeg.
#include "agent/media/media_probe.h"

#include <gtest/gtest.h>

#include <fstream>

extern "C" {
#include <libavutil/log.h>
}

#include "tests/media/clip_test_media.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

using namespace lumora::testing;

class MediaProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and a skipped SetUp keeps the test body from running, so the
    // tests need no check of their own.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    av_log_set_level(AV_LOG_QUIET);  // as the worker runs it
  }
};

TEST_F(MediaProbe, ReadsWhatEditorsNeedFromEachKindOfClip) {
  // The expected text is the whole JSON, so an extra, missing or reordered field fails the case. A
  // clip without a reel or timecode must leave the key out, not give it empty. Durations are
  // frames over rate, rounded to milliseconds: 2 * 1001 / 24000 gives 0.083 and 3 * 1001 / 30000
  // gives 0.1. The wave's timecode is 172800000 / 48000 = 3600 s, one hour.
  struct Case {
    std::string file;
    const char* json;
  } cases[] = {
      {prores_hq_uhd_mov(),
       R"({"kind":"video","container":"QuickTime","videoCodec":"Apple ProRes 422 HQ","width":3840,)"
       R"("height":2160,"frameRate":"23.976","frameRateExact":"24000/1001","durationSeconds":0.083,)"
       R"("durationFrames":2,"startTimecode":"01:02:03:04","reel":"A003","audioCodec":"PCM",)"
       R"("audioChannels":2,"audioSampleRate":48000,"audioBitDepth":24})"},
      {prores_drop_frame_mov(),
       R"({"kind":"video","container":"QuickTime","videoCodec":"Apple ProRes 422","width":320,)"
       R"("height":180,"frameRate":"29.97 DF","frameRateExact":"30000/1001","durationSeconds":0.1,)"
       R"("durationFrames":3,"startTimecode":"00:59:59;28"})"},
      {dnxhr_hqx_mxf(),
       R"({"kind":"video","container":"MXF","videoCodec":"Avid DNxHR HQX","width":1920,"height":1080,)"
       R"("frameRate":"25","frameRateExact":"25/1","durationSeconds":0.08,"durationFrames":2,)"
       R"("startTimecode":"10:00:00:00","reel":"B012"})"},
      {h264_high_mp4(),
       R"({"kind":"video","container":"MPEG-4","videoCodec":"H.264 High","width":1280,"height":720,)"
       R"("frameRate":"29.97","frameRateExact":"30000/1001","durationSeconds":0.1,"durationFrames":3})"},
      {h264_mts(),  // a transport stream states nothing: all from the first packet, no length
       R"({"kind":"video","container":"MPEG-TS","videoCodec":"H.264 High","width":1920,"height":1080,)"
       R"("frameRate":"29.97","frameRateExact":"30000/1001"})"},
      {hevc_main10_mov(),
       R"({"kind":"video","container":"QuickTime","videoCodec":"H.265 Main 10","width":320,"height":240,)"
       R"("frameRate":"25","frameRateExact":"25/1","durationSeconds":0.12,"durationFrames":3})"},
      {bext_wav(),
       R"({"kind":"audio","container":"WAV","durationSeconds":0.5,"startTimecode":"01:00:00:00",)"
       R"("audioCodec":"PCM","audioChannels":1,"audioSampleRate":48000,"audioBitDepth":24})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_media_to_json(probe_media_file(c.file)).dump(), c.json) << c.file;
  }
}

TEST_F(MediaProbe, UnreadableFilesGiveAProbeErrorAndNothingElse) {
  const std::string dir = media_cache_dir() + "/probe-bad";
  make_test_dirs(dir);
  const std::string empty = dir + "/empty.mov", text = dir + "/notes.mov";
  // Opening and closing the stream leaves a file of zero bytes, a different case from the missing
  // file below.
  std::ofstream(empty).close();
  std::ofstream(text) << "This is not a movie, only a text file with a movie's name.\n";
  // Four ways to fail: a movie cut off before its header, no bytes at all, the wrong content, and
  // no file.
  for (const std::string& file : {truncated_mov(), empty, text, dir + "/missing.mov"}) {
    ClipMedia m = probe_media_file(file);
    EXPECT_TRUE(m.probe_error.starts_with("probe failed: ")) << file << ": " << m.probe_error;
    // A fresh ClipMedia given the same error text is the expected value. Comparing whole objects
    // catches a probe that fails halfway and leaves a container or size behind, without naming
    // each field here.
    ClipMedia only_error;
    only_error.probe_error = m.probe_error;
    EXPECT_EQ(m, only_error) << file;
  }
}

}  // namespace
}  // namespace lumora
