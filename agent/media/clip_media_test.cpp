/*
 * Fixes the exact texts and counts that the clip_media.h functions give, and the one-line messages
 * of the probe protocol that carry a ClipMedia. The rate, timecode and codec tests compare single
 * calls with worked values. The JSON test compares the dumped text, so key order and left-out keys
 * are part of what it holds in place, then reads the text's values back and feeds in malformed
 * ones. The protocol test sends a path and a ClipMedia through writer and parser and expects both
 * unchanged.
 */
#include "agent/media/clip_media.h"

#include <gtest/gtest.h>

#include "agent/media/probe_protocol.h"

namespace lumora {
namespace {

TEST(FrameRateText, AsPeopleWriteIt) {
  struct Case {
    Rational rate;
    bool drop;
    const char* text;
    const char* exact;
  } cases[] = {
      {{24000, 1001}, false, "23.976", "24000/1001"}, {{25, 1}, false, "25", "25/1"},
      {{30000, 1001}, true, "29.97 DF", "30000/1001"}, {{60000, 1001}, false, "59.94", "60000/1001"},
      {{48000, 1001}, false, "47.952", "48000/1001"}, {{50, 2}, false, "25", "25/1"},
      {{0, 1}, false, "", ""},
  };
  // 50/2 shows that a rate is reduced before it is printed, and 0/1 that no rate gives empty text
  // in both forms.
  for (const auto& c : cases) {
    EXPECT_EQ(frame_rate_text(c.rate, c.drop), c.text) << c.rate.num << "/" << c.rate.den;
    EXPECT_EQ(frame_rate_exact_text(c.rate), c.exact);
  }
  EXPECT_EQ(frame_rate_exact_text(parse_frame_rate("24000/1001")), "24000/1001");
  EXPECT_EQ(frame_rate_exact_text(parse_frame_rate("25")), "25/1");
  EXPECT_FALSE(parse_frame_rate("x/1").valid());
  // The digits are fine here; it is the zero denominator that makes it no rate.
  EXPECT_FALSE(parse_frame_rate("25/0").valid());
}

TEST(Timecode, NormalisedAndCounted) {
  EXPECT_EQ(normalize_timecode("01:02:03:04"), "01:02:03:04");
  EXPECT_EQ(normalize_timecode("00:59:59;28"), "00:59:59;28");
  EXPECT_EQ(normalize_timecode("00:59:59,28"), "00:59:59;28");
  EXPECT_EQ(normalize_timecode("10:00:00.00"), "10:00:00:00");
  // One hour digit makes the text ten characters long, below the shortest form accepted.
  EXPECT_EQ(normalize_timecode("1:02:03:04"), std::nullopt);
  EXPECT_EQ(normalize_timecode("01:62:03:04"), std::nullopt);
  EXPECT_EQ(normalize_timecode("garbage"), std::nullopt);

  // One hour is 3600 seconds of 25 frames.
  EXPECT_EQ(timecode_to_frames("01:00:00:00", {25, 1}), 90000);
  // Counted at the nominal 24, not at 23.976, so one second is 24 whole frames.
  EXPECT_EQ(timecode_to_frames("00:00:01:00", {24000, 1001}), 24);
  // Drop frame: 00:01:00;02 is the 1800th frame (numbers 00 and 01 skipped).
  EXPECT_EQ(timecode_to_frames("00:01:00;02", {30000, 1001}), 1800);
  EXPECT_EQ(timecode_to_frames("00:10:00;00", {30000, 1001}), 17982);
  // At 30 frames per second the last frame number is 29.
  EXPECT_EQ(timecode_to_frames("00:00:00:30", {30, 1}), std::nullopt);

  EXPECT_EQ(timecode_from_seconds(3600.5, {24, 1}), "01:00:00:12");
  EXPECT_EQ(timecode_from_seconds(-1, {24, 1}), "");
}

TEST(CodecNames, ProResTagsAndDnxIds) {
  EXPECT_EQ(prores_name_for_tag("apch"), "Apple ProRes 422 HQ");
  EXPECT_EQ(prores_name_for_tag("ap4x"), "Apple ProRes 4444 XQ");
  EXPECT_EQ(prores_name_for_tag("avc1"), "");
  EXPECT_EQ(dnx_name_for_cid(1271), "Avid DNxHR HQX");
  EXPECT_EQ(dnx_name_for_cid(1274), "Avid DNxHR LB");
  // 174.2 is nearest to class 175, and 1235 is one of the ids that get the "x".
  EXPECT_EQ(dnx_name_for_cid(1235, 174.2), "Avid DNxHD 175x");
  EXPECT_EQ(dnx_name_for_cid(1237, 116.3), "Avid DNxHD 115");
  // Without a bit rate the argument defaults to 0 and only the family is named.
  EXPECT_EQ(dnx_name_for_cid(1237), "Avid DNxHD");
  EXPECT_EQ(dnx_name_for_cid(9999), "");
}

TEST(ClipMediaJson, RoundTripsAndReadsUntrustedValuesWithBounds) {
  ClipMedia m;
  m.kind = "video";
  m.container = "QuickTime";
  m.video_codec = "Apple ProRes 422 HQ";
  m.width = 3840;
  m.height = 2160;
  m.frame_rate = "23.976";
  m.frame_rate_exact = "24000/1001";
  m.duration_seconds = 12.5;
  m.duration_frames = 300;
  m.start_timecode = "01:00:00:00";
  m.reel = "A003";
  m.camera = "A";
  m.clip_number = "C010";
  m.audio_codec = "PCM";
  m.audio_channels = 2;
  m.audio_sample_rate = 48000;
  m.audio_bit_depth = 24;
  Json j = clip_media_to_json(m);
  // Compares text rather than values, so a changed key order fails here even if the round trip
  // still works. Fields never set, such as probeError, must not appear.
  EXPECT_EQ(j.dump(),
            R"({"kind":"video","container":"QuickTime","videoCodec":"Apple ProRes 422 HQ",)"
            R"("width":3840,"height":2160,"frameRate":"23.976","frameRateExact":"24000/1001",)"
            R"("durationSeconds":12.5,"durationFrames":300,"startTimecode":"01:00:00:00","reel":"A003",)"
            R"("camera":"A","clipNumber":"C010","audioCodec":"PCM","audioChannels":2,"audioSampleRate":48000,"audioBitDepth":24})");
  EXPECT_EQ(clip_media_from_json(j), m);
  EXPECT_EQ(clip_media_to_json(ClipMedia{}).dump(), "{}");

  ClipMedia seq;
  seq.kind = "sequence";
  seq.first_frame = 1001;
  seq.last_frame = 1100;
  // 1001 to 1100 are 100 numbers; three are missing in the first range and one in the second,
  // which leaves 96.
  seq.frame_count = 96;
  seq.missing_frames = {{1004, 1006}, {1050, 1050}};
  j = clip_media_to_json(seq);
  EXPECT_EQ(j.dump(), R"({"kind":"sequence","firstFrame":1001,"lastFrame":1100,"frameCount":96,)"
                      R"("missingFrames":[[1004,1006],[1050,1050]]})");
  EXPECT_EQ(clip_media_from_json(j), seq);

  std::string long_reel;
  for (int i = 0; i < 300; ++i) long_reel += "\xc3\xa9";  // é: a cut must not split one
  // Each value breaks a different rule: wrong type, negative, a floating-point number where a
  // whole one is needed, a range that runs backwards, and an entry that is no range.
  Json bad = {{"width", "wide"}, {"height", -5}, {"durationSeconds", "long"},
              {"reel", long_reel}, {"extra", 1}, {"audioChannels", 1e300},
              {"missingFrames", Json::array({Json::array({5, 2}), Json::array({7, 9}), "x"})}};
  ClipMedia read = clip_media_from_json(bad);
  EXPECT_FALSE(read.width);
  EXPECT_FALSE(read.height);
  EXPECT_FALSE(read.duration_seconds);
  EXPECT_FALSE(read.audio_channels);
  // The limit counts characters: 256 of the 300 letters stay, at two bytes each, so 512 bytes.
  EXPECT_EQ(read.reel.size(), 2 * kMaxMediaText);
  // Dumping throws on broken UTF-8, so this shows that the cut fell between two letters.
  EXPECT_NO_THROW(clip_media_to_json(read).dump());
  EXPECT_EQ(read.missing_frames, (std::vector<std::pair<int64_t, int64_t>>{{7, 9}}));
  EXPECT_EQ(clip_media_from_json(Json::array()), ClipMedia{});
}

TEST(ProbeProtocol, LinesCarryAnyNameOnOneLine) {
  const std::string name = "/Volumes/A/clip\nwith newline \xc3\xa9.mov";
  std::string line = probe_request_line(name);
  // The newline inside the name must not appear raw, because the only one allowed is the line's
  // last character.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(parse_probe_request(line.substr(0, line.size() - 1)), name);
  EXPECT_EQ(parse_probe_request("{}"), std::nullopt);
  EXPECT_EQ(parse_probe_request("not json"), std::nullopt);

  ClipMedia m;
  m.kind = "audio";
  m.audio_channels = 2;
  line = probe_answer_line(name, m);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  // The answer is parsed with its newline still on, while the request above was parsed without it.
  auto answer = parse_probe_answer(line);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->path, name);
  EXPECT_EQ(answer->media, m);
  // A path alone is no answer; the media must be there too.
  EXPECT_FALSE(parse_probe_answer(R"({"path":"x"})"));
}

}  // namespace
}  // namespace lumora
