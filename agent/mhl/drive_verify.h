// Verifying and sealing the managed folders of a drive: the steps a verify
// request runs, as plain functions over the histories and the walked tree.
//
// verify_folders() makes one hash job of every chosen folder's files, so
// that the progress counts the whole request; seal_folder() hashes one
// folder's own files and writes its next generation only when asked. Both
// run on the caller's (job) thread and block on file reads and writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/catalog/tree.h"
#include "agent/mhl/manifest.h"
#include "agent/mhl/seal.h"
#include "agent/mhl/verify.h"

namespace lumora::mhl {

struct FolderVerify {
  std::string path;  // the managed folder, relative to the drive root
  int64_t verified = 0, failed = 0, missing = 0;
  std::vector<std::string> failed_paths, missing_paths;  // relative to the managed folder
};

struct DriveVerify {
  std::vector<FolderVerify> folders;  // those chosen, in the histories' order
  bool cancelled = false;             // the counts then cover the files done
};

// Verifies the newest known state of each history (all of them, or only the
// one whose path is `only` when that is not empty) below `drive_root`.
// Throws std::invalid_argument when `only` names no history, ResourceLimit
// as run_hash_job() does.
DriveVerify verify_folders(const std::string& drive_root, const std::vector<History>& histories,
                           std::string_view only = {}, HashJobProgress* progress = nullptr,
                           const HashJobOptions& options = {});

struct SealOutcome {
  std::vector<SealedFile> files;  // what the new generation records
  SealResult written;             // number 0 when nothing was written
};

// Hashes the own files of managed folder `relative` (as `tree`, the walk of
// `drive_root`, shows them; recorded files are checked against their
// values) in `formats` and, when `write`, writes them as the next generation
// of `history` (read_history() of the folder). Throws SealError when the job
// was cancelled, a recorded file is missing or unreadable, or the history has
// problems; std::system_error when writing fails.
SealOutcome seal_folder(const std::string& drive_root, const History& history, const CatalogTree& tree,
                        HashFormats formats, const SealInfo& info, bool write, HashJobProgress* progress = nullptr,
                        const HashJobOptions& options = {});

}  // namespace lumora::mhl
