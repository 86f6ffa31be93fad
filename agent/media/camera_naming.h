// Camera, reel (card) and clip number from the names cameras give their
// clips, as a table of the common schemes:
//
//   ARRI        A004C010_20100610_R1JL.mxf   camera A, reel A004, clip C010
//   RED         A001_C001_12046M_001.R3D     camera A, reel A001, clip C001
//   Blackmagic  A001_08221540_C001.braw      camera A, reel A001, clip C001
//   Sony        C0001.MP4                    clip C0001
//   Canon       A_0001C001_190325_XY01.MXF   camera A, reel A_0001, clip C001
//
// RED records a clip as a folder "<clip>.RDC" of spanned segments
// "<clip>_001.R3D", "<clip>_002.R3D", ... inside a magazine folder
// "<reel>_<id>.RDM"; such a folder counts as one clip. Pure functions, any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/media/clip_media.h"

namespace lumora {

struct CameraName {
  std::string scheme;       // "ARRI", "RED", "Blackmagic", "Sony", "Canon"
  std::string camera;       // "" when the scheme has none
  std::string reel;
  std::string clip_number;
  bool operator==(const CameraName&) const = default;
};

// The camera name of a clip's file or folder name (its extension and
// anything after the scheme's fields ignored); nullopt when no scheme fits.
std::optional<CameraName> parse_camera_name(std::string_view name);

// Sets the camera letter and clip number of `media` from `name`, and its
// reel unless the file carries one (the file's reel wins).
void apply_camera_name(ClipMedia& media, const CameraName& name);

// Folder names of a RED magazine and clip (".RDM", ".RDC", any case).
bool is_red_magazine_folder(std::string_view name);
bool is_red_clip_folder(std::string_view name);
// The ".R3D" segments among the names of a clip folder, in segment order
// (by the number after the last "_"); other names are left out.
std::vector<std::string> red_clip_segments(const std::vector<std::string>& names);

}  // namespace lumora
