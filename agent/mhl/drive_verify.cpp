/*
 * Turns histories into hash jobs and job results back into outcomes per folder. verify_folders()
 * strings the planned files of the chosen folders into one list, runs it once and splits the
 * results by index, which relies on the job returning them in the order given. seal_folder()
 * handles one folder in a fixed order: refuse a history with problems, hash, convert the results,
 * and only then write.
 */
#include "agent/mhl/drive_verify.h"

#include <stdexcept>

#include "agent/mhl/completeness.h"

namespace lumora::mhl {

DriveVerify verify_folders(const std::string& drive_root, const std::vector<History>& histories,
                           std::string_view only, HashJobProgress* progress, const HashJobOptions& options) {
  DriveVerify out;
  std::vector<HashJobFile> files;
  std::vector<size_t> first_file;  // per chosen folder, its first index in `files`
  std::vector<size_t> prefix;      // the length of "<folder>/" in the job's paths
  for (const auto& h : histories) {
    if (!only.empty() && h.path != only) continue;
    out.folders.push_back({h.path, 0, 0, 0, {}, {}});
    first_file.push_back(files.size());
    // A history at the drive root has no prefix to cut. For A001 the length is 5, so
    // A001/Clips/a.mov is reported as Clips/a.mov.
    prefix.push_back(h.path.empty() ? 0 : h.path.size() + 1);
    for (auto& f : plan_verify(h)) {
      f.path = join_relative(h.path, f.path);
      files.push_back(std::move(f));
    }
  }
  if (!only.empty() && out.folders.empty())
    throw std::invalid_argument("No managed folder at " + std::string(only) + ".");
  const HashJobResult job = run_hash_job(drive_root, files, progress, options);
  out.cancelled = job.cancelled;
  size_t folder = 0;
  for (size_t i = 0; i < job.files.size(); ++i) {
    while (folder + 1 < first_file.size() && i >= first_file[folder + 1]) ++folder;
    // A folder without planned files shares its start with the next one, so the loop above may
    // pass several at once: with 2, 0 and 3 files the starts are 0, 2 and 2, and result 2 goes
    // straight to the third folder.
    FolderVerify& v = out.folders[folder];
    const FileResult& r = job.files[i];
    const std::string path = r.path.substr(prefix[folder]);
    switch (r.outcome) {
      case FileOutcome::Verified: ++v.verified; break;
      case FileOutcome::Failed:
        ++v.failed;
        v.failed_paths.push_back(path);
        break;
      case FileOutcome::Missing:
        ++v.missing;
        v.missing_paths.push_back(path);
        break;
      case FileOutcome::Hashed: break;  // no value left to compare with
    }
  }
  return out;
}

SealOutcome seal_folder(const std::string& drive_root, const History& history, const CatalogTree& tree,
                        HashFormats formats, const SealInfo& info, bool write, HashJobProgress* progress,
                        const HashJobOptions& options) {
  if (!history.problems.empty()) throw SealError("the history cannot be extended: " + history.problems.front());
  const std::string folder = history.path.empty() ? drive_root : drive_root + "/" + history.path;
  const HashJobResult job =
      run_hash_job(folder, plan_seal(history, own_files(tree, history), formats), progress, options);
  SealOutcome out;
  out.files = sealed_files_from(job);
  // An exception from sealed_files_from() skips this step, so the folder gets no new generation.
  // Without `write`, out.written keeps its default value.
  if (write) out.written = write_generation(folder, history, info, out.files);
  return out;
}

}  // namespace lumora::mhl
