// Real volumes and real media files for integration tests.
//
// VolumeSandbox works only inside a private mount namespace (tests
// registered with ROOT_NS): it mounts a tmpfs over /Volumes (or another
// top-level folder such as /media), so the host's folder (created empty when
// missing) is never touched, and mounts one tmpfs per volume at
// /Volumes/<Name>. An "ejected" volume is a plain folder left
// under /Volumes, which the availability test must not accept.
//
// The media helpers generate small real files with Debian's ffmpeg and cache
// them under $LUMORA_BINARY_DIR/test-media, so each is made once per build.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumora::testing {

class VolumeSandbox {
 public:
  // Mounts the tmpfs over /Volumes. Throws std::runtime_error when not root
  // or not in a private mount namespace (check unavailable_reason() first
  // and skip the test).
  VolumeSandbox() : VolumeSandbox(root()) {}
  // The same over `folder` (absolute) instead of /Volumes.
  explicit VolumeSandbox(std::string folder);
  // Unmounts every volume and the folder itself.
  ~VolumeSandbox();
  VolumeSandbox(const VolumeSandbox&) = delete;
  VolumeSandbox& operator=(const VolumeSandbox&) = delete;

  // "" when a sandbox can be made here, else why not.
  static std::string unavailable_reason();

  // Mounts a tmpfs of `size_bytes` at <folder>/<name> (`name` may hold
  // folders, made first); returns the path.
  std::string mount_volume(const std::string& name, uint64_t size_bytes = 64ull << 20);
  // Unmounts /Volumes/<name> and removes its mount-point folder (as macOS
  // does on eject); leave_folder keeps the empty folder behind.
  void eject_volume(const std::string& name, bool leave_folder = false);
  // A plain folder /Volumes/<name> that is not a mount point.
  std::string add_ejected_folder(const std::string& name);

  static std::string root() { return "/Volumes"; }

 private:
  std::string folder_;
  std::vector<std::string> mounted_;
};

// Writes `size` bytes of zeros (a sparse file when `sparse`) at `path`,
// creating parent folders.
void write_test_file(const std::string& path, uint64_t size, bool sparse = true);
void make_test_dirs(const std::string& path);
// Fills the volume holding `folder` with one file, "<folder>/filler", until
// the next write fails with ENOSPC (throws std::runtime_error otherwise).
void fill_volume(const std::string& folder);
void copy_test_file(const std::string& from, const std::string& to);

// The cache folder for generated media: $LUMORA_BINARY_DIR/test-media (or a
// folder under /tmp when unset).
std::string media_cache_dir();
// The file `file_name` in the cache folder, made once by running ffmpeg with
// "-f lavfi" followed by `args` and the output path.
std::string generate_test_media(const std::string& file_name, std::vector<std::string> args);
// A one-frame ProRes 422 HQ .mov whose video stream's encoder tag is
// "Apple ProRes 422 HQ" (or `encoder` when given).
std::string prores_mov(const std::string& encoder = "Apple ProRes 422 HQ");
// A one-frame DNxHD video in an .mxf container.
std::string dnxhd_mxf();
// A one-frame MPEG-4 .mov carrying the encoder tag ffmpeg writes itself.
std::string plain_mov();
// Whether ffmpeg and ffprobe are on PATH.
bool have_ffmpeg();

}  // namespace lumora::testing

namespace lumora::testing {

// Runs `fn` in a forked child that has dropped to the unprivileged user
// 65534 (root cannot be refused access, so unreadable folders need this) and
// returns what `fn` returned. Throws std::runtime_error when the child fails.
std::string run_unprivileged(const std::function<std::string()>& fn);

// Runs `fn` in a forked child whose soft limit on open files is `limit`
// or, with `room`, that many descriptors more than the child has open, and
// returns what `fn` returned. Throws std::runtime_error when the child
// fails. The sanitizers need descriptors to look at a type they have not
// seen (or no longer remember): `warm_up` runs in the child before the
// limit is set and should meet what `fn` will meet (a walk, say).
std::string run_with_open_file_limit(rlim_t limit, bool room, const std::function<std::string()>& fn,
                                     const std::function<void()>& warm_up = {});

}  // namespace lumora::testing
