/*
 * Feeds folder listings to group_image_sequences and checks the sequences, the leftover names and
 * the order of members. The main test is a table of listings, each with its expected result;
 * frames() generates the longer ones, with optional gaps.
 */
#include "agent/media/image_sequence.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

struct Expected {
  std::string display;
  int64_t first, last, count;
  Ranges missing;
};

// Builds names for an inclusive range, numbers padded to four digits, leaving out those in skip.
std::vector<std::string> frames(const std::string& prefix, int from, int to, const std::string& ext,
                                std::initializer_list<int> skip = {}) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) {
    if (std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
    std::string num = std::to_string(n);
    // The length is tested first because 4 - num.size() is unsigned and would wrap for a longer
    // number.
    out.push_back(prefix + std::string(num.size() < 4 ? 4 - num.size() : 0, '0') + num + ext);
  }
  return out;
}

TEST(ImageSequences, FramesOfOneFolderBecomeSequences) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<Expected> sequences;
    std::vector<std::string> others;
  };
  // 100 numbers less the 4 skipped leave 96. The three adjacent ones make one missing range, and
  // 1050 makes a range of its own.
  std::vector<std::string> with_gap = frames("SH010_comp_v003.", 1001, 1100, ".exr", {1004, 1005, 1006, 1050});
  with_gap.push_back("notes.txt");
  std::vector<std::string> two = frames("plate_", 1, 3, ".dpx");
  for (auto& n : frames("plate_", 1, 2, ".DPX")) two.push_back(n);  // another extension: another sequence
  two.push_back("plate_0009.tif");  // one frame alone stays a file
  // Padding follows the shortest number in a group: four digits for 9998 to 10000, one for
  // "a.1.jpg" beside "a.01.jpg". That last case has three members but a frame count of two.
  Case cases[] = {
      {"a gap", with_gap,
       {{"SH010_comp_v003.[1001-1100].exr", 1001, 1100, 96, Ranges{{1004, 1006}, {1050, 1050}}}},
       {"notes.txt"}},
      {"no gap, unpadded past 9999", {"f.9998.png", "f.9999.png", "f.10000.png"},
       {{"f.[9998-10000].png", 9998, 10000, 3, {}}},
       {}},
      {"several in one folder", two,
       {{"plate_[0001-0003].dpx", 1, 3, 3, {}}, {"plate_[0001-0002].DPX", 1, 2, 2, {}}},
       {"plate_0009.tif"}},
      {"numbered videos are no frames", {"take_001.mov", "take_002.mov"}, {}, {"take_001.mov", "take_002.mov"}},
      {"bare numbers", {"0001.ari", "0002.ari", "0004.ari"}, {{"[0001-0004].ari", 1, 4, 3, Ranges{{3, 3}}}}, {}},
      {"the same number twice counts once", {"a.1.jpg", "a.01.jpg", "a.2.jpg"}, {{"a.[1-2].jpg", 1, 2, 2, {}}}, {}},
  };
  for (const auto& c : cases) {
    // The views borrow from c.names, which stays alive for the whole iteration.
    std::vector<std::string_view> views(c.names.begin(), c.names.end());
    SequenceGrouping g = group_image_sequences(views);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(g.sequences.size(), c.sequences.size()) << c.what;
    size_t members = 0;
    for (size_t i = 0; i < c.sequences.size(); ++i) {
      const ImageSequence& s = g.sequences[i];
      EXPECT_EQ(s.display_name(), c.sequences[i].display) << c.what;
      EXPECT_EQ(s.first_frame, c.sequences[i].first) << c.what;
      EXPECT_EQ(s.last_frame, c.sequences[i].last) << c.what;
      EXPECT_EQ(s.frame_count, c.sequences[i].count) << c.what;
      EXPECT_EQ(s.missing, c.sequences[i].missing) << c.what;
      members += s.members.size();
    }
    std::vector<std::string> others;
    // Turns the indices back into names, so a failure prints something readable.
    for (size_t i : g.others) others.push_back(c.names[i]);
    EXPECT_EQ(others, c.others) << c.what;
    // Together the two sides must account for the whole listing, so a name that was dropped or
    // claimed twice shows up here.
    EXPECT_EQ(members + g.others.size(), c.names.size()) << c.what;
  }
}

TEST(ImageSequences, MembersAreInFrameOrderWhateverTheListingOrder) {
  std::vector<std::string_view> names = {"s.0003.exr", "s.0001.exr", "s.0002.exr"};
  SequenceGrouping g = group_image_sequences(names);
  ASSERT_EQ(g.sequences.size(), 1u);
  // Frame 1 is at listing index 1, frame 2 at index 2 and frame 3 at index 0.
  EXPECT_EQ(g.sequences[0].members, (std::vector<size_t>{1, 2, 0}));
}

}  // namespace
}  // namespace lumora
