// Catalog scan benchmark.
//
// Generates (once, cached) a deterministic tree shaped like a film drive:
// dailies clips with sidecars, long VFX image sequences, audio and documents,
// all sparse files, then times one full catalog scan of it phase by phase
// (walk, document, compressed local file, fingerprint) next to a bare
// single-threaded metadata walk by find(1), and reports the peak RSS.
//
//   catalog_bench --files 1000000 [--dir /tmp/lumora-bench] [--compare-libdeflate]
//                 [--measure-dom] [--measure-upload] [--measure-retry] [--repeat N]
//                 [--no-find] [--walk-only] [--progress] [--threads N]
//
// --walk-only stops after the walk (for timing the walk alone with an
// outside timer); --progress walks with the progress counters and stop check
// that the agent's scans use; --threads N walks on N threads (by default
// as the agent does on a disk that does not seek: walk_threads_for()).
//
// Each run scans once; run it several times for a spread. --measure-upload
// times the broker's publish and touch request bodies made from the typed
// document against the same bodies made through a JSON DOM of it.
// --measure-retry times what a retried publish does with the catalog the
// scan stored: the publish body from the stored compressed bytes (and the
// summary read from them alone) against the body from the stored catalog
// read back as a JSON DOM. Each route runs in a child process of its own
// (N times, default 3), reporting the memory it adds on top of the scan's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef LUMORA_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "agent/catalog/catalog_payload.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/tree.h"
#include "agent/cloud/broker_http.h"
#include "agent/cloud/broker_sync.h"
#include "agent/base/fs.h"
#include "agent/base/platform/cpus.h"
#include "bench/bench_tree.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user + system) of this process so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A value of /proc/self/status ("VmRSS", "VmHWM") in MiB; -1 when absent.
double proc_status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
  }
  return -1;
}

struct Probe {
  double seconds = -1;
  double start_mib = 0;  // resident when the work began
  double peak_mib = 0;   // highest resident while it ran
  double output_mib = 0; // size of what it made
};

// Runs `work` (which returns the size of what it made) in a forked child, so
// each measurement starts from the parent's memory and none sees the peak of
// another. The child resets its high-water mark before starting.
Probe in_child(const std::function<size_t()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM := VmRSS
    Probe p;
    p.start_mib = proc_status_mib("VmRSS");
    auto start = Clock::now();
    size_t made = work();
    p.seconds = seconds_since(start);
    p.peak_mib = proc_status_mib("VmHWM");
    p.output_mib = made / 1048576.0;
    ssize_t n = write(fds[1], &p, sizeof p);
    _exit(n == static_cast<ssize_t>(sizeof p) ? 0 : 1);
  }
  close(fds[1]);
  Probe p;
  if (pid < 0 || read(fds[0], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) p = {};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return p;
}

struct Route {
  const char* name;
  std::function<size_t()> work;  // returns the size of what it made
};

// Runs each route `repeat` times, each in a fresh child.
template <size_t N>
void run_routes(const char* title, const Route (&routes)[N], int repeat) {
  std::printf("%s (each in a fresh child; +MiB over the %.1f MiB it starts with):\n", title,
              proc_status_mib("VmRSS"));
  for (const Route& r : routes) {
    std::printf("  %s", r.name);
    for (int i = 0; i < repeat; ++i) {
      Probe p = in_child(r.work);
      std::printf("  %6.3f s +%6.1f MiB", p.seconds, p.peak_mib - p.start_mib);
      if (i + 1 == repeat) std::printf("   (made %.2f MiB)\n", p.output_mib);
    }
  }
}

// The broker bodies from the typed document, next to the route the scan used
// to take: a JSON DOM of the whole catalog, then the bodies from it.
void measure_upload(const lumora::CatalogDocument& doc, int repeat) {
  using lumora::Json;
  const Json record = {{"slug", doc.slug}, {"ownerUid", "bench-owner"}, {"projectName", doc.projectName}};
  const auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const Route routes[] = {
      {"publish body, typed", [&] { return lumora::broker_publish_catalog_body(record, doc).size(); }},
      {"publish body, DOM  ",
       [&] {
         const Json dom = lumora::catalog_document_to_json(doc);
         const Json& drive = dom["drive"];
         const Json meta = {{"updatedAt", dom["updatedAt"]}, {"codec", dom["codec"]},
                            {"projectTotalBytes", dom["projectTotalBytes"]},
                            {"freeBytes", drive["freeBytes"]}, {"usedPercentage", drive["usedPercentage"]}};
         const Json body = {{"drive", record},
                            {"catalogGzipBase64",
                             lumora::base64_encode(lumora::compress_catalog_document(dom))},
                            {"catalogMeta", meta}};
         return dump(body).size();
       }},
      {"touch body, typed  ", [&] { return lumora::broker_touch_scan_body(doc).size(); }},
      {"touch body, DOM    ",
       [&] {
         const Json dom = lumora::catalog_document_to_json(doc);
         return dump(Json{{"catalog", dom}}).size();
       }},
  };
  run_routes("broker bodies", routes, repeat);
}

// A retried publish: the broker's publish body from the catalog the scan
// stored, taken as compressed bytes or read back as a JSON DOM (the route
// retries used to take).
void measure_retry(const std::string& store, const std::string& slug, int repeat) {
  using lumora::Json;
  const Json record = {{"slug", slug}, {"ownerUid", "bench-owner"}, {"projectName", "Bench"}};
  const auto stored = [&] {
    return lumora::CatalogPayload::from_compressed(
        lumora::read_local_catalog_compressed(store, slug).value());
  };
  const Route routes[] = {
      {"summary, stored bytes ", [&] { return stored().summary().dump().size(); }},
      {"publish body, stored  ",
       [&] { return lumora::broker_publish_catalog_body(record, stored()).size(); }},
      {"publish body, DOM     ",
       [&] {
         const Json dom = lumora::read_local_catalog_payload(store, slug).value();
         return lumora::broker_publish_catalog_body(record, dom).size();
       }},
  };
  run_routes("retry from the stored catalog", routes, repeat);
}

// Runs find(1) with its output sent to /dev/null; returns wall seconds and
// sets `cpu` to its CPU seconds.
double time_find(const std::string& root, double& cpu) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"find", root, "-printf", "%s\n"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status;
  rusage u{};
  wait4(pid, &status, 0, &u);
  cpu = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  posix_spawn_file_actions_destroy(&actions);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  long files = 20000;
  std::string base = "/tmp/lumora-bench";
  bool compare_libdeflate = false;
  bool skip_find = false;
  bool measure_dom = false;
  bool measure_upload_bodies = false;
  bool measure_retry_bodies = false;
  int repeat = 3;
  unsigned threads = 0;
  bool with_progress = false;
  bool walk_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::atol(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else if (a == "--compare-libdeflate") compare_libdeflate = true;
    else if (a == "--no-find") skip_find = true;
    else if (a == "--measure-dom") measure_dom = true;
    else if (a == "--measure-upload") measure_upload_bodies = true;
    else if (a == "--measure-retry") measure_retry_bodies = true;
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--progress") with_progress = true;
    else if (a == "--walk-only") walk_only = true;
    else if (a == "--threads" && i + 1 < argc) threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else {
      std::fprintf(stderr,
                   "usage: %s [--files N] [--dir DIR] [--compare-libdeflate] [--no-find] "
                   "[--measure-dom] [--measure-upload] [--measure-retry] [--repeat N] [--progress] "
                   "[--walk-only] [--threads N]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::string root = lumora::bench::ensure_bench_tree(base, files);

  // Warm the metadata caches the same way for both walkers.
  double find_s = -1, find_cpu = 0;
  if (!skip_find) {
    time_find(root, find_cpu);
    find_s = time_find(root, find_cpu);
  }

  const std::string store = base + "/store";
  lumora::make_dirs(store);

  const double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  // --progress walks as the agent's scans do: counting into a WalkProgress
  // and looking for a stop request at each folder.
  lumora::WalkProgress progress;
  lumora::BuildResult built = lumora::build_tree(root, false, 0, with_progress ? &progress : nullptr, threads);
  const unsigned walk_threads =
      threads ? threads : lumora::walk_threads_for(0, false, lumora::usable_cpu_count());
  double walk_s = seconds_since(t0);
  double walk_cpu = cpu_seconds() - cpu0;
  double rss_after_walk = peak_rss_mib();
  if (walk_only) {
    std::printf("walk        %8.3f s   cpu %.3f s (%lld files, %u threads%s)\n", walk_s, walk_cpu,
                static_cast<long long>(built.file_count), walk_threads, with_progress ? ", with progress" : "");
    return 0;
  }

  auto t1 = Clock::now();
  lumora::CatalogDocument doc = lumora::make_catalog_document(
      "bench-drive", "Bench", "Bench", root, false, "2026-01-01T00:00:00+00:00", "Unknown",
      lumora::DiskUsage{4'000'000'000'000, 1'000'000'000'000, 3'000'000'000'000}, built);
  double doc_s = seconds_since(t1);

  // In the order a scan that changed content runs them: fingerprint, then
  // the compressed form (deflated on the worker threads) and its file.
  auto t2 = Clock::now();
  std::string fingerprint = lumora::catalog_content_fingerprint(doc);
  double fp_s = seconds_since(t2);
  auto tc = Clock::now();
  std::string compressed = lumora::compress_catalog_document(doc);
  double compress_s = seconds_since(tc);
  auto tw = Clock::now();
  lumora::write_local_catalog_compressed(store, "bench-drive", compressed);
  double write_s = seconds_since(tw);
  double total_s = seconds_since(t0);
  double total_cpu = cpu_seconds() - cpu0;

  std::printf("tree: %ld files requested, %lld files, %lld folders, %lld bytes\n", files,
              static_cast<long long>(built.file_count), static_cast<long long>(built.folder_count),
              static_cast<long long>(doc.projectTotalBytes));
  std::printf("tree memory: %.1f MiB; compressed catalog: %.2f MiB\n",
              built.tree->memory_bytes() / 1048576.0, compressed.size() / 1048576.0);
  std::printf("walk        %8.3f s   cpu %.3f s (%u threads; peak RSS after walk %.1f MiB)\n", walk_s,
              walk_cpu, walk_threads, rss_after_walk);
  std::printf("document    %8.3f s\n", doc_s);
  std::printf("gzip        %8.3f s   (%u usable CPUs)\n", compress_s, lumora::usable_cpu_count());
  std::printf("local write %8.3f s\n", write_s);
  std::printf("fingerprint %8.3f s\n", fp_s);
  std::printf("scan total  %8.3f s   cpu %.3f s\n", total_s, total_cpu);
  if (find_s > 0)
    std::printf("find        %8.3f s   cpu %.3f s; scan/find wall %.2f, cpu %.2f\n", find_s,
                find_cpu, total_s / find_s, total_cpu / find_cpu);
  std::printf("peak RSS    %8.1f MiB\n", peak_rss_mib());
  std::printf("fingerprint %s\n", fingerprint.c_str());

  if (measure_upload_bodies) measure_upload(doc, repeat);
  if (measure_retry_bodies) measure_retry(store, "bench-drive", repeat);

  if (measure_dom) {
    // What a JSON DOM of the same catalog costs (for callers that convert).
    auto td = Clock::now();
    lumora::Json dom = lumora::catalog_document_to_json(doc);
    std::printf("JSON DOM: built in %.3f s; peak RSS now %.1f MiB\n", seconds_since(td),
                peak_rss_mib());
  }

#ifdef LUMORA_BENCH_LIBDEFLATE
  if (compare_libdeflate) {
    // libdeflate has no streaming interface: the whole JSON text must be in
    // memory first.
    auto ta = Clock::now();
    std::string text = lumora::catalog_document_compact_json(doc);
    double text_s = seconds_since(ta);
    auto tb = Clock::now();
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
    size_t n = libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    double deflate_s = seconds_since(tb);
    std::printf("libdeflate: text %.3f s + gzip %.3f s = %.3f s (zlib streaming %.3f s); "
                "%.2f MiB vs %.2f MiB; JSON text held %.1f MiB; peak RSS now %.1f MiB\n",
                text_s, deflate_s, text_s + deflate_s, compress_s, n / 1048576.0,
                compressed.size() / 1048576.0, text.size() / 1048576.0, peak_rss_mib());
  }
#else
  if (compare_libdeflate) std::printf("built without libdeflate\n");
#endif
  return 0;
}
