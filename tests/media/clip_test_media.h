// Real clips made with ffmpeg for the clip tests (cached like the other test
// media, see tests/support/volumes.h).
#pragma once

#include <string>

namespace lumora::testing {

// ProRes 422 HQ 3840x2160 at 24000/1001, two frames, stereo 24-bit PCM,
// start timecode 01:02:03:04, reel "A003".
std::string prores_hq_uhd_mov();
// ProRes 422 at 30000/1001 with the drop-frame start 00:59:59;28.
std::string prores_drop_frame_mov();
// DNxHR HQX 1920x1080 at 25 in MXF OP1a, start timecode 10:00:00:00, reel
// "B012".
std::string dnxhr_hqx_mxf();
// H.264 High 1280x720 at 30000/1001 in MP4, no timecode.
std::string h264_high_mp4();
// H.264 High 1920x1080 at 30000/1001 in an MPEG transport stream (as
// AVCHD cameras write .MTS files).
std::string h264_mts();
// H.265 Main 10 320x240 at 25 in QuickTime.
std::string hevc_main10_mov();
// Mono 24-bit 48 kHz broadcast wave, half a second, time reference
// 172800000 samples (01:00:00 at 48 kHz).
std::string bext_wav();
// The first `bytes` of the ProRes clip (its header lies at the end).
std::string truncated_mov(size_t bytes = 4096);

}  // namespace lumora::testing
