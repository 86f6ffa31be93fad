// Verify throughput of media hash lists against xxhsum, and what the
// completeness check adds to a scan.
//
// Generates (once, kept under --dir) a drive of --cards camera cards with
// --files media-like files in all (pseudo-random bytes, 1 to 3 MiB each,
// about 4 GiB for 2,000 files), seals every card with xxh64 (the first
// pass, also timed), then times, best of --repeat runs each:
//   - verifying every card through its manifests (read_histories,
//     verify_folders) with xxh64, at several read sizes;
//   - `xxhsum -H64` over the same files (one process, all paths);
//   - one pass computing md5, sha1, c4 and xxh128 at once;
//   - the scan's walk (build_tree) alone, and with the completeness check of
//     every managed folder (find_managed_folders, read_histories,
//     check_completeness), once reading every manifest and once with the
//     last scan's histories (what a scan of an unchanged drive does);
//   - reading one large manifest (--manifest-files entries) with the
//     streaming reader, against a DOM parse of the same bytes by libxml2.
// Run it pinned to one core so that both sides get the same CPU:
//   taskset -c 3 build/release/bench/mhl_verify_bench --dir /dev/shm/mhl-bench
// (/dev/shm is a tmpfs; --dir on a disk file system measures that instead,
// and --evict drops the cached pages of the drive's files before each timed
// run, so that both sides read from the disk; other processes' cached pages
// stay).
#include <fcntl.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/catalog/tree.h"
#include "agent/mhl/completeness.h"
#include "agent/mhl/drive_verify.h"
#include "agent/mhl/manifest.h"
#include "agent/mhl/seal.h"
#include "agent/mhl/verify.h"

extern char** environ;

namespace {

using namespace lumora;
using namespace lumora::mhl;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The files whose cached pages --evict drops before each timed run.
std::vector<std::string>* g_evict = nullptr;

void evict_pages() {
  for (const auto& p : *g_evict) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double best_of(int repeat, const std::function<void()>& run, bool evict) {
  double best = 1e30;
  for (int i = 0; i < repeat; ++i) {
    if (evict && g_evict) evict_pages();
    const auto start = Clock::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void write_media(const std::string& path, size_t size, uint64_t seed) {
  std::vector<uint64_t> buf((size + 7) / 8);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& w : buf) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    w = x;
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(size));
}

std::string card_name(int c) {
  char b[32];
  std::snprintf(b, sizeof b, "A%03dR2EC", c + 1);
  return b;
}

int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string big_manifest(int files) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
                  "  <creatorinfo><creationdate>2026-12-01T10:15:00+00:00</creationdate><hostname>h</hostname>"
                  "<tool version=\"1\">t</tool></creatorinfo>\n  <processinfo><process>transfer</process></processinfo>\n"
                  "  <hashes>\n";
  char line[512];
  for (int i = 0; i < files; ++i) {
    std::snprintf(line, sizeof line,
                  "    <hash>\n      <path size=\"%d\" lastmodificationdate=\"2026-12-01T10:15:00+00:00\">"
                  "Clips/A002C%06d_260101_R2EC.mov</path>\n      <xxh64 action=\"original\" "
                  "hashdate=\"2026-12-01T10:15:00+00:00\">%016x</xxh64>\n    </hash>\n",
                  1000 + i, i, static_cast<unsigned>(i) * 2654435761u);
    x += line;
  }
  return x + "  </hashes>\n</hashlist>\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/dev/shm/mhl-bench";
  int files = 2000, cards = 20, repeat = 3, manifest_files = 100000;
  bool evict = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--dir") dir = next();
    else if (a == "--files") files = std::stoi(next());
    else if (a == "--cards") cards = std::stoi(next());
    else if (a == "--repeat") repeat = std::stoi(next());
    else if (a == "--manifest-files") manifest_files = std::stoi(next());
    else if (a == "--evict") evict = true;
    else {
      std::fprintf(stderr, "usage: mhl_verify_bench [--dir D] [--files N] [--cards N] [--repeat N] "
                           "[--manifest-files N] [--evict]\n");
      return 2;
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("cores available to the bench (and xxhsum): %d\n", CPU_COUNT(&cpus));

  // The drive, made once.
  std::vector<std::string> paths;
  int64_t total = 0;
  const bool exists = std::filesystem::exists(dir + "/.complete");
  auto start = Clock::now();
  for (int i = 0; i < files; ++i) {
    const int c = i % cards;
    const std::string path = dir + "/" + card_name(c) + "/Clips/C" + std::to_string(i) + ".mov";
    const size_t size = (1u << 20) + (static_cast<uint64_t>(i) * 2654435761u % (2u << 20));
    if (!exists) {
      std::filesystem::create_directories(dir + "/" + card_name(c) + "/Clips");
      write_media(path, size, static_cast<uint64_t>(i));
    }
    paths.push_back(path);
    total += static_cast<int64_t>(size);
  }
  const double gib = static_cast<double>(total) / (1ull << 30);
  if (!exists) {
    std::ofstream(dir + "/.complete") << "1";
    std::printf("generated %d files, %.2f GiB, in %.1f s\n", files, gib, seconds_since(start));
    // Seal every card: the first hashing pass.
    start = Clock::now();
    const auto tree = build_tree(dir).tree;
    for (int c = 0; c < cards; ++c) {
      const std::string folder = dir + "/" + card_name(c);
      SealInfo info;
      info.host = "bench";
      info.time_micros = 1796120100ll * 1000000;
      seal_folder(dir, read_history(folder, card_name(c)), *tree, {HashFormat::Xxh64}, info, true);
    }
    std::printf("sealed %d cards with xxh64: %.2f s, %.0f MiB/s\n", cards, seconds_since(start),
                static_cast<double>(total) / (1 << 20) / seconds_since(start));
  }
  std::printf("drive: %d files in %d cards, %.2f GiB under %s%s\n\n", files, cards, gib, dir.c_str(),
              evict ? " (pages evicted before each run)" : "");
  g_evict = &paths;

  std::vector<std::string> cards_rel;
  for (int c = 0; c < cards; ++c) cards_rel.push_back(card_name(c));
  auto verify = [&](size_t buffer) {
    HashJobOptions options;
    options.buffer_bytes = buffer;
    int64_t verified = 0;
    for (const auto& v : verify_folders(dir, read_histories(dir, cards_rel), {}, nullptr, options).folders) {
      verified += v.verified;
      if (v.failed || v.missing) std::fprintf(stderr, "unexpected: %lld failed, %lld missing\n",
                                              static_cast<long long>(v.failed), static_cast<long long>(v.missing));
    }
    if (verified != files) std::fprintf(stderr, "verified %lld of %d\n", static_cast<long long>(verified), files);
  };
  std::vector<std::string> xxhsum = {"xxhsum", "-H64"};
  xxhsum.insert(xxhsum.end(), paths.begin(), paths.end());
  const double t_xxhsum = best_of(repeat, [&] {
    if (run_program(xxhsum) != 0) std::fprintf(stderr, "xxhsum failed\n");
  }, evict);
  const double base = gib / t_xxhsum;
  std::printf("%-44s %7.3f s  %6.2f GiB/s\n", "xxhsum -H64", t_xxhsum, base);
  for (size_t buffer : {64u << 10, 256u << 10, 1u << 20, 4u << 20}) {
    const double t = best_of(repeat, [&] { verify(buffer); }, evict);
    char label[64];
    std::snprintf(label, sizeof label, "verify xxh64, %zu KiB buffer%s", buffer >> 10,
                  buffer == HashJobOptions{}.buffer_bytes ? " (default)" : "");
    std::printf("%-44s %7.3f s  %6.2f GiB/s  %.2fx xxhsum\n", label, t, gib / t, t_xxhsum / t);
  }
  {
    std::vector<HashJobFile> job;
    for (const auto& p : paths) {
      HashJobFile f;
      f.path = p.substr(dir.size() + 1);
      f.formats = {HashFormat::Md5, HashFormat::Sha1, HashFormat::C4, HashFormat::Xxh128};
      job.push_back(f);
    }
    const double t = best_of(1, [&] { run_hash_job(dir, job); }, evict);
    std::printf("%-44s %7.3f s  %6.2f GiB/s\n", "md5+sha1+c4+xxh128 in one pass", t, gib / t);
  }

  // The scan's walk, and the completeness check on top of it.
  const double t_walk = best_of(repeat * 3, [&] { build_tree(dir); }, false);
  int64_t listed = 0;
  std::vector<History> last;
  auto check = [&](bool reuse) {
    const auto tree = build_tree(dir).tree;
    listed = 0;
    last = read_histories(dir, find_managed_folders(*tree), {}, reuse ? &last : nullptr);
    for (const auto& h : last) listed += check_completeness(*tree, h, false).listed;
  };
  const double t_first = best_of(repeat * 3, [&] { check(false); }, false);
  const double t_next = best_of(repeat * 3, [&] { check(true); }, false);
  std::printf("\n%-44s %7.2f ms\n", "walk (build_tree)", t_walk * 1e3);
  std::printf("%-44s %7.2f ms  %.3fx the walk (%lld files listed)\n", "walk + completeness, manifests read",
              t_first * 1e3, t_first / t_walk, static_cast<long long>(listed));
  std::printf("%-44s %7.2f ms  %.3fx the walk\n", "walk + completeness, last scan's histories", t_next * 1e3,
              t_next / t_walk);

  // Reading one large manifest.
  const std::string xml = big_manifest(manifest_files);
  const double mib = static_cast<double>(xml.size()) / (1 << 20);
  const double t_stream = best_of(repeat, [&] { parse_generation(xml); }, false);
  xmlInitParser();
  const double t_dom = best_of(repeat, [&] {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET);
    xmlFreeDoc(doc);
  }, false);
  // The same manifest as a card's history: read, checked against its
  // chain, folded; and the heap it holds.
  const std::string big = dir + "/.big-card";
  std::filesystem::create_directories(big + "/ascmhl");
  const std::string gen = "0001_.big-card_2026-12-01_101500Z.mhl";
  std::ofstream(big + "/ascmhl/" + gen, std::ios::binary) << xml;
  std::ofstream(big + "/ascmhl/ascmhl_chain.xml", std::ios::binary) << render_chain({{1, gen, c4_id(xml)}});
  const double t_history = best_of(repeat, [&] { read_history(big, "big"); }, false);
  const size_t heap_before = mallinfo2().uordblks;
  const History held = read_history(big, "big");
  const size_t heap = mallinfo2().uordblks - heap_before;
  std::filesystem::remove_all(big);

  std::printf("\nmanifest of %d files, %.1f MiB:\n", manifest_files, mib);
  std::printf("%-44s %7.2f ms  %6.0f MiB/s\n", "  read into a generation (streaming reader)", t_stream * 1e3, mib / t_stream);
  std::printf("%-44s %7.2f ms  %6.0f MiB/s\n", "  libxml2 DOM parse alone, for comparison", t_dom * 1e3, mib / t_dom);
  std::printf("%-44s %7.2f ms  %6.0f MiB/s\n", "  as a history (C4 check, fold)", t_history * 1e3, mib / t_history);
  std::printf("%-44s %7.1f MiB  %.0f bytes per file (%zu files)\n", "  heap held by the history",
              static_cast<double>(heap) / (1 << 20), static_cast<double>(heap) / static_cast<double>(held.files.size()),
              held.files.size());
  return 0;
}
