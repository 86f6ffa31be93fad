#include "agent/core/drive_verifier.h"

#include <algorithm>
#include <map>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "agent/core/agent_error.h"
#include "agent/core/verification_store.h"
#include "agent/mhl/drive_verify.h"

namespace lumora {

DriveVerifier::DriveVerifier(const Settings& settings, ScanRegistry& scans, std::function<double()> monotonic)
    : settings_(settings), scans_(scans), monotonic_(std::move(monotonic)) {}

DriveVerifier::~DriveVerifier() {
  stopping_ = true;
  std::vector<Job> jobs;
  {
    MutexLock lock(mu_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job.thread.join();
}

void DriveVerifier::reap_finished() {
  std::vector<Job> finished;
  {
    MutexLock lock(mu_);
    auto it = std::stable_partition(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.done->load(); });
    std::move(it, jobs_.end(), std::back_inserter(finished));
    jobs_.erase(it, jobs_.end());
  }
  for (auto& job : finished) job.thread.join();
}

void DriveVerifier::start(const std::string& slug, const Json& record, const VerifyRequest& request) {
  reap_finished();
  const std::string catalog_dir = settings_.catalog_dir();
  std::optional<DriveVerification> doc = read_verification_document(catalog_dir, slug);
  if (!doc || doc->folders.empty())
    throw AgentError(AgentErrorKind::InvalidInput,
                     "The last scan of this drive found no ascmhl folder; there is nothing to verify.");
  if (!request.only.empty() &&
      std::none_of(doc->folders.begin(), doc->folders.end(),
                   [&](const VerifiedFolder& f) { return f.history.path == request.only; }))
    throw AgentError(AgentErrorKind::InvalidInput, "No managed folder of this drive is at " + request.only + ".");

  auto progress = std::make_shared<mhl::HashJobProgress>();
  auto running = std::make_shared<RunningScan>(slug, text_field(record, "ownerUid"), monotonic_(), std::nullopt);
  running->set_hashing(progress);
  running->set_phase(ScanPhase::VerifyingHashes);
  // Registered here, so that a second request sees it at once.
  auto entry = std::make_shared<ScanRegistry::Entry>(scans_, running);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const std::string root = text_field(record, "volumePath");
  std::thread thread([this, slug, root, catalog_dir, only = request.only, doc = std::move(*doc), progress, running,
                      entry, done]() mutable {
    progress->after_chunk = [this, &progress, &running] {
      if (on_chunk) on_chunk(*running);
      if (running->cancel_requested() || stopping_) progress->cancel = true;
    };
    try {
      std::vector<mhl::History> before;
      for (auto& f : doc.folders) before.push_back(std::move(f.history));
      std::vector<std::string> paths;
      for (const auto& h : before) paths.push_back(h.path);
      // The histories as they are now: unchanged ones are taken over.
      std::vector<mhl::History> histories = mhl::read_histories(root, paths, {}, &before);
      const mhl::DriveVerify result = mhl::verify_folders(root, histories, only, progress.get());
      if (result.cancelled || !running->claim_store()) {
        log_info(strfmt("The verify of %s was cancelled; its results were not kept.", slug.c_str()));
      } else {
        std::map<std::string, const mhl::FolderVerify*> by_path;
        for (const auto& f : result.folders) by_path.emplace(f.path, &f);
        const std::string finished = now_iso();
        // The document keeps its folders (read_histories() spent `before`).
        for (size_t i = 0; i < doc.folders.size(); ++i) {
          auto& folder = doc.folders[i];
          folder.history.path = paths[i];
          auto h = std::find_if(histories.begin(), histories.end(),
                                [&](const mhl::History& x) { return x.path == paths[i]; });
          if (h != histories.end()) folder.history = std::move(*h);
          if (auto it = by_path.find(folder.history.path); it != by_path.end())
            folder.last_verify = mhl::LastVerify{finished, *it->second};
        }
        write_verification_document(catalog_dir, slug, doc);
        int64_t verified = 0, failed = 0, missing = 0;
        for (const auto& f : result.folders) verified += f.verified, failed += f.failed, missing += f.missing;
        log_info(strfmt("Verified %s: %lld verified, %lld failed, %lld missing.", slug.c_str(),
                        static_cast<long long>(verified), static_cast<long long>(failed),
                        static_cast<long long>(missing)));
      }
    } catch (const std::exception& e) {
      log_error_details(strfmt("The verify of %s stopped.", slug.c_str()), e);
    }
    progress->after_chunk = nullptr;
    entry.reset();
    *done = true;
  });
  MutexLock lock(mu_);
  jobs_.push_back({std::move(thread), std::move(done)});
}

bool DriveVerifier::cancel(const std::string& slug) {
  bool any = false;
  for (const auto& scan : scans_.running())
    if (scan->slug() == slug && scan->is_verify()) any = scan->request_cancel() || any;
  return any;
}

Json DriveVerifier::verification(const std::string& slug) {
  std::optional<DriveVerification> doc = read_verification_document(settings_.catalog_dir(), slug);
  Json out = doc ? verification_answer(*doc) : Json{{"folders", Json::array()}};
  bool verifying = false;
  for (const auto& scan : scans_.running()) verifying = verifying || (scan->slug() == slug && scan->is_verify());
  out["verifying"] = verifying;
  return out;
}

}  // namespace lumora
