/*
 * Checks parse_camera_name() with names that fit a scheme and names that fit none, then how parsed
 * fields reach a ClipMedia and how RED folders and segments are recognised. The parser and
 * apply_camera_name() are tested apart: the second gets a hand-made CameraName. Folders are given
 * as plain names, so no test needs files on disk.
 */
#include "agent/media/camera_naming.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(CameraNaming, EachSchemeGivesCameraReelAndClip) {
  struct Case {
    const char* name;
    CameraName expected;
  } cases[] = {
      {"A004C010_20100610_R1JL.mxf", {"ARRI", "A", "A004", "C010"}},
      {"B001C002_140101_R0AB.mov", {"ARRI", "B", "B001", "C002"}},
      {"A001_C001_12046M_001.R3D", {"RED", "A", "A001", "C001"}},
      {"A001_C003_12046M.RDC", {"RED", "A", "A001", "C003"}},
      {"A001_08221540_C001.braw", {"Blackmagic", "A", "A001", "C001"}},
      {"C0001.MP4", {"Sony", "", "", "C0001"}},
      {"C0042M01.XML", {"Sony", "", "", "C0042"}},
      {"A_0001C001_190325_XY01.MXF", {"Canon", "A", "A_0001", "C001"}},
  };
  for (const auto& c : cases) {
    auto got = parse_camera_name(c.name);
    // Ends the test when no scheme fits, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(CameraNaming, OtherNamesFitNoScheme) {
  // Among these are near misses: lower-case letters, five digits after the C, and a RED clip
  // number of two digits.
  for (const char* name : {"SH010_comp_v003.1001.exr", "interview final.mov", "a004c010_20100610_r1jl.mxf",
                           "C00001.MP4", "A001_C01_12046M.R3D", "", "DCIM"}) {
    EXPECT_FALSE(parse_camera_name(name)) << name;
  }
}

TEST(CameraNaming, AReelTheFileCarriesWins) {
  CameraName name{"ARRI", "A", "A004", "C010"};
  ClipMedia from_name;
  apply_camera_name(from_name, name);
  EXPECT_EQ(from_name.reel, "A004");
  EXPECT_EQ(from_name.camera, "A");
  EXPECT_EQ(from_name.clip_number, "C010");
  ClipMedia carried;
  carried.reel = "TAPE 7";
  apply_camera_name(carried, name);
  EXPECT_EQ(carried.reel, "TAPE 7");
  EXPECT_EQ(carried.clip_number, "C010");
}

TEST(CameraNaming, RedFoldersAndTheirSpannedSegments) {
  EXPECT_TRUE(is_red_magazine_folder("A001_12046M.RDM"));
  EXPECT_TRUE(is_red_clip_folder("A001_C001_12046M.rdc"));
  // An extension with nothing before it names no clip.
  EXPECT_FALSE(is_red_clip_folder(".RDC"));
  EXPECT_FALSE(is_red_clip_folder("A001_C001_12046M"));
  // The segments go in as 010, 002, 001 and must come out ascending, without the two other files.
  EXPECT_EQ(red_clip_segments({"A001_C001_12046M_010.R3D", "A001_C001_12046M_002.R3D", "notes.txt",
                               "A001_C001_12046M_001.R3D", "A001_C001_12046M.RMD"}),
            (std::vector<std::string>{"A001_C001_12046M_001.R3D", "A001_C001_12046M_002.R3D",
                                      "A001_C001_12046M_010.R3D"}));
}

}  // namespace
}  // namespace lumora
