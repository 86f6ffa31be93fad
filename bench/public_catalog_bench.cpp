// How fast the broker's public page reads a large stored catalog: the
// summary, the drive folder, a deep folder and a search, each one streaming
// pass over the compressed document. Usage: public_catalog_bench [files]
// (default 1,000,000 files in 100 x 100 folders).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/catalog/document.h"
#include "agent/catalog/gzip_stream.h"
#include "agent/catalog/tree.h"
#include "broker/catalog_reader.h"

using namespace lumora;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
  // 100 day folders x 100 roll folders, the files shared out over the rolls.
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
  const std::string gzip = compress_catalog_document(doc);
  std::printf("catalog: %lld files, %lld folders, %.1f MiB compressed\n", static_cast<long long>(doc.fileCount),
              static_cast<long long>(doc.folderCount), gzip.size() / 1048576.0);
  tree.reset();
  doc.tree.reset();

  // Inflating alone: the floor under any pass that reads to the end.
  auto t = std::chrono::steady_clock::now();
  {
    GzipReader reader(gzip);
    static char buf[1 << 17];
    size_t inflated = 0;
    while (size_t n = reader.read(buf, sizeof buf)) inflated += n;
    std::printf("inflate only:       %8.1f ms (%.1f MiB of text)\n", ms_since(t), inflated / 1048576.0);
  }
  t = std::chrono::steady_clock::now();
  broker::read_catalog_summary(gzip);
  std::printf("summary:            %8.1f ms\n", ms_since(t));
  t = std::chrono::steady_clock::now();
  auto top = broker::read_catalog_folder(gzip, {});
  std::printf("drive folder:       %8.1f ms (%zu entries)\n", ms_since(t), top ? (*top)["entries"].size() : 0);
  t = std::chrono::steady_clock::now();
  auto first = broker::read_catalog_folder(gzip, {"Day 0", "Roll 0"});
  std::printf("first roll:         %8.1f ms (%zu entries)\n", ms_since(t), first ? (*first)["entries"].size() : 0);
  t = std::chrono::steady_clock::now();
  auto last = broker::read_catalog_folder(gzip, {"Day 99", "Roll 99"});
  std::printf("last roll:          %8.1f ms (%zu entries)\n", ms_since(t), last ? (*last)["entries"].size() : 0);
  t = std::chrono::steady_clock::now();
  Json found = broker::find_in_catalog(gzip, "no such name", 200);
  std::printf("find (no match):    %8.1f ms\n", ms_since(t));
  t = std::chrono::steady_clock::now();
  found = broker::find_in_catalog(gzip, "C99_", 200);
  std::printf("find (many hits):   %8.1f ms (%zu matches kept)\n", ms_since(t), found["matches"].size());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS:           %8.1f MiB (building the tree included)\n", usage.ru_maxrss / 1024.0);
  return 0;
}
