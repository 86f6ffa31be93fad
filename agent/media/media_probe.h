// Reading a media file's headers in this process with libavformat.
//
// Only the worker program (probe_worker_main.cpp) links this: media files
// are untrusted, so the agent never parses them itself. The probe opens the
// file through the "file" protocol only (a playlist or reference file cannot
// make it open another file or the network), with a small set of demuxers,
// reads the container headers (at most kProbeBytes) and, for codecs whose
// profile lives in the bitstream (H.264, H.265, DNxHD/DNxHR), the first
// packet of the video stream. Nothing is decoded.
#pragma once

#include <string>

#include "agent/media/clip_media.h"

namespace lumora {

inline constexpr int64_t kProbeBytes = 1 << 20;
// The rate at which an audio file's start (a time of day, with no frames of
// its own) is written as a timecode when the file names no video rate.
inline constexpr Rational kAudioTimecodeRate{24, 1};

// Never throws: a file that cannot be read gives a ClipMedia with only
// `probe_error` ("probe failed: <reason>").
ClipMedia probe_media_file(const std::string& path);

}  // namespace lumora
