// Catalog index benchmark.
//
// Uses the tree catalog_bench generates (run it once first: the tree is
// cached under --dir, default /tmp/lumora-bench). Scans it once (the scan
// time to compare with), stores its catalog as --drives drives (default 5:
// 5M rows for the 1M tree), then indexes them in a child process of its own
// (its peak RSS is what indexing costs the agent), and times searches and
// folder listings on the result next to zgrep over the stored catalogs.
// Last it indexes the first catalog again over its rows, as after a rescan
// that changed the drive.
//
//   index_bench --files 1000000 [--dir /tmp/lumora-bench] [--drives 5] [--queries 200] [--reuse]
//
// --reuse keeps the index of the previous run and times the queries only.
//
// For side-by-side timings (farm-bench --vs) of indexing against the scan:
//   index_bench --files N --scan-only                 one scan, as measured above
//   index_bench --index-child STORE INDEX 1           index bench-1 (a fresh
//                                                     INDEX file, or over its rows)
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/catalog/catalog_index.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/tree.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Latencies of one kind of request: wall time (what a user waits, which a
// busy machine stretches) and this thread's processor time (the request's
// own cost), with the slowest requests named.
struct Timings {
  std::vector<double> wall_ms, cpu_ms;
  std::vector<std::pair<double, std::string>> slowest;

  template <class F>
  auto time(const std::string& what, F&& run) {
    const double cpu = thread_cpu_ms();
    const auto start = Clock::now();
    auto result = run();
    wall_ms.push_back(seconds_since(start) * 1000);
    cpu_ms.push_back(thread_cpu_ms() - cpu);
    slowest.emplace_back(cpu_ms.back(), what);
    return result;
  }
  void print(const char* label, const std::string& note) {
    std::sort(slowest.rbegin(), slowest.rend());
    std::string names;
    for (size_t i = 0; i < std::min<size_t>(3, slowest.size()); ++i) {
      names += lumora::strfmt("%s\"%s\" %.1f", i ? ", " : "", slowest[i].second.c_str(), slowest[i].first);
    }
    std::printf("%s: wall p50 %.2f ms, p95 %.2f ms, max %.2f ms; cpu p50 %.2f ms, p95 %.2f ms%s%s; slowest (cpu ms) %s\n",
                label, percentile(wall_ms, 0.5), percentile(wall_ms, 0.95), percentile(wall_ms, 1),
                percentile(cpu_ms, 0.5), percentile(cpu_ms, 0.95), note.empty() ? "" : "; ", note.c_str(),
                names.c_str());
  }
};

std::string slug_of(int i) { return "bench-" + std::to_string(i + 1); }

// This process's peak resident memory since it started its program (VmHWM:
// unlike the rusage figure, it does not count the memory of the process it
// was spawned from), in MiB.
double peak_rss_since_exec_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// The child: indexes every stored catalog, one transaction each.
int index_child(const std::string& store, const std::string& index_path, int drives) {
  lumora::CatalogIndex index(index_path, lumora::CatalogIndex::Mode::ReadWrite);
  for (int i = 0; i < drives; ++i) {
    const std::string slug = slug_of(i);
    auto start = Clock::now();
    auto bytes = lumora::read_local_catalog_compressed(store, slug);
    const int64_t rows = index.replace_catalog(slug, *bytes, lumora::stored_catalog_fingerprint(*bytes));
    std::printf("  indexed %s: %lld rows in %.2f s (SQLite's memory at most %.1f MiB)\n", slug.c_str(),
                static_cast<long long>(rows), seconds_since(start),
                static_cast<double>(sqlite3_memory_highwater(0)) / (1 << 20));
  }
  std::printf("  indexer peak RSS %.1f MiB\n", peak_rss_since_exec_mib());
  return 0;
}

struct Scan {
  double seconds = 0;
  int64_t entries = 0;
  std::string compressed;
};

// The scan to compare with: walk, document, compressed catalog (after a
// walk that warms the metadata caches).
Scan scan_once(const std::string& root) {
  lumora::build_tree(root);
  Scan scan;
  auto start = Clock::now();
  lumora::BuildResult built = lumora::build_tree(root);
  lumora::CatalogDocument doc = lumora::make_catalog_document(
      "bench", "Bench", "Bench", root, false, "2026-01-01T00:00:00+00:00", "Unknown",
      lumora::DiskUsage{4'000'000'000'000, 1'000'000'000'000, 3'000'000'000'000}, built);
  scan.compressed = lumora::compress_catalog_document(doc);
  scan.seconds = seconds_since(start);
  scan.entries = built.file_count + built.folder_count;
  return scan;
}

// Runs `self --index-child store index_path drives`; false when it failed.
bool run_index_child(const char* self, const std::string& store, const std::string& index_path, int drives,
                     double& seconds) {
  std::fflush(stdout);
  const std::string count = std::to_string(drives);
  const char* argv[] = {self, "--index-child", store.c_str(), index_path.c_str(), count.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  seconds = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Scans the tree, stores its catalog as `drives` drives and indexes them in
// a child process, then the first again over its rows; prints the figures.
int build_index(const std::string& root, const std::string& work, const std::string& store,
                const std::string& index_path, int drives, const char* self) {
  fs::remove_all(work);
  lumora::make_dirs(store);
  Scan scan = scan_once(root);
  const double scan_s = scan.seconds;
  const int64_t entries = scan.entries;
  for (int i = 0; i < drives; ++i) lumora::write_local_catalog_compressed(store, slug_of(i), scan.compressed);
  std::printf("scan: %lld entries in %.2f s; stored catalog %.1f MiB x %d drives\n",
              static_cast<long long>(entries), scan_s, static_cast<double>(scan.compressed.size()) / (1 << 20),
              drives);
  scan = {};

  double index_s = 0;
  if (!run_index_child(self, store, index_path, drives, index_s)) {
    std::fprintf(stderr, "indexing failed\n");
    return 1;
  }
  uint64_t index_bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto n = fs::file_size(index_path + suffix, ec);
    if (!ec) index_bytes += n;
  }
  std::printf("index: %d catalogs in %.2f s (%.2f s per catalog = %.2fx the scan)\n", drives, index_s,
              index_s / drives, index_s / drives / scan_s);
  std::printf("index size: %.1f MiB, %.1f MiB per million entries\n", static_cast<double>(index_bytes) / (1 << 20),
              static_cast<double>(index_bytes) / (1 << 20) / (static_cast<double>(entries) * drives / 1e6));
  double replace_s = 0;
  if (!run_index_child(self, store, index_path, 1, replace_s)) {
    std::fprintf(stderr, "indexing failed\n");
    return 1;
  }
  std::printf("index again over its rows: %.2f s = %.2fx the scan\n", replace_s, replace_s / scan_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 1000000;
  std::string base = "/tmp/lumora-bench";
  int drives = 5;
  int queries = 200;
  bool reuse = false;
  bool scan_only = false;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::atol(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else if (a == "--drives" && i + 1 < argc) drives = std::max(1, std::atoi(argv[++i]));
    else if (a == "--reuse") reuse = true;
    else if (a == "--scan-only") scan_only = true;
    else if (a == "--queries" && i + 1 < argc) queries = std::max(10, std::atoi(argv[++i]));
    else if (a == "--index-child" && i + 3 < argc) return index_child(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]));
    else {
      std::fprintf(stderr, "usage: %s [--files N] [--dir DIR] [--drives N] [--queries N] [--reuse] [--scan-only]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::string root = base + "/drive-" + std::to_string(files);
  if (!fs::exists(root + ".complete")) {
    std::fprintf(stderr, "no generated tree at %s: run catalog_bench --files %ld --dir %s first\n", root.c_str(),
                 files, base.c_str());
    return 2;
  }
  if (scan_only) {
    const Scan scan = scan_once(root);
    std::printf("scan: %lld entries in %.2f s\n", static_cast<long long>(scan.entries), scan.seconds);
    return 0;
  }
  const std::string work = base + "/index-bench";
  const std::string store = work + "/catalogs";
  const std::string index_path = work + "/catalog_index.sqlite3";
  if (!reuse || !fs::exists(index_path)) {
    if (int rc = build_index(root, work, store, index_path, drives, argv[0])) return rc;
  }


  // Queries: substrings of real names, 3 to 10 characters, and 1-2.
  lumora::CatalogIndex index(index_path, lumora::CatalogIndex::Mode::ReadOnly);
  std::mt19937 rng(42);
  std::vector<std::string> names;
  std::vector<std::string> folders;
  {
    lumora::SearchOptions o;
    o.limit = 1000;
    for (const char* seed : {"mov", "dpx", "wav", "A0", "exr", "pdf"}) {
      o.text = seed;
      for (const auto& hit : index.search(o).hits) names.push_back(hit.name);
    }
  }
  // Folders to browse: breadth first from the root.
  folders.push_back("/");
  for (size_t i = 0; i < folders.size() && folders.size() < 2000; ++i) {
    lumora::FolderListing listing;
    index.folder(slug_of(0), folders[i], lumora::FolderSort::Catalog, 0, 500, listing);
    for (const auto& child : listing.children) {
      if (child.kind == lumora::EntryKind::Folder) folders.push_back((i ? folders[i] : "") + "/" + child.name);
    }
  }
  if (names.empty()) {
    std::fprintf(stderr, "no names sampled\n");
    return 1;
  }
  std::vector<std::string> long_queries, short_queries;
  for (int i = 0; i < queries; ++i) {
    if (i >= 20) {
      // One- and two-character queries scan; a few are enough.
      const std::string& n = names[rng() % names.size()];
      const size_t len = std::min<size_t>(n.size(), 3 + rng() % 8);
      long_queries.push_back(n.substr(rng() % (n.size() - len + 1), len));
      continue;
    }
    const std::string& n = names[rng() % names.size()];
    const size_t len = std::min<size_t>(n.size(), 3 + rng() % 8);
    long_queries.push_back(n.substr(rng() % (n.size() - len + 1), len));
    short_queries.push_back(n.substr(0, 1 + rng() % 2));
  }
  Timings long_t, short_t, browse_t;
  size_t long_capped = 0;
  lumora::SearchOptions o;
  o.limit = 50;
  for (const std::string& q : long_queries) {
    o.text = q;
    long_capped += long_t.time(q, [&] { return index.search(o); }).capped;
  }
  for (const std::string& q : short_queries) {
    o.text = q;
    short_t.time(q, [&] { return index.search(o); });
  }
  long_t.print("search 3-10 chars", lumora::strfmt("%zu of %zu capped", long_capped, long_queries.size()));
  short_t.print("search 1-2 chars ", "");
  for (int i = 0; i < queries && !folders.empty(); ++i) {
    const std::string& path = folders[rng() % folders.size()];
    lumora::FolderListing listing;
    browse_t.time(path, [&] {
      return index.folder(slug_of(static_cast<int>(rng() % drives)), path, lumora::FolderSort::Catalog, 0, 500,
                          listing);
    });
  }
  {
    lumora::FolderListing listing;
    index.folder(slug_of(0), "/", lumora::FolderSort::Size, 0, 500, listing);
  }
  browse_t.print("browse (500 a page)", lumora::strfmt("%zu folders", folders.size()));

  // The baseline: zgrep over the stored catalogs, a few queries.
  std::vector<double> zgrep_s;
  for (int i = 0; i < 5; ++i) {
    const std::string cmd = "LC_ALL=C zgrep -F -i -c '" + long_queries[i] + "' " + store + "/*.json.gz >/dev/null";
    auto start = Clock::now();
    if (std::system(cmd.c_str()) < 0) break;
    zgrep_s.push_back(seconds_since(start));
  }
  std::printf("zgrep baseline: median %.2f s per query over %d catalogs\n", percentile(zgrep_s, 0.5), drives);
  return 0;
}
