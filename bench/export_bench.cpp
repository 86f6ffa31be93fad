// Exports of a large catalog: the CSV list of every file and the printed
// report's summary and pages, from a synthetic stored catalog of N files
// (default 1,000,000: 1000 folders of 1000 files, two levels of folders),
// with the time of each and the process's peak memory (VmHWM) before and
// after, so the cost beyond the compressed catalog shows.
//
//   build/release/bench/export_bench [FILES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <string>

#include "agent/catalog/catalog_files.h"
#include "agent/catalog/catalog_summary.h"
#include "agent/catalog/file_csv.h"
#include "agent/base/gzip_stream.h"
#include "agent/qr/report_pdf.h"

namespace {

// Returns the process's high-water mark of resident memory, which the kernel gives in kB, as MiB;
// 0 if the line isn't found. The mark doesn't fall when memory is freed, so a later reading
// includes the earlier steps, and only the rise between two readings shows what a step added.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 6 characters of the label; atof passes over the blanks and stops at the unit, so
    // "VmHWM:  20480 kB" gives 20.0.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The gzip of a catalog document of `files` files, written as a stream.
std::string synthetic_catalog(long files) {
  std::string gz;
  lumora::GzipStream out(gz);
  // Each piece goes straight into the compressor, so the plain JSON is never held whole and
  // doesn't raise the peak printed before the exports.
  auto put = [&](const std::string& s) { out.write(s.data(), s.size()); };
  put(R"({"slug":"bench","projectName":"Bench","volumeName":"Bench Drive","updatedAt":"2027-01-04T10:00:00+00:00",)"
      R"("drive":{"totalBytes":4000000000000,"usedBytes":3000000000000,"freeBytes":1000000000000},)"
      R"("tree":{"type":"folder","name":"Bench Drive","sizeBytes":0,"children":[)");
  const long per_folder = 1000;
  // A folder is opened only if a file is left for it: 2500 files make folders 0, 1 and 2, the last
  // with 500. With 0 files the children array stays empty and the JSON valid.
  for (long f = 0; f * per_folder < files; ++f) {
    put(std::string(f ? "," : "") + R"({"type":"folder","name":"DAY_)" + std::to_string(f) +
        R"(","sizeBytes":0,"children":[{"type":"folder","name":"CAM_A","sizeBytes":0,"children":[)");
    for (long i = 0; i < per_folder && f * per_folder + i < files; ++i) {
      put(std::string(i ? "," : "") + R"({"type":"file","name":"A)" + std::to_string(f) + "C" + std::to_string(i) +
          R"(_230104_R1AB.mov","sizeBytes":)" + std::to_string(1000000 + i) + "}");
    }
    // Closes CAM_A, then the DAY folder around it.
    put("]}]}");
  }
  put("]}}");
  // Must come before gz is used: it ends the gzip stream, whose last bytes may still be in the
  // compressor.
  out.finish();
  return gz;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
  auto t = std::chrono::steady_clock::now();
  const std::string gz = synthetic_catalog(files);
  std::printf("catalog of %ld files: %.1f MiB compressed, made in %.2f s; peak %.1f MiB\n", files,
              static_cast<double>(gz.size()) / (1 << 20), seconds_since(t), peak_mib());

  t = std::chrono::steady_clock::now();
  uint64_t bytes = 0, rows = 0;
  {
    lumora::GzipTextBuffer text(gz);
    std::istream in(&text);
    std::string out;
    lumora::append_file_csv_header(out);
    lumora::FileCsvRow row;
    // These columns are the same for every file, so they are set once and the callback fills in
    // only the rest.
    row.slug = "bench";
    row.project = "Bench";
    row.volume = "Bench Drive";
    row.kind = "file";
    lumora::for_each_catalog_file(in, [&](const lumora::CatalogFile& f) {
      row.path = f.path;
      row.name = f.name;
      row.size_bytes = f.size_bytes;
      lumora::append_file_csv_row(out, row);
      ++rows;
      // Counts and drops the text once it reaches 64 KiB, so the buffer holds about one chunk
      // however many rows there are.
      if (out.size() >= (64 << 10)) {
        bytes += out.size();
        out.clear();
      }
    });
    // Adds the last partial chunk; with no files this is just the header, which counts in bytes
    // but not in rows.
    bytes += out.size();
  }
  std::printf("CSV list: %llu rows, %.1f MiB, %.2f s; peak %.1f MiB\n", static_cast<unsigned long long>(rows),
              static_cast<double>(bytes) / (1 << 20), seconds_since(t), peak_mib());

  t = std::chrono::steady_clock::now();
  lumora::CatalogSummary summary;
  {
    lumora::GzipTextBuffer text(gz);
    std::istream in(&text);
    // The default million files make 1000 DAY folders with one CAM_A each, 2000 folders below the
    // root.
    summary = lumora::read_catalog_summary(in, 2, 2000);
  }
  const double summary_s = seconds_since(t);
  // Restarted so that the PDF's time covers filling the rows and making the pages, but not reading
  // the catalog.
  t = std::chrono::steady_clock::now();
  lumora::ReportContent c;
  c.title = "Bench";
  c.subtitle = "Bench Drive";
  c.address = "http://127.0.0.1:8786/d/bench";
  c.table_title = "Folders, 2 levels down";
  c.name_heading = "Folder";
  c.size_heading = "Size";
  c.count_heading = "Files";
  for (const lumora::FolderSummaryRow& f : summary.folders) {
    c.rows.push_back({f.path, f.depth - 1, std::to_string(f.size_bytes), std::to_string(f.file_count)});
  }
  c.generated = "Generated now";
  const std::string pdf = lumora::report_pdf(c, lumora::ReportPaper::A4);
  std::printf("report: %lld files counted, %zu folders listed (%lld left out) in %.2f s; PDF %.1f KiB in %.2f s; "
              "peak %.1f MiB\n",
              static_cast<long long>(summary.file_count), summary.folders.size(),
              static_cast<long long>(summary.folders_left_out), summary_s, static_cast<double>(pdf.size()) / 1024,
              seconds_since(t), peak_mib());
  return 0;
}
