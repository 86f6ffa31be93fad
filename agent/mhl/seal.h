// Sealing: a new generation of a managed folder's history, written into its
// "ascmhl" folder together with the extended chain file.
//
// render_*() are pure. write_generation() writes to the drive and is called
// only when a request asked for it; it blocks on file writes. Both files
// are written aside, flushed and renamed into place (generation first, then
// the chain); a failed chain write removes the new generation again.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/fs.h"
#include "agent/mhl/completeness.h"
#include "agent/mhl/hash.h"
#include "agent/mhl/manifest.h"
#include "agent/mhl/verify.h"

namespace lumora::mhl {

struct SealedFile {
  std::string path;  // relative to the managed folder
  int64_t size = 0;
  HashValues hashes;       // the formats to record
  std::string action;      // "original", "verified" or "failed"
};

struct SealInfo {
  std::string tool = "Lumora Agent";
  std::string tool_version;
  std::string host = host_name();
  std::string process = "in-place";
  int64_t time_micros = 0;  // since the epoch, UTC: the creation and hash dates
  std::vector<std::string> ignore_patterns = {".DS_Store", "ascmhl", "ascmhl/"};
  std::vector<Reference> references;  // newest generations of nested folders
};

class SealError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "2026-12-01T10:15:00+00:00".
std::string manifest_time(int64_t micros_since_epoch);
// "0003_A002R2EC_2026-12-01_101500Z.mhl".
std::string generation_file_name(int number, std::string_view folder_name, int64_t micros_since_epoch);

// Throws SealError for a path that would not read back as written (control
// characters, leading or trailing spaces).
std::string render_generation(const SealInfo& info, const std::vector<SealedFile>& files);
std::string render_chain(const std::vector<ChainEntry>& chain);

// The hash job of a new generation: the folder's own files on the drive
// (`own`, see own_files()), hashed in `formats` and checked against their
// recorded values where the history knows them, and the recorded files no
// longer there (the job finds them missing).
std::vector<HashJobFile> plan_seal(const History& history, const std::vector<TreeFile>& own, HashFormats formats);

// The files of a new generation from a finished hash job: Verified files
// "verified", Failed ones whose hash differs "failed", Hashed ones
// "original". Throws SealError when the job was cancelled, a file is
// missing (a file recorded earlier must not vanish) or unreadable.
std::vector<SealedFile> sealed_files_from(const HashJobResult& job);

struct SealResult {
  int number = 0;
  std::string file_name;
  std::string c4;
};

// Writes generation max+1 of `history` (as read_history() read `folder`)
// into "<folder>/ascmhl/", named after the folder's last component.
// Throws SealError when the history has problems (a changed or unreadable
// manifest is never sealed over) or the file exists, std::system_error when
// writing fails (nothing is left behind then).
SealResult write_generation(const std::string& folder, const History& history, const SealInfo& info,
                            const std::vector<SealedFile>& files);

}  // namespace lumora::mhl
