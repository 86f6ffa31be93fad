// The benchmark tree, shared by the benchmarks: a deterministic tree shaped
// like a film drive (dailies clips with sidecars, long VFX image sequences,
// audio and documents, all sparse files), generated once and cached under
// <base>/drive-<files>.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumora::bench {

// Small deterministic generator (no library randomness: the tree must be
// the same on every machine and every run).
struct Lcg {
  uint64_t state;
  uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 17;
  }
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

class Generator {
 public:
  Generator(std::string root, long files) : root_(std::move(root)), target_(files) {}

  void run() {
    Lcg rng{42};
    int day = 0, shot = 0;
    while (made_ < target_) {
      // One shooting day of dailies: 4 cameras, clips with sidecars.
      ++day;
      char day_dir[64];
      std::snprintf(day_dir, sizeof day_dir, "DAILIES/Day_%03d", day);
      for (char cam = 'A'; cam <= 'D' && made_ < target_; ++cam) {
        long clips = static_cast<long>(rng.between(20, 60));
        for (long c = 1; c <= clips && made_ < target_; ++c) {
          char name[96];
          std::snprintf(name, sizeof name, "%c%03dC%03d_2301%02d_R1%c%c.mov", cam, day % 1000,
                        static_cast<int>(c), day % 28 + 1, 'A' + static_cast<char>(c % 26),
                        'K' + static_cast<char>(day % 10));
          std::string dir = std::string(day_dir) + "/Cam" + cam + "/" + name;
          dir.resize(dir.size() - 4);
          file(dir, std::string(name), rng.between(500ull << 20, 40ull << 30));
          file(dir, std::string(name, std::strlen(name) - 4) + ".xml", rng.between(2000, 9000));
        }
      }
      // VFX shots: plate and render sequences of 50 to 250 frames.
      for (int s = 0; s < 6 && made_ < target_; ++s) {
        ++shot;
        char shot_dir[64];
        std::snprintf(shot_dir, sizeof shot_dir, "VFX/SQ%03d/SH%04d", shot / 40 + 1, shot * 10);
        for (const char* kind : {"plates", "renders/comp_v003"}) {
          long frames = static_cast<long>(rng.between(50, 250));
          uint64_t frame_size = rng.between(8ull << 20, 60ull << 20);
          for (long f = 0; f < frames && made_ < target_; ++f) {
            char name[96];
            std::snprintf(name, sizeof name, "SH%04d_%s.%07ld.exr", shot * 10,
                          kind[0] == 'p' ? "plate_v001" : "comp_v003", 1001 + f);
            file(std::string(shot_dir) + "/" + kind, name, frame_size + rng.between(0, 1 << 20));
          }
        }
      }
      // Sound and paperwork.
      for (int a = 0; a < 8 && made_ < target_; ++a) {
        char name[64];
        std::snprintf(name, sizeof name, "Day%03d_T%02d_Sc%02d.wav", day, a + 1, a * 3 + 1);
        file("AUDIO/Day_" + std::to_string(day), name, rng.between(10ull << 20, 900ull << 20));
      }
      if (made_ < target_)
        file("DOCS/Reports", "Camera_Report_Day_" + std::to_string(day) + ".pdf",
             rng.between(50000, 900000));
    }
  }
  long made() const { return made_; }

 private:
  void file(const std::string& dir, const std::string& name, uint64_t size) {
    const std::string full_dir = root_ + "/" + dir;
    if (full_dir != last_dir_) {
      std::filesystem::create_directories(full_dir);
      last_dir_ = full_dir;
    }
    const std::string path = full_dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    ::close(fd);
    ++made_;
  }
  std::string root_;
  long target_;
  long made_ = 0;
  std::string last_dir_;
};

// The tree of `files` files under `base` (made on first use); returns its
// root.
inline std::string ensure_bench_tree(const std::string& base, long files) {
  namespace fs = std::filesystem;
  const std::string root = base + "/drive-" + std::to_string(files);
  const std::string marker = root + ".complete";
  if (!fs::exists(marker)) {
    std::printf("generating %ld files under %s ...\n", files, root.c_str());
    std::fflush(stdout);
    fs::remove_all(root);
    const auto start = std::chrono::steady_clock::now();
    Generator gen(root, files);
    gen.run();
    std::ofstream(marker) << gen.made() << "\n";
    std::printf("generated %ld files in %.1f s\n", gen.made(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return root;
}

}  // namespace lumora::bench
