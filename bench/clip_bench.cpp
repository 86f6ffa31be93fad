// Clip probe benchmark.
//
// Makes (once, cached in --dir) a drive of --files real media files from a
// few clips ffmpeg renders: ProRes 422 HQ and DNxHR HQX in MOV and MXF,
// H.264 MP4 and broadcast WAV, in folders of 100, with camera-style names.
// Put --dir on tmpfs (the default /dev/shm is). Then, side by side on the
// same number of threads (--threads, default 4):
//
//   walk              the catalog walk alone (build_tree)
//   probe stage       walk + the clip probe stage through lumora-probe
//                     workers (every clip probed: empty clips document)
//   rescan            walk + the stage with the document just made (nothing
//                     changed, nothing probed)
//   catalog scan      what a scan does without clips (walk, catalog
//                     document, fingerprint, compressed local file), against
//                     the same with the unchanged clip stage added (sizes
//                     and times of the clips, the start of the stored clips
//                     document): the median of 7 interleaved runs of each
//   ffprobe per file  one `ffprobe -show_format -show_streams` per file
//   mediainfo per file one `mediainfo --Output=JSON` per file
//
// and prints clips per second, the rescan against the walk, and the peak
// memory of this process and of the largest worker.
//
//   clip_bench [--files 2000] [--dir /dev/shm/lumora-clip-bench] [--threads 4]
//              [--worker PATH] [--no-tools]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/fs.h"
#include "agent/base/process.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/tree.h"
#include "agent/media/probe_stage.h"
#include "agent/media/probe_supervisor.h"

using namespace lumora;
namespace fs = std::filesystem;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double max_rss_mib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss / 1024.0;
}

// Whether ffmpeg ran in this process: its peak memory then hides the
// workers' (both count as children).
bool rendered = false;

void ffmpeg(const std::string& out, std::vector<std::string> args) {
  if (fs::exists(out)) return;
  rendered = true;
  std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out + ".tmp" + fs::path(out).extension().string());
  auto r = run_command(argv, std::chrono::minutes(5));
  if (!r || r->exit_status != 0) {
    std::fprintf(stderr, "ffmpeg failed for %s: %s\n", out.c_str(), r ? r->err.c_str() : "missing");
    std::exit(1);
  }
  fs::rename(argv.back(), out);
}

// The source clips, three frames each (a second of sound for the WAV), so
// 2,000 of them take about 2 GB of tmpfs.
std::vector<std::string> make_sources(const std::string& dir) {
  fs::create_directories(dir);
  const std::string prores = dir + "/prores.mov", dnx_mov = dir + "/dnxhr.mov", dnx_mxf = dir + "/dnxhr.mxf",
                    h264 = dir + "/h264.mp4", wav = dir + "/bext.wav";
  ffmpeg(prores, {"-i", "testsrc=size=1920x1080:rate=24000/1001", "-f", "lavfi", "-i", "sine=r=48000",
                  "-frames:v", "3", "-t", "0.125", "-c:v", "prores_ks", "-profile:v", "3", "-c:a",
                  "pcm_s24le", "-timecode", "01:00:00:00", "-metadata:s:v:0", "reel_name=A001"});
  ffmpeg(dnx_mov, {"-i", "testsrc=size=1920x1080:rate=25", "-frames:v", "3", "-c:v", "dnxhd",
                   "-profile:v", "dnxhr_hqx", "-pix_fmt", "yuv422p10le", "-timecode", "10:00:00:00"});
  ffmpeg(dnx_mxf, {"-i", "testsrc=size=1920x1080:rate=25", "-frames:v", "3", "-c:v", "dnxhd",
                   "-profile:v", "dnxhr_hqx", "-pix_fmt", "yuv422p10le", "-timecode", "10:00:00:00"});
  ffmpeg(h264, {"-i", "testsrc=size=1280x720:rate=30000/1001", "-frames:v", "3", "-c:v", "libx264",
                "-profile:v", "high", "-pix_fmt", "yuv420p"});
  ffmpeg(wav, {"-i", "sine=r=48000", "-t", "1", "-c:a", "pcm_s24le", "-write_bext", "1", "-metadata",
               "time_reference=172800000"});
  return {prores, dnx_mov, dnx_mxf, h264, wav};
}

std::vector<std::string> make_drive(const std::string& drive, const std::vector<std::string>& sources,
                                    int files) {
  std::vector<std::string> all;
  for (int i = 0; i < files; ++i) {
    const std::string& src = sources[i % sources.size()];
    char name[96];
    std::snprintf(name, sizeof name, "/REEL%03d/A%03dC%03d_270104_R1AB%s", i / 100, i / 100 + 1, i % 100 + 1,
                  fs::path(src).extension().c_str());
    const std::string path = drive + name;
    if (!fs::exists(path)) {
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(src, path);
    }
    all.push_back(path);
  }
  return all;
}

// Runs `argv + file` for every file on `threads` threads; returns seconds.
double run_per_file(const std::vector<std::string>& files, std::vector<std::string> argv, unsigned threads,
                    int& failures) {
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  const double t0 = now_s();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        std::vector<std::string> a = argv;
        a.push_back(files[i]);
        auto r = run_command(a, std::chrono::seconds(60));
        if (!r || r->exit_status != 0 || r->out.empty()) ++failed;
      }
    });
  }
  for (auto& t : pool) t.join();
  failures = failed;
  return now_s() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  std::string dir = "/dev/shm/lumora-clip-bench";
  unsigned threads = 4;
  std::string worker = program_dir() + "/../agent/lumora-probe";
  bool tools = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--files") files = std::atoi(next().c_str());
    else if (a == "--dir") dir = next();
    else if (a == "--threads") threads = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (a == "--worker") worker = next();
    else if (a == "--no-tools") tools = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const std::vector<std::string> sources = make_sources(dir + "/sources");
  const std::string drive = dir + "/drive-" + std::to_string(files);
  const std::vector<std::string> all = make_drive(drive, sources, files);
  std::printf("%d media files in %s, %u threads, worker %s\n", files, drive.c_str(), threads, worker.c_str());

  const double w0 = now_s();
  BuildResult walked = build_tree(drive);
  const double walk = now_s() - w0;
  std::printf("walk                %8.3f s  (%lld files)\n", walk, static_cast<long long>(walked.file_count));

  ClipsDocument doc;
  {
    ProbeSupervisor supervisor(process_probe_launcher(worker), {.workers = threads});
    // Walk and stage, as a scan runs them; returns seconds.
    auto scan = [&](ClipsDocument previous, ProbeProgress& progress) {
      const double t0 = now_s();
      BuildResult tree = build_tree(drive);
      ProbeStageResult r = run_probe_stage(drive, *tree.tree, std::move(previous),
                                           [&](const std::string& p, const std::atomic<bool>& stop) {
                                             return supervisor.probe(p, &stop);
                                           },
                                           threads, progress, "now");
      const double seconds = now_s() - t0;
      doc = std::move(r.document);
      return seconds;
    };
    ClipsDocument empty;
    empty.slug = "bench";
    ProbeProgress progress;
    const double stage = scan(empty, progress);
    std::printf("probe stage         %8.3f s  %8.0f clips/s  (%lld probed, %lld failed, %lld worker starts)\n",
                stage, files / stage, static_cast<long long>(progress.probed.load()),
                static_cast<long long>(progress.failed.load()),
                static_cast<long long>(supervisor.stats().starts));
    ProbeProgress again;
    ClipsDocument first = doc;
    const double rescan = scan(std::move(first), again);
    std::printf("rescan (unchanged)  %8.3f s  = %.2fx the walk  (%lld probed, %lld cached)\n", rescan,
                rescan / walk, static_cast<long long>(again.to_probe.load()),
                static_cast<long long>(again.cached.load()));

    // A catalog scan as the agent makes it, with and without the clips.
    const std::string catalogs = dir + "/catalogs";
    make_dirs(catalogs);
    auto catalog_scan = [&](bool clips) {
      const double t0 = now_s();
      BuildResult tree = build_tree(drive);
      CatalogDocument cat = make_catalog_document("bench", "Bench", "drive", drive, false, "now", "Unknown",
                                                  DiskUsage{}, tree);
      if (catalog_content_fingerprint(cat).empty()) std::fprintf(stderr, "no fingerprint\n");
      write_local_catalog_compressed(catalogs, "bench", compress_catalog_document(cat));
      if (clips) {
        ProbeProgress p;
        PreviousClips stored{stored_clips_sources_hash(catalogs, "bench"),
                             [&] { return read_clips_document(catalogs, "bench"); }};
        ProbeStageResult r = run_probe_stage(drive, *tree.tree, stored,
                                             [&](const std::string& path, const std::atomic<bool>& stop) {
                                               return supervisor.probe(path, &stop);
                                             },
                                             threads, p, "now");
        if (p.to_probe.load() != 0 || !r.unchanged) std::fprintf(stderr, "the unchanged rescan probed or changed\n");
      }
      return now_s() - t0;
    };
    doc.slug = "bench";
    write_clips_document(catalogs, doc);
    std::vector<double> plain, with_clips;
    for (int round = 0; round < 7; ++round) {
      plain.push_back(catalog_scan(false));
      with_clips.push_back(catalog_scan(true));
    }
    std::sort(plain.begin(), plain.end());
    std::sort(with_clips.begin(), with_clips.end());
    std::printf("catalog scan        %8.4f s  without clips, %8.4f s with the unchanged clips = %.2fx (medians)\n",
                plain[3], with_clips[3], with_clips[3] / plain[3]);
  }  // the workers are reaped here, so their peak counts below
  const double worker_peak = max_rss_mib(RUSAGE_CHILDREN);

  if (tools) {
    int failed = 0;
    double t = run_per_file(all, {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams"},
                            threads, failed);
    std::printf("ffprobe per file    %8.3f s  %8.0f clips/s  (%d failed)\n", t, files / t, failed);
    t = run_per_file(all, {"mediainfo", "--Output=JSON"}, threads, failed);
    std::printf("mediainfo per file  %8.3f s  %8.0f clips/s  (%d failed)\n", t, files / t, failed);
  }
  if (rendered)
    std::printf("peak RSS: this process %.1f MiB, largest probe worker not known (ffmpeg ran first: run again)\n",
                max_rss_mib(RUSAGE_SELF));
  else
    std::printf("peak RSS: this process %.1f MiB, largest probe worker %.1f MiB\n", max_rss_mib(RUSAGE_SELF),
                worker_peak);
  return 0;
}
