// The status image drawn with cairo, from the same drawing steps as on the
// Mac, and written as PNG.
#pragma once

#include <string>

namespace lumora::menubar {

// Renders the 18 by 18 point image at `scale` pixels per point to a PNG file.
// Returns false when the file cannot be written.
bool write_status_image_png(bool running, const std::string& path, int scale = 1);

}  // namespace lumora::menubar
