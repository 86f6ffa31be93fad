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
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "agent/catalog/document.h"
#include "agent/base/gzip_stream.h"
#include "agent/catalog/tree.h"
#include "bench/bench_tree.h"
#include "broker/catalog_reader.h"

using namespace lumora;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The fastest of three runs of `work`, in ms (the machine is shared).
template <class F>
double best_of_three(F&& work) {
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
  const int per_roll = static_cast<int>(files / (days * rolls));
  auto tree = std::make_shared<CatalogTree>();
  uint32_t root = tree->add_root("Shoot");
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
  for (uint32_t roll : roll_index) {
    uint32_t first = tree->append_children(roll, per_roll);
    for (int f = 0; f < per_roll; ++f) {
      tree->set_node(first + f, CatalogTree::Kind::File, "A001C" + std::to_string(f) + "_clip.mov", 1000 + f);
    }
  }
  tree->finish();
  CatalogDocument doc;
  doc.slug = "bench-000000";
  doc.projectName = "Bench";
  doc.volumeName = "Shoot";
  doc.fileCount = static_cast<int64_t>(per_roll) * days * rolls;
  doc.folderCount = 1 + days + days * rolls;
  doc.tree = tree;
  return doc;
}

CatalogDocument drive_document(long files, const std::string& base) {
  const std::string root = bench::ensure_bench_tree(base, files);
  BuildResult built = build_tree(root, false, 0, nullptr);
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
      if (!last) break;
    }
    if (!next) return path;
    n = next;
    path.emplace_back(tree.name(*n));
  }
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool drive = argc > 1 && std::string(argv[1]) == "--drive";
  const int first_arg = drive ? 2 : 1;
  const long files = argc > first_arg ? std::atol(argv[first_arg]) : 1000000;
  const std::string base = argc > first_arg + 1 ? argv[first_arg + 1] : "/tmp/lumora-bench";

  CatalogDocument doc = drive ? drive_document(files, base) : synthetic_document(files);
  const std::vector<std::string> first_path = edge_folder(*doc.tree, false);
  const std::vector<std::string> last_path = edge_folder(*doc.tree, true);
  const std::string gzip = compress_catalog_document(doc);
  std::printf("catalog: %lld files, %lld folders, %.1f MiB compressed\n", static_cast<long long>(doc.fileCount),
              static_cast<long long>(doc.folderCount), gzip.size() / 1048576.0);
  doc.tree.reset();

  std::printf("times: the fastest of three runs\n");
  size_t inflated = 0;
  double ms = best_of_three([&] {
    GzipReader reader(gzip);
    static char buf[1 << 17];
    inflated = 0;
    while (size_t n = reader.read(buf, sizeof buf)) inflated += n;
  });
  std::printf("inflate only:       %8.1f ms (%.1f MiB of text)\n", ms, inflated / 1048576.0);
  ms = best_of_three([&] { broker::read_catalog_summary(gzip); });
  std::printf("summary:            %8.1f ms\n", ms);
  auto folder = [&](const char* what, const std::vector<std::string>& path) {
    std::optional<Json> got;
    double took = best_of_three([&] { got = broker::read_catalog_folder(gzip, path); });
    std::printf("%-19s %8.1f ms (%zu entries in %s)\n", what, took, got ? (*got)["entries"].size() : 0,
                joined(path).c_str());
  };
  folder("drive folder:", {});
  folder("first folder:", first_path);
  folder("last folder:", last_path);
  for (const char* query : {"no such name", "c00"}) {
    Json found;
    ms = best_of_three([&] { found = broker::find_in_catalog(gzip, query, 200); });
    std::printf("find \"%s\": %*s%8.1f ms (%zu matches)\n", query, static_cast<int>(12 - std::strlen(query)), "", ms,
                found["matches"].size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS:           %8.1f MiB (building the tree included)\n", usage.ru_maxrss / 1024.0);
  return 0;
}
