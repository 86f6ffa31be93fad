// The hashing job: reads each listed file once, front to back, feeding
// every hash format it needs, and compares with the expected values.
//
// run_hash_job() runs on the caller's thread (a job thread of its own in
// the agent) and blocks on file reads; other threads read the progress
// counts and may set `cancel` at any time. Files are read one after the
// other, never side by side: on a spinning disk that is the fastest order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/mhl/hash.h"
#include "agent/mhl/manifest.h"

namespace lumora::mhl {

struct HashJobFile {
  std::string path;     // relative to the job's root
  int64_t size = -1;    // expected size; -1 when unknown
  bool size_is_estimate = false;  // `size` counts for progress only, never fails the file
  HashFormats formats;  // to compute (the formats of `expected` are added)
  HashValues expected;  // empty values: nothing to compare in that format
};

enum class FileOutcome {
  Verified,  // every expected value matched
  Failed,    // a value or the size did not match, or the file could not be read
  Missing,   // no such file
  Hashed,    // nothing to compare: the values are new
};

struct FileResult {
  std::string path;
  FileOutcome outcome = FileOutcome::Missing;
  HashValues computed;
  int64_t bytes = 0;   // read
  std::string reason;  // for Failed: "xxh64 differs", "size is 10, not 12", "unreadable: ..."
};

// Counts for a progress display (relaxed atomics, written by the job).
struct HashJobProgress {
  std::atomic<int64_t> bytes_done{0};
  std::atomic<int64_t> bytes_total{0};
  std::atomic<int64_t> files_done{0};
  std::atomic<int64_t> files_total{0};
  std::atomic<bool> cancel{false};
  // Runs on the job's thread after every chunk read; tests hold a job here.
  std::function<void()> after_chunk;
};

struct HashJobResult {
  std::vector<FileResult> files;  // in the order given; cut short by a cancel
  int64_t verified = 0, failed = 0, missing = 0, hashed = 0;
  bool cancelled = false;
};

struct HashJobOptions {
  // The size of each read. The kernel's read-ahead keeps a disk busy with
  // large requests whatever this is; on the disks measured (bench/
  // mhl_verify_bench), reads of 64 KiB were as fast as larger ones on tmpfs
  // and up to a third faster from disk.
  size_t buffer_bytes = 64u << 10;
  // Opens a file for reading: a descriptor, or minus the error number. The
  // default opens the path itself, refusing a symbolic link in the last
  // component; what it opens must be a regular file.
  std::function<int(const std::string& path)> open_file;
};

// The agent ran out of something of its own (descriptors, memory) while
// opening or reading: no fact about the drive, so the job stops.
class ResourceLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The job that checks the newest known state of `history`: each file with
// its size and recorded values (a file whose only values failed comes out
// Hashed), in path order.
std::vector<HashJobFile> plan_verify(const History& history);

// Hashes `files` below `root`. Throws ResourceLimit as above; every other
// failure is a FileResult.
HashJobResult run_hash_job(const std::string& root, const std::vector<HashJobFile>& files,
                           HashJobProgress* progress = nullptr, const HashJobOptions& options = {});

}  // namespace lumora::mhl
