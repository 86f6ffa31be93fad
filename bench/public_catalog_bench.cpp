// How fast the broker's public page reads a large stored catalog: the
// summary, the drive folder, the first and the last folder of the document
// and a search, each one streaming pass over the compressed document, next
// to inflating it alone (the floor under any pass that reads to the end).
//
// Usage: public_catalog_bench [files]             synthetic tree: 100 x 100
//                                                  folders (default 1,000,000
//                                                  files; compresses ~140:1)
//        public_catalog_bench --drive [files] [base]
//                                                  the film-drive benchmark tree
//                                                  (bench_tree.h, cached under
//                                                  base, default /tmp/lumora-bench):
//                                                  real names, ~10:1
//        public_catalog_bench --serve BROKER [files]
//                                                  the broker program BROKER
//                                                  serving a public folder page
//                                                  of one flat folder (default
//                                                  1,000,000 files) stored in its
//                                                  database: its peak RSS for one
//                                                  request and for 4 at once, each
//                                                  in a freshly started broker
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "agent/catalog/document.h"
#include "agent/base/gzip_stream.h"
#include "agent/catalog/tree.h"
#include "bench/bench_tree.h"
#include "broker/catalog_reader.h"
#include "broker/store.h"

// Times streaming passes over one compressed catalog, either in this process or through a running
// broker. Without --serve, a document is built, compressed and stripped of its tree, and then the
// passes run over the same gzip string, so they can be compared with the inflate-only figure. With
// --serve, a flat catalog goes into a database in a temporary directory, and BrokerProcess starts
// a new broker on it for each run. That restart matters because a process's peak memory figure
// only rises, so a shared broker would carry one run's peak into the next.
extern char** environ;

using namespace lumora;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The fastest of three runs of `work`, in ms (the machine is shared).
template <class F>
double best_of_three(F&& work) {
  // Starts above any real time, so the first run always replaces it. The work runs three times, so
  // a callable that accumulates something must reset it itself.
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto t = std::chrono::steady_clock::now();
    work();
    best = std::min(best, ms_since(t));
  }
  return best;
}

// 100 day folders x 100 roll folders, the files shared out over the rolls.
CatalogDocument synthetic_document(long files) {
  const int days = 100, rolls = 100;
  // Integer division drops the remainder: 1,000,000 files give 100 per roll, 25,000 give 2 (20,000
  // files in all), and fewer than 10,000 give empty rolls.
  const int per_roll = static_cast<int>(files / (days * rolls));
  auto tree = std::make_shared<CatalogTree>();
  uint32_t root = tree->add_root("Shoot");
  // Children are appended as one run and addressed as first index plus offset; each still needs a
  // set_node call for its kind, name and size.
  uint32_t first_day = tree->append_children(root, days);
  std::vector<uint32_t> roll_index;
  for (int d = 0; d < days; ++d) tree->set_node(first_day + d, CatalogTree::Kind::Folder, "Day " + std::to_string(d), 0);
  for (int d = 0; d < days; ++d) {
    uint32_t first = tree->append_children(first_day + d, rolls);
    for (int r = 0; r < rolls; ++r) {
      tree->set_node(first + r, CatalogTree::Kind::Folder, "Roll " + std::to_string(r), 0);
      roll_index.push_back(first + r);
    }
  }
  // Files are added in a second pass, once all the roll nodes exist, which is why the roll indices
  // were collected above.
  for (uint32_t roll : roll_index) {
    uint32_t first = tree->append_children(roll, per_roll);
    for (int f = 0; f < per_roll; ++f) {
      tree->set_node(first + f, CatalogTree::Kind::File, "A001C" + std::to_string(f) + "_clip.mov", 1000 + f);
    }
  }
  // Comes after the last append_children and set_node, and before the document takes the tree.
  tree->finish();
  CatalogDocument doc;
  doc.slug = "bench-000000";
  doc.projectName = "Bench";
  doc.volumeName = "Shoot";
  // Counts the files really made, not the number asked for. The cast comes first so that the
  // product is computed in 64 bits.
  doc.fileCount = static_cast<int64_t>(per_roll) * days * rolls;
  // The root counts as a folder too: 1 + 100 + 10,000 = 10,101.
  doc.folderCount = 1 + days + days * rolls;
  doc.tree = tree;
  return doc;
}

CatalogDocument drive_document(long files, const std::string& base) {
  const std::string root = bench::ensure_bench_tree(base, files);
  BuildResult built = build_tree(root, false, 0, nullptr);
  // The timestamp and disk figures are constants, so they do not vary between runs.
  return make_catalog_document("bench-drive", "Bench", "Bench", root, false, "2026-01-01T00:00:00+00:00", "Unknown",
                               DiskUsage{4'000'000'000'000, 1'000'000'000'000, 3'000'000'000'000}, built);
}

// The path to the folder reached by taking the first (or the last) folder
// at each level: the first and the last folder of the document.
std::vector<std::string> edge_folder(const CatalogTree& tree, bool last) {
  std::vector<std::string> path;
  const CatalogTree::Node* n = &tree.root();
  for (;;) {
    const CatalogTree::Node* next = nullptr;
    for (const CatalogTree::Node& c : tree.children(*n)) {
      if (c.kind != CatalogTree::Kind::Folder) continue;
      next = &c;
      // For the first folder the search stops at once; for the last it runs on, and next ends up
      // as the final folder among the children.
      if (!last) break;
    }
    // Reached at a folder without subfolders. The root's own name is never added, so a root
    // holding only files gives an empty path.
    if (!next) return path;
    n = next;
    path.emplace_back(tree.name(*n));
  }
}

// One drive folder of `files` files with camera-roll names.
CatalogDocument flat_document(long files) {
  auto tree = std::make_shared<CatalogTree>();
  uint32_t root = tree->add_root("Flat");
  uint32_t first = tree->append_children(root, static_cast<uint32_t>(files));
  char name[64];
  for (long f = 0; f < files; ++f) {
    // The A number changes every 1,000 files and wraps after 999. The hex part is the low 24 bits
    // of a product, so it is always six digits and differs from one file to the next: file 1 is
    // A000C000001_3779B1_clip.mov.
    std::snprintf(name, sizeof name, "A%03ldC%06ld_%06lX_clip.mov", f / 1000 % 1000, f, (f * 2654435761L) & 0xFFFFFF);
    tree->set_node(first + static_cast<uint32_t>(f), CatalogTree::Kind::File, name, 1000 + f % 100000);
  }
  tree->finish();
  CatalogDocument doc;
  // The request path in serve_bench spells out this slug, so the two must change together.
  doc.slug = "flat-bench00";
  doc.projectName = "Bench";
  doc.volumeName = "Flat";
  doc.fileCount = files;
  doc.folderCount = 1;
  doc.tree = tree;
  return doc;
}

// A /proc/<pid>/status figure in MiB ("VmHWM", "VmRSS").
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole key match. The kernel gives the figure in kB, and atof skips the
    // blanks before it and stops at the unit: 204800 kB becomes 200 MiB.
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  // Also the result when the process has gone and its status file cannot be opened.
  return -1;
}

// The broker program serving `db` on a free port, until stopped.
class BrokerProcess {
 public:
  BrokerProcess(const std::string& program, const std::string& db, const std::string& dir) {
    const std::string port_file = dir + "/port";
    // The runs share one directory, so a port file left by the previous broker would be read as
    // this one's port.
    std::remove(port_file.c_str());
    std::vector<std::string> args = {program, "serve", "--db", db, "--port-file", port_file};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn
    // call.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the broker's standard output, which would otherwise mix with the figures; its
    // standard error still shows.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to 1,000 x 10 ms, about 10 seconds. While the file is missing or empty the read
    // fails and the port stays 0, so the loop goes on.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream(port_file) >> port_;
    }
    if (port_ == 0) {
      std::fprintf(stderr, "the broker did not start\n");
      std::exit(1);
    }
  }
  ~BrokerProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the broker has exited, so the next run's broker does not share the database
    // with it, and no zombie is left.
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

int serve_bench(const std::string& program, long files) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/lumora-public-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string db = dir + "/broker.db";
  {
    // The block ends the life of the document, the compressed text and the store before any broker
    // opens the database.
    CatalogDocument doc = flat_document(files);
    const std::string gzip = compress_catalog_document(doc);
    broker::BrokerStore store(db);
    store.store_catalog("bench", Json{{"slug", doc.slug}, {"projectName", "Bench"}}, gzip, Json::object());
    std::printf("catalog: one folder of %ld files, %.1f MiB compressed\n", files, gzip.size() / 1048576.0);
  }
  const std::string folder = "/d/flat-bench00/folder?path=";
  // The offset of the final 500 files: 999,500 for 1,000,000 files, and 0 when there are 500 or
  // fewer.
  const std::string last_page = folder + "&offset=" + std::to_string(std::max(0L, files - 500)) + "&limit=500";
  struct Run {
    const char* what;
    std::string target;
    int at_once;
  };
  const Run runs[] = {
      {"folder page, 1 request:", folder, 1},
      {"folder page, 4 at once:", folder, 4},
      {"last page, 1 request:", last_page, 1},
      {"last page, 4 at once:", last_page, 4},
  };
  std::printf("peak RSS of a freshly started broker (VmHWM), answer size per request, wall time\n");
  for (const Run& run : runs) {
    BrokerProcess broker(program, db, dir);
    // Read before any request, so the run's peak can be set against what start-up alone costs.
    const double idle = status_mib(broker.pid(), "VmHWM");
    // Sized before the threads start and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<size_t> sizes(run.at_once);
    std::vector<int> statuses(run.at_once);
    auto t = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < run.at_once; ++i) {
      // The index is captured by value because the loop changes it. The rest is captured by
      // reference, which holds because the threads are joined within this iteration.
      clients.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", broker.port());
        client.set_read_timeout(600);
        httplib::Result r = client.Get(run.target);
        // A request that got no HTTP answer is recorded as status -1 with size 0.
        statuses[i] = r ? r->status : -1;
        sizes[i] = r ? r->body.size() : 0;
      });
    }
    for (std::thread& c : clients) c.join();
    const double took = ms_since(t);
    // Must be read while the broker still runs; its destructor stops it at the end of this
    // iteration.
    const double peak = status_mib(broker.pid(), "VmHWM");
    std::printf("%-24s %8.1f MiB (idle %.1f MiB), status %d, %9.1f KiB, %8.1f ms\n", run.what, peak, idle, statuses[0],
                sizes[0] / 1024.0, took);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

std::string joined(const std::vector<std::string>& path) {
  // Day 0 and Roll 3 give "/Day 0/Roll 3"; an empty path gives "/".
  std::string out;
  for (const std::string& p : path) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--serve") return serve_bench(argv[2], argc > 3 ? std::atol(argv[3]) : 1000000);
  const bool drive = argc > 1 && std::string(argv[1]) == "--drive";
  const int first_arg = drive ? 2 : 1;
  const long files = argc > first_arg ? std::atol(argv[first_arg]) : 1000000;
  const std::string base = argc > first_arg + 1 ? argv[first_arg + 1] : "/tmp/lumora-bench";

  CatalogDocument doc = drive ? drive_document(files, base) : synthetic_document(files);
  // Both paths are taken while the tree exists; they hold copies of the names, so they outlive it.
  const std::vector<std::string> first_path = edge_folder(*doc.tree, false);
  const std::vector<std::string> last_path = edge_folder(*doc.tree, true);
  const std::string gzip = compress_catalog_document(doc);
  std::printf("catalog: %lld files, %lld folders, %.1f MiB compressed\n", static_cast<long long>(doc.fileCount),
              static_cast<long long>(doc.folderCount), gzip.size() / 1048576.0);
  // The passes need only the compressed text, so the tree is released before timing. Nothing below
  // may use it.
  doc.tree.reset();

  std::printf("times: the fastest of three runs\n");
  size_t inflated = 0;
  double ms = best_of_three([&] {
    GzipReader reader(gzip);
    // Static, which keeps its 128 KiB off the stack.
    static char buf[1 << 17];
    // Reset on each of the three runs, or the size printed would be triple.
    inflated = 0;
    while (size_t n = reader.read(buf, sizeof buf)) inflated += n;
  });
  std::printf("inflate only:       %8.1f ms (%.1f MiB of text)\n", ms, inflated / 1048576.0);
  ms = best_of_three([&] { broker::read_catalog_summary(gzip); });
  std::printf("summary:            %8.1f ms\n", ms);
  auto folder = [&](const char* what, const std::vector<std::string>& path) {
    std::optional<Json> got;
    // The INT64_MAX bound keeps the listing from being cut to a page, unlike the requests in
    // serve_bench. An empty result prints as 0 entries.
    double took = best_of_three([&] { got = broker::read_catalog_folder(gzip, path, {0, INT64_MAX}); });
    std::printf("%-19s %8.1f ms (%zu entries in %s)\n", what, took, got ? (*got)["entries"].size() : 0,
                joined(path).c_str());
  };
  folder("drive folder:", {});
  folder("first folder:", first_path);
  folder("last folder:", last_path);
  for (const char* query : {"no such name", "c00"}) {
    Json found;
    ms = best_of_three([&] { found = broker::find_in_catalog(gzip, query, 200); });
    // Pads the label so the times line up: 0 blanks after the 12-character query, 9 after "c00". A
    // query longer than 12 characters would break the alignment.
    std::printf("find \"%s\": %*s%8.1f ms (%zu matches)\n", query, static_cast<int>(12 - std::strlen(query)), "", ms,
                found["matches"].size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. It is the peak of the whole process life, so releasing the
  // tree earlier does not lower it.
  std::printf("peak RSS:           %8.1f MiB (building the tree included)\n", usage.ru_maxrss / 1024.0);
  return 0;
}
