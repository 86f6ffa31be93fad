// The manifest steps of a scan: the media hash lists of every managed
// folder the walk found, read (a history whose files did not change since
// the last scan is taken over unread) and checked for completeness against
// the walked tree, without hashing; then the drive's verification document,
// stored once the scan stores. A bad manifest is a problem of its folder,
// never a failed scan.
#include <algorithm>
#include <map>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/core/scan_pipeline.h"
#include "agent/core/verification_store.h"

namespace lumora {

void ScanPipeline::check_manifests(ScanJob& job) {
  if (!job.built.tree) return;
  job.scan->set_phase(ScanPhase::CheckingManifests);
  const std::string catalog_dir = settings_.catalog_dir();
  std::optional<DriveVerification> previous = read_verification_document(catalog_dir, job.slug);
  std::vector<std::string> folders = mhl::find_managed_folders(*job.built.tree);
  auto found = std::make_shared<DriveVerification>();
  try {
    std::vector<mhl::History> before;
    std::vector<VerifiedFolder> agent_seals;
    std::map<std::string, mhl::LastVerify> verifies;
    if (previous)
      for (auto& f : previous->folders) {
        if (f.agent_only) {
          agent_seals.push_back(std::move(f));
          continue;
        }
        if (f.last_verify) verifies.emplace(f.history.path, std::move(*f.last_verify));
        before.push_back(std::move(f.history));
      }
    for (auto& history : mhl::read_histories(job.path, std::move(folders), {}, &before)) {
      VerifiedFolder folder;
      folder.completeness = mhl::check_completeness(*job.built.tree, history, job.include_hidden);
      if (auto it = verifies.find(history.path); it != verifies.end()) folder.last_verify = std::move(it->second);
      folder.history = std::move(history);
      found->folders.push_back(std::move(folder));
    }
    // The agent's own seals are checked like the drive's, unless the folder
    // holds manifests of its own by now.
    for (auto& seal : agent_seals) {
      if (std::any_of(found->folders.begin(), found->folders.end(),
                      [&](const VerifiedFolder& f) { return f.history.path == seal.history.path; }))
        continue;
      seal.completeness = mhl::check_completeness(*job.built.tree, seal.history, job.include_hidden);
      found->folders.push_back(std::move(seal));
    }
    std::sort(found->folders.begin(), found->folders.end(),
              [](const VerifiedFolder& a, const VerifiedFolder& b) { return a.history.path < b.history.path; });
  } catch (const std::exception& e) {
    // Only the agent's own limits get here; the catalog scan goes on.
    log_error_details(strfmt("The manifests of %s could not be checked.", job.slug.c_str()), e);
    job.verification_counts = Json{{"error", e.what()}};
    return;
  }
  // A drive that never held a manifest gets no document, and its answer no
  // counts.
  if (found->folders.empty() && !previous) return;
  job.verification_counts = verification_counts(*found);
  job.verification = std::move(found);
  job.steps.done("manifests");
}

// Runs after the store step: a cancelled scan never gets here.
void ScanPipeline::store_manifests(ScanJob& job) {
  if (!job.verification) return;
  try {
    write_verification_document(settings_.catalog_dir(), job.slug, *job.verification);
  } catch (const std::exception& e) {
    log_error_details(strfmt("The verification document of %s could not be written.", job.slug.c_str()), e);
    job.verification_counts["error"] = std::string("The verification document could not be written: ") + e.what();
  }
}

}  // namespace lumora
