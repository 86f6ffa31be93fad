// ALE text read back by a small reader of its own: the sections, the
// columns and each row's values, and the timecode arithmetic against known
// drop-frame and non-drop-frame boundaries.
#include "agent/catalog/ale.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace lumora {
namespace {

// The map sorts the heading's fields by name, so heading_order keeps the order in which they were
// written. Rows are keyed by column name, which lets the tests look values up without relying on
// positions.
struct Ale {
  std::vector<std::string> heading_order;
  std::map<std::string, std::string> heading;
  std::vector<std::string> columns;
  std::vector<std::map<std::string, std::string>> rows;
};

// Empty fields are kept, so "a\t\tb" gives three parts and a trailing tab gives a last empty one.
// The count of values per row checked in read_ale() depends on this.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) out.push_back(line.substr(at, tab - at));
  out.push_back(line.substr(at));
  return out;
}

// Reads ALE text: every line must end with CRLF and every data row must
// have as many values as there are columns.
Ale read_ale(const std::string& text) {
  Ale ale;
  std::string section;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without CRLF at byte " << at;
      break;
    }
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    // The search above only finds CRLF pairs, so a bare line feed would otherwise stay hidden
    // inside a line.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    if (line == "Heading" || line == "Column" || line == "Data") {
      section = line;
      continue;
    }
    // Empty lines are skipped wherever they stand, so this reader does not check that the sections
    // are separated by one.
    if (line.empty()) continue;
    const std::vector<std::string> parts = split_tabs(line);
    if (section == "Heading") {
      EXPECT_EQ(parts.size(), 2u) << line;
      ale.heading_order.push_back(parts[0]);
      ale.heading[parts[0]] = parts.size() > 1 ? parts[1] : "";
    } else if (section == "Column") {
      ale.columns = parts;
    } else if (section == "Data") {
      EXPECT_EQ(parts.size(), ale.columns.size()) << line;
      std::map<std::string, std::string> row;
      // The size check above records a failure but does not stop, so the loop is bounded by both
      // lengths.
      for (size_t i = 0; i < parts.size() && i < ale.columns.size(); ++i) row[ale.columns[i]] = parts[i];
      ale.rows.push_back(row);
    } else {
      ADD_FAILURE() << "a line outside the sections: " << line;
    }
  }
  return ale;
}

AleClip clip(std::string name, std::string start, int64_t frames, int64_t num, int64_t den) {
  AleClip c;
  c.name = std::move(name);
  c.tape = "A001";
  c.start_timecode = std::move(start);
  c.duration_frames = frames;
  c.tracks = "VA1A2";
  c.rate_num = num;
  c.rate_den = den;
  // Built from c.name because the parameter has already been moved from.
  c.source_file = "/A001/" + c.name + ".mov";
  c.camroll = "A001";
  c.width = 1920;
  c.height = 1080;
  c.codec = "Apple ProRes 422 HQ";
  c.audio_sample_rate = 48000;
  return c;
}

// Each case goes through write_ale() and read_ale(), so parsing, adding and formatting are tested
// together. The expected values are written out by hand rather than computed with the code under
// test.
TEST(AleTest, EndAndDurationFollowTheStartAtEachRate) {
  struct Case {
    std::string start;
    int64_t frames, num, den;
    std::string end, duration, fps;
  };
  // For "00:00:59;58" plus 2 at 60000/1001, the start is frame 59 * 60 + 58 = 3598 and the sum
  // 3600. One minute boundary has been passed, so 4 labels are added back and 3604 reads
  // 00:01:00;04. The case of 17982 frames is exactly ten drop-frame minutes, 18000 labels less 9 *
  // 2.
  const Case cases[] = {
      {"01:00:00:00", 48, 24000, 1001, "01:00:02:00", "00:00:02:00", "23.976"},
      {"10:00:00:00", 24 * 3600, 24, 1, "11:00:00:00", "01:00:00:00", "24"},
      {"23:59:59:24", 1, 25, 1, "00:00:00:00", "00:00:00:01", "25"},  // past midnight
      {"00:00:59;28", 4, 30000, 1001, "00:01:00;04", "00:00:00;04", "29.97"},  // ;00 and ;01 skipped
      {"00:09:59;29", 1, 30000, 1001, "00:10:00;00", "00:00:00;01", "29.97"},  // not at a tenth minute
      {"00:00:00;00", 17982, 30000, 1001, "00:10:00;00", "00:10:00;00", "29.97"},
      {"00:00:59:29", 1, 30000, 1001, "00:01:00:00", "00:00:00:01", "29.97"},  // non-drop at 29.97
      {"00:00:59;58", 2, 60000, 1001, "00:01:00;04", "00:00:00;02", "59.94"},
      {"", 50, 50, 1, "00:00:01:00", "00:00:01:00", "50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " + " + std::to_string(c.frames) + " at " + c.fps);
    const Ale ale = read_ale(write_ale({clip("A001C001", c.start, c.frames, c.num, c.den)}));
    // ASSERT rather than EXPECT, since rows[0] below must exist.
    ASSERT_EQ(ale.rows.size(), 1u);
    EXPECT_EQ(ale.rows[0].at("Start"), c.start.empty() ? "00:00:00:00" : c.start);
    EXPECT_EQ(ale.rows[0].at("End"), c.end);
    EXPECT_EQ(ale.rows[0].at("Duration"), c.duration);
    EXPECT_EQ(ale.rows[0].at("FPS"), c.fps);
    EXPECT_EQ(ale.heading.at("FPS"), c.fps);
  }
}

TEST(AleTest, SectionsColumnsAndRowsReadBack) {
  // Left as they are, the two tabs would split this name into three values and shift every later
  // column of the row.
  AleClip second = clip("A001C002\twith\ttabs", "01:00:10:00", 24, 24000, 1001);
  second.source_file = "/A001/line\r\nbreak.mov";
  second.width = 3840;
  second.height = 2160;
  const std::string text = write_ale({clip("A001C001", "01:00:00:00", 240, 24000, 1001), second});
  // rfind() with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Heading\r\nFIELD_DELIM\tTABS\r\n", 0), 0u);
  const Ale ale = read_ale(text);
  EXPECT_EQ(ale.heading_order, (std::vector<std::string>{"FIELD_DELIM", "VIDEO_FORMAT", "AUDIO_FORMAT", "FPS"}));
  EXPECT_EQ(ale.heading.at("VIDEO_FORMAT"), "CUSTOM") << "1080 and 2160 lines mixed";
  EXPECT_EQ(ale.heading.at("AUDIO_FORMAT"), "48khz");
  EXPECT_EQ(ale.columns, (std::vector<std::string>{"Name", "Tape", "Start", "End", "Duration", "Tracks", "FPS",
                                                   "Source File", "Camroll", "Resolution", "Codec"}));
  ASSERT_EQ(ale.rows.size(), 2u);
  EXPECT_EQ(ale.rows[0].at("Name"), "A001C001");
  EXPECT_EQ(ale.rows[0].at("Tape"), "A001");
  // 240 frames at a nominal 24 per second are ten seconds after the start.
  EXPECT_EQ(ale.rows[0].at("End"), "01:00:10:00");
  EXPECT_EQ(ale.rows[0].at("Resolution"), "1920x1080");
  EXPECT_EQ(ale.rows[0].at("Codec"), "Apple ProRes 422 HQ");
  EXPECT_EQ(ale.rows[0].at("Tracks"), "VA1A2");
  EXPECT_EQ(ale.rows[1].at("Name"), "A001C002 with tabs");
  // CR and LF are replaced one by one, hence two spaces.
  EXPECT_EQ(ale.rows[1].at("Source File"), "/A001/line  break.mov");
  EXPECT_EQ(ale.rows[1].at("Resolution"), "3840x2160");

  AleClip hd = clip("B", "00:00:00:00", 1, 25, 1);
  EXPECT_EQ(read_ale(write_ale({hd})).heading.at("VIDEO_FORMAT"), "1080");
  hd.height = 720;
  EXPECT_EQ(read_ale(write_ale({hd})).heading.at("VIDEO_FORMAT"), "720");
}

TEST(AleTest, WhatCannotBeLoggedIsRefusedWithAReason) {
  struct Case {
    std::vector<AleClip> clips;
    // Matched anywhere in the message, so the wording around it may change freely.
    std::string reason;  // part of the refusal's text
  };
  // A numerator of 0 is what AleClip holds by default, that is, a clip whose rate was never filled
  // in.
  AleClip no_rate = clip("C003", "00:00:00:00", 1, 0, 1);
  // The cases cover the checks in write_ale() and those in parse_timecode(). "C005" looks for the
  // clip's name, which parse_timecode() does not know and write_ale() puts in front of its
  // message. "C006" names a label that drop frame leaves out: minute 1 is not a tenth minute, so
  // it begins at ;02.
  const Case cases[] = {
      {{}, "no clips"},
      {{clip("C001", "01:00:00:00", 1, 24000, 1001), clip("C002", "01:00:00:00", 1, 25, 1)},
       "different frame rates (23.976 fps for \"C001\", 25 fps for \"C002\")"},
      {{no_rate}, "\"C003\" has no frame rate"},
      {{clip("C004", "01:00:00:30", 1, 25, 1)}, "\"01:00:00:30\" does not read at 25 fps"},
      {{clip("C005", "1h", 1, 25, 1)}, "\"C005\""},
      {{clip("C006", "00:01:00;00", 1, 30000, 1001)}, "skips"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      write_ale(c.clips);
      // Reached only when write_ale() returns normally, which means that the clips were not
      // refused.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // One rate written as different fractions is one rate.
  EXPECT_NO_THROW(write_ale({clip("D1", "", 1, 25, 1), clip("D2", "", 1, 50, 2)}));
}

}  // namespace
}  // namespace lumora
