/*
 * Makes the small clips that the probe tests read and returns the path of each. The generators
 * hand a file name and ffmpeg arguments to generate_test_media. truncated_mov instead cuts its
 * file from the ProRes clip, so it does its own caching in media_cache_dir.
 */
#include "tests/media/clip_test_media.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "tests/support/volumes.h"

namespace lumora::testing {

std::string prores_hq_uhd_mov() {
  // ffmpeg input options apply to the next -i alone, so the second input needs its own -f lavfi.
  // Two frames last 2 * 1001 / 24000 = 0.0834 s, and -t ends the tone there too.
  return generate_test_media(
      "clip_prores_hq_uhd.mov",
      {"-i", "testsrc=size=3840x2160:rate=24000/1001", "-f", "lavfi", "-i", "sine=r=48000", "-frames:v",
       "2", "-t", "0.0834", "-c:v", "prores_ks", "-profile:v", "3", "-c:a", "pcm_s24le", "-ac", "2",
       "-timecode", "01:02:03:04", "-metadata:s:v:0", "reel_name=A003"});
}

std::string prores_drop_frame_mov() {
  // The semicolon marks drop-frame counting. The three frames are 00:59:59;28, 00:59:59;29 and
  // 01:00:00;00, as no numbers are dropped at a full hour.
  return generate_test_media("clip_prores_df.mov",
                             {"-i", "testsrc=size=320x180:rate=30000/1001", "-frames:v", "3", "-c:v",
                              "prores_ks", "-profile:v", "2", "-timecode", "00:59:59;28"});
}

std::string dnxhr_hqx_mxf() {
  return generate_test_media(
      "clip_dnxhr_hqx.mxf",
      {"-i", "testsrc=size=1920x1080:rate=25", "-frames:v", "2", "-c:v", "dnxhd", "-profile:v",
       "dnxhr_hqx", "-pix_fmt", "yuv422p10le", "-timecode", "10:00:00:00", "-metadata", "reel_name=B012"});
}

std::string h264_high_mp4() {
  return generate_test_media("clip_h264_high.mp4",
                             {"-i", "testsrc=size=1280x720:rate=30000/1001", "-frames:v", "3", "-c:v",
                              "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p"});
}

std::string h264_mts() {
  return generate_test_media("clip_h264.mts",
                             {"-i", "testsrc=size=1920x1080:rate=30000/1001", "-frames:v", "3", "-c:v",
                              "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-f", "mpegts"});
}

std::string hevc_main10_mov() {
  return generate_test_media("clip_hevc_main10.mov",
                             {"-i", "testsrc=size=320x240:rate=25", "-frames:v", "3", "-c:v", "libx265",
                              "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error"});
}

std::string bext_wav() {
  return generate_test_media("clip_bext.wav", {"-i", "sine=r=48000", "-t", "0.5", "-c:a", "pcm_s24le",
                                               "-write_bext", "1", "-metadata", "time_reference=172800000"});
}

std::string truncated_mov(size_t bytes) {
  const std::string target = media_cache_dir() + "/clip_truncated_" + std::to_string(bytes) + ".mov";
  // The size is part of the name, so cuts of different lengths never share a file.
  if (std::filesystem::exists(target)) return target;
  std::ifstream in(prores_hq_uhd_mov(), std::ios::binary);
  std::string data(bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  // Written under a name of this process and then renamed, so a test running in parallel never
  // finds a half-written clip. The temporary stream closes at the end of its statement, before the
  // rename.
  const std::string tmp = target + ".tmp-" + std::to_string(::getpid());
  std::ofstream(tmp, std::ios::binary).write(data.data(), in.gcount());
  std::filesystem::rename(tmp, target);
  return target;
}

}  // namespace lumora::testing
