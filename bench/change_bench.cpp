// Change record benchmark.
//
// Uses the tree of bench_tree.h (made on first use, cached under --dir).
// Scans it and stores the catalog, changes --percent of its files (a
// quarter removed, half grown by 4 KiB, a quarter gaining a sibling), scans
// again the way the scan pipeline does (the previous catalog kept aside
// before the new one goes in place), then makes the change record; each
// step runs in a child process of its own, so each peak RSS is that step's
// alone. Last it times a record over two identical catalogs (what a scan
// that changed nothing would cost, had it asked for one), and puts the tree
// back as it was.
//
//   change_bench --files 1000000 [--dir /tmp/lumora-bench] [--percent 1]
//
// Child steps (run by the benchmark itself):
//   change_bench --step scan|scan-keep|record TREE STORE
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/time.h"
#include "agent/catalog/change_history.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/tree.h"
#include "bench/bench_tree.h"
#include "bench/bench_util.h"

extern char** environ;

namespace {

using lumora::bench::Clock;
using lumora::bench::peak_rss_mib;
using lumora::bench::seconds_since;
using lumora::bench::cpu_seconds;
namespace fs = std::filesystem;
using namespace lumora;

constexpr const char* kSlug = "bench";

// One step in this process; prints "seconds cpu_seconds peak_mib [details]".
int step(const std::string& what, const std::string& tree, const std::string& store) {
  const std::string catalogs = store + "/catalogs";
  ChangeHistory history(change_history_dir(store), catalogs);
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  std::string details;
  if (what == "scan" || what == "scan-keep") {
    BuildResult built = build_tree(tree);
    CatalogDocument doc = make_catalog_document(kSlug, "Bench", "Bench", tree, false, now_iso(), "Unknown",
                                                DiskUsage{}, built);
    const std::string compressed = compress_catalog_document(doc);
    StagedFile staged = stage_local_catalog_compressed(catalogs, kSlug, compressed);
    if (what == "scan-keep") {
      history.keep_previous(kSlug, kChangeKindScan, stored_catalog_fingerprint(compressed), doc.updatedAt);
    }
    commit_local_catalog_payload(catalogs, kSlug, staged);
    details = std::to_string(built.file_count) + " files";
  } else if (what == "record") {
    std::optional<Json> record = history.make_record(kSlug);
    details = record ? record->dump() : "no record";
  } else {
    std::fprintf(stderr, "unknown step %s\n", what.c_str());
    return 2;
  }
  std::printf("%.3f %.3f %.1f %s\n", seconds_since(start), cpu_seconds() - cpu_start, peak_rss_mib(),
              details.c_str());
  return 0;
}

struct StepResult {
  double seconds = 0;
  double cpu = 0;
  double peak_mib = 0;
  std::string details;
};

StepResult run_step(const std::string& what, const std::string& tree, const std::string& store) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = store + "/step.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{self, "--step", what, tree, store};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = read_file(out).value_or("");
  StepResult r;
  char rest[4096] = {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %lf %4095[^\n]", &r.seconds, &r.cpu, &r.peak_mib, rest) < 3) {
    std::fprintf(stderr, "step %s failed: %s\n", what.c_str(), text.c_str());
    std::exit(1);
  }
  r.details = rest;
  return r;
}

// The changes made to the tree, to be undone.
struct Changes {
  std::vector<std::pair<std::string, uintmax_t>> removed, grown;
  std::vector<std::string> added;

  void undo() {
    for (auto& [path, size] : removed) {
      std::FILE* f = std::fopen(path.c_str(), "w");
      if (f) std::fclose(f);
      fs::resize_file(path, size);
    }
    for (auto& [path, size] : grown) fs::resize_file(path, size);
    for (auto& path : added) fs::remove(path);
  }
};

Changes change_files(const std::string& tree, int percent) {
  Changes c;
  const long every = 100 / percent;
  long i = 0;
  std::vector<fs::path> picked;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file() && i++ % every == 0) picked.push_back(e.path());
  }
  for (size_t k = 0; k < picked.size(); ++k) {
    const std::string path = picked[k].string();
    const uintmax_t size = fs::file_size(path);
    switch (k % 4) {
      case 0:
        fs::remove(path);
        c.removed.emplace_back(path, size);
        break;
      case 1:
      case 2:
        fs::resize_file(path, size + 4096);
        c.grown.emplace_back(path, size);
        break;
      default: {
        const std::string copy = path + ".copy";
        std::FILE* f = std::fopen(copy.c_str(), "w");
        if (f) std::fclose(f);
        fs::resize_file(copy, 1 << 20);
        c.added.push_back(copy);
      }
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  set_log_sink([](LogLevel, const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); });
  if (argc == 5 && std::strcmp(argv[1], "--step") == 0) return step(argv[2], argv[3], argv[4]);
  long files = 1000000;
  int percent = 1;
  std::string dir = "/tmp/lumora-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    else if (!std::strcmp(argv[i], "--percent")) percent = std::atoi(argv[i + 1]);
  }
  const std::string tree = bench::ensure_bench_tree(dir, files);
  const std::string store = dir + "/change-store";
  fs::remove_all(store);
  fs::create_directories(store + "/catalogs");

  const StepResult first = run_step("scan", tree, store);
  std::printf("scan            %.3f s  cpu %.3f s  peak RSS %.1f MiB  (%s)\n", first.seconds, first.cpu,
              first.peak_mib, first.details.c_str());
  Changes changes = change_files(tree, percent);
  std::printf("changed         %zu removed, %zu grown, %zu added\n", changes.removed.size(),
              changes.grown.size(), changes.added.size());
  StepResult scan, record;
  try {
    scan = run_step("scan-keep", tree, store);
    record = run_step("record", tree, store);
  } catch (...) {
    changes.undo();
    throw;
  }
  changes.undo();
  std::printf("rescan          %.3f s  cpu %.3f s  peak RSS %.1f MiB  (previous catalog kept aside)\n",
              scan.seconds, scan.cpu, scan.peak_mib);
  std::printf("change record   %.3f s  cpu %.3f s  peak RSS %.1f MiB\n", record.seconds, record.cpu,
              record.peak_mib);
  std::printf("                %.2f x the rescan's time (cpu %.2f x), %+.1f MiB against its peak\n",
              record.seconds / scan.seconds, record.cpu / scan.cpu, record.peak_mib - scan.peak_mib);
  std::printf("record          %s\n", record.details.c_str());

  uintmax_t entries_bytes = 0;
  for (const auto& e : fs::directory_iterator(change_history_dir(store) + "/" + kSlug)) {
    if (e.path().string().ends_with(".entries.gz")) entries_bytes = e.file_size();
  }
  std::printf("entries file    %.1f KiB\n", static_cast<double>(entries_bytes) / 1024.0);

  // Two identical catalogs (the tree is as it was before the changes).
  run_step("scan-keep", tree, store);
  run_step("record", tree, store);
  run_step("scan-keep", tree, store);
  const StepResult none = run_step("record", tree, store);
  std::printf("no change       %.3f s  cpu %.3f s  peak RSS %.1f MiB  (%s; a scan that changed nothing asks "
              "for no record)\n",
              none.seconds, none.cpu, none.peak_mib, none.details.c_str());
  fs::remove_all(store);
  return 0;
}
