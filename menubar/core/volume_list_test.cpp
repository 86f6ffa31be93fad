/*
 * Checks the volume list functions on literal inputs, without touching a file system. The cases
 * cover building and merging lists, choosing folders, both JSON forms and trimming. Malformed
 * UTF-8 appears on purpose, since trimming must keep it and serialising must fail on it without
 * throwing to the caller.
 */
#include "menubar/core/volume_list.h"

#include <gtest/gtest.h>

namespace lumora::menubar {
namespace {

std::vector<std::string> names_of(const std::vector<VolumeEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(VolumeListTest, BuildsTrimsFiltersDeduplicatesAndSorts) {
  struct Case {
    std::vector<std::string> listing;
    std::vector<std::string> names;
  } cases[] = {
      {{"beta", "Alpha", "alpha2"}, {"Alpha", "alpha2", "beta"}},
      {{".Trashes", ".hidden", "  ", "Media"}, {"Media"}},
      {{"Shoot", "SHOOT", "shoot"}, {"Shoot"}},  // first in listing order wins
      {{"  Card 01 \n"}, {"Card 01"}},
      {{"b", "B "}, {"b"}},
      // Sorting compares composed forms: "é" written decomposed sorts with the composed one.
      {{"e\xcc\x81" "b", "\xc3\xa9" "a", "f"}, {"f", "\xc3\xa9" "a", "e\xcc\x81" "b"}},
      // Full Unicode lower-casing: "Ä" sorts with "ä".
      {{"\xc3\xa4z", "\xc3\x84" "a"}, {"\xc3\x84" "a", "\xc3\xa4z"}},
  };
  // A plain vector of strings selects the optional overload, so these names are placed under
  // /Volumes. In the composed-form case "f" (U+0066) comes before "é" (U+00E9), and the two
  // accented names are then ordered by their second letter.
  for (const Case& c : cases) {
    EXPECT_EQ(names_of(build_volume_list(c.listing)), c.names);
  }
  auto list = build_volume_list(std::vector<std::string>{"  Card 01 \n"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "/Volumes/Card 01");
  EXPECT_TRUE(list[0].isMounted);
  EXPECT_TRUE(build_volume_list(std::nullopt).empty());
}

// The nullopt listing is skipped without ending the merge, and the trailing slash on the last
// folder does not double in its path. Order follows the names backup, card, usb, not the folders.
TEST(VolumeListTest, SeveralFoldersMergeIntoOneSortedList) {
  auto list = build_volume_list(std::vector<FolderListing>{
      {"/media/alice", std::vector<std::string>{"USB", ".hidden", "card"}},
      {"/run/media/alice", std::nullopt},
      {"/run/media/alice/", std::vector<std::string>{"Backup"}},
  });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "/run/media/alice/Backup");
  EXPECT_EQ(list[1].path, "/media/alice/card");
  EXPECT_EQ(list[2].path, "/media/alice/USB");
}

TEST(VolumeListTest, FoldersAreVolumesWhereItExistsElseTheDesktopMediaFolders) {
  using Folders = std::vector<std::string>;
  EXPECT_EQ(volume_folders("", true, "alice"), (Folders{"/Volumes", "/media/alice", "/run/media/alice"}));
  EXPECT_EQ(volume_folders("", false, "alice"), (Folders{"/media/alice", "/run/media/alice"}));
  // This result comes from the final fallback, whereas the next one comes from the folder
  // existing.
  EXPECT_EQ(volume_folders("", false, ""), Folders{"/Volumes"});
  EXPECT_EQ(volume_folders("", true, ""), Folders{"/Volumes"});
  EXPECT_EQ(volume_folders(" /mnt/usb/ , relative, ,/srv/drives", true, "alice"),
            (Folders{"/mnt/usb", "/srv/drives"}));
}

TEST(VolumeListTest, SignatureSortsKeysAndFallsBackToTheCount) {
  std::vector<VolumeEntry> list{{"A", "/Volumes/A", true}};
  EXPECT_EQ(volume_list_signature(list), R"([{"isMounted":true,"name":"A","path":"/Volumes/A"}])");
  EXPECT_EQ(volume_list_signature({}), "[]");
  // The byte 0xff cannot occur in UTF-8, so dump throws: the signature becomes the count of two
  // entries and the body is nullopt.
  std::vector<VolumeEntry> bad{{"x\xff", "/Volumes/x\xff", true}, {"B", "/Volumes/B", true}};
  EXPECT_EQ(volume_list_signature(bad), "2");
  EXPECT_FALSE(volume_sync_body(bad, "r").has_value());
}

TEST(VolumeListTest, BodyKeepsMemberOrder) {
  std::vector<VolumeEntry> list{{"A", "/Volumes/A", true}};
  EXPECT_EQ(*volume_sync_body(list, "app-launch"),
            R"({"volumes":[{"name":"A","path":"/Volumes/A","isMounted":true}],"source":"menu-app","event":"app-launch"})");
  EXPECT_EQ(*volume_sync_body({}, "coalesced"), R"({"volumes":[],"source":"menu-app","event":"coalesced"})");
}

// The first input begins with U+00A0 and ends with U+2028, and its inner space stays. In the last
// one the space goes, then the malformed byte stops the backward scan.
TEST(VolumeListTest, TrimsUnicodeSpaceAndLineBreaks) {
  EXPECT_EQ(trim_space_and_newlines("\xc2\xa0\t x y \r\n\xe2\x80\xa8"), "x y");
  EXPECT_EQ(trim_space_and_newlines(" \n "), "");
  EXPECT_EQ(trim_space_and_newlines("a\xff "), "a\xff");
}

}  // namespace
}  // namespace lumora::menubar
