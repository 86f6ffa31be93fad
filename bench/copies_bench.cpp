// Copies benchmark: the files of a project that exist on one drive only.
//
// Builds (once, cached under --dir) a catalog index of a project of
// --drives drives of --files files each, shaped like film drives (clips
// with sidecars, image sequences, sound), each drive holding its own days
// and half of the next drive's, so most files have one copy and the first
// and last drives' have none. Then times the copies summary of the whole
// project read from the index (CopyFinder over files_at_least()), the page
// of one drive's single-copy files with paths, and, for comparison, the
// same counts as one SQL GROUP BY over the drives' tables.
//
//   copies_bench [--dir /tmp/lumora-bench] [--drives 20] [--files 250000] [--rebuild]
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/catalog/catalog_index.h"
#include "agent/catalog/copies.h"
#include "agent/catalog/document.h"
#include "agent/catalog/json_stream.h"
#include "bench/bench_util.h"

namespace {

using lumora::bench::Clock;
using lumora::bench::peak_rss_mib;
using lumora::bench::seconds_since;
using namespace lumora;

// The catalog text of drive `k`: days [k*days, k*days + days*3/2).
std::string drive_catalog(int k, long files) {
  const long per_day = 1000;  // files a shooting day
  const long days = files / per_day;
  std::string text;
  StringSink sink(text);
  JsonOut out(sink);
  out.raw(R"({"slug":)");
  out.string("drive-" + std::to_string(k));
  out.raw(R"(,"tree":{"type":"folder","name":"Drive","sizeBytes":0,"children":[)");
  long made = 0;
  const long first = k * days * 2 / 3;
  for (long d = first; made < files; ++d) {
    if (d > first) out.raw(',');
    out.raw(R"({"type":"folder","name":"Day_)" + std::to_string(d) + R"(","sizeBytes":0,"children":[)");
    for (long c = 0; c < per_day / 2 && made < files; ++c, made += 2) {
      std::string clip = "A";  // (operator+ on a literal draws a false -Wrestrict from g++ 12)
      clip += std::to_string(d);
      clip += 'C';
      clip += std::to_string(c);
      const int64_t size = (500ll << 20) + (d * 7919 + c * 104729) % (30ll << 30);
      if (c) out.raw(',');
      out.raw(R"({"type":"file","name":")" + clip + R"(.mov","sizeBytes":)" + std::to_string(size) +
              R"(},{"type":"file","name":")" + clip + R"(.xml","sizeBytes":4000})");
    }
    out.raw("]}");
  }
  out.raw("]}}");
  out.flush();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/lumora-bench";
  int drives = 20;
  long files = 250000;
  bool rebuild = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--drives") && i + 1 < argc) drives = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--files") && i + 1 < argc) files = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--rebuild")) rebuild = true;
  }
  const std::string path =
      dir + "/copies-" + std::to_string(drives) + "x" + std::to_string(files) + ".sqlite3";
  if (rebuild || !std::filesystem::exists(path + ".complete")) {
    std::filesystem::create_directories(dir);
    std::filesystem::remove(path);
    const auto start = Clock::now();
    CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
    for (int k = 0; k < drives; ++k) {
      const std::string gz = gzip_compress(drive_catalog(k, files));
      ix.replace_catalog("drive-" + std::to_string(k), gz, stored_catalog_fingerprint(gz));
    }
    std::FILE* f = std::fopen((path + ".complete").c_str(), "w");
    if (f) std::fclose(f);
    std::printf("indexed %d drives of %ld files in %.1f s\n", drives, files, seconds_since(start));
  }

  CatalogIndex ix(path, CatalogIndex::Mode::ReadOnly);
  const double rss_before = peak_rss_mib();
  auto start = Clock::now();
  std::vector<std::string> slugs;
  for (const IndexedCatalog& c : ix.catalogs()) slugs.push_back(c.slug);
  const CopyFinder finder = find_copies_in_index(ix, slugs);
  const double summary_s = seconds_since(start);
  int64_t rows = 0;
  for (const DriveCopyTotals& t : finder.totals()) rows += t.files;
  int64_t single = 0;
  for (const DriveCopyTotals& t : finder.totals()) single += t.single_copy_files;
  std::printf("summary         %.3f s: %lld files of 1 MiB or more, %lld on one drive only; peak RSS +%.1f MiB\n",
              summary_s, static_cast<long long>(rows), static_cast<long long>(single), peak_rss_mib() - rss_before);
  for (size_t d : {size_t{0}, finder.drive_count() / 2}) {
    const DriveCopyTotals& t = finder.totals()[d];
    std::printf("  %-10s %lld files, %lld on it only\n", finder.slug(static_cast<uint32_t>(d)).c_str(),
                static_cast<long long>(t.files), static_cast<long long>(t.single_copy_files));
  }

  start = Clock::now();
  const Json page = copies_page_json(finder, ix, 0, true, 0, 50);
  std::printf("page            %.3f s: %zu of %lld single-copy files of %s with their paths\n", seconds_since(start),
              page["files"].size(), static_cast<long long>(page["total"].get<int64_t>()), finder.slug(0).c_str());

  // The same counts in SQL alone.
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string sql = "SELECT count(*), sum(c = 1) FROM (SELECT count(DISTINCT d) AS c FROM (";
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT tables FROM catalogs ORDER BY slug", -1, &s, nullptr);
  for (int k = 0; sqlite3_step(s) == SQLITE_ROW; ++k) {
    const std::string n = std::to_string(sqlite3_column_int64(s, 0));
    sql += std::string(k ? " UNION ALL " : "") + "SELECT " + std::to_string(k) + " AS d, name, size FROM entries_" +
           n + " WHERE kind = 1 AND size >= 1048576";
  }
  sqlite3_finalize(s);
  sql += ") GROUP BY name, size)";
  start = Clock::now();
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  if (sqlite3_step(s) == SQLITE_ROW) {
    std::printf("SQL GROUP BY    %.3f s: %lld distinct files, %lld on one drive only\n", seconds_since(start),
                static_cast<long long>(sqlite3_column_int64(s, 0)), static_cast<long long>(sqlite3_column_int64(s, 1)));
  } else {
    std::printf("SQL GROUP BY failed: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return 0;
}
