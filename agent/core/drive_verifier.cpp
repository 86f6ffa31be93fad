/*
 * Verifies the managed folders of a drive against their recorded hashes, or seals one folder as a
 * new generation, on a background thread per request. start() checks the request on the caller's
 * thread, so a bad one fails there, and then hands a closure to run_job(), which registers the job
 * and runs it. The closure loads histories, hashes, claims the right to store through
 * claim_store() and writes the document through keep(). While files are hashed, a cancel or
 * shutdown reaches the job through a callback after each chunk. Jobs take `mu_` when they end, so
 * a thread must not be joined with that lock held.
 */
#include "agent/core/drive_verifier.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "agent/catalog/tree.h"
#include "agent/core/agent_error.h"
#include "agent/core/verification_store.h"
#include "agent/mhl/drive_verify.h"

namespace lumora {

namespace {

// A path inside the drive as a request names it: "" or components that
// are neither empty, "." nor "..".
bool is_inside_path(const std::string& path) {
  if (path.empty()) return true;
  // Leading, trailing and doubled slashes are the ways an empty component can arise, so "/a", "a/"
  // and "a//b" are refused here; "a/../b" passes this line and is refused by the loop below.
  if (path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos) return false;
  for (std::string_view part : path_pieces(path))
    if (part == "." || part == "..") return false;
  return true;
}

bool volume_is_writable(const std::string& folder) {
  struct statvfs vfs;
  // A read-only mount and missing write permission are separate obstacles: the mount flag is
  // tested here and the permission bits by access(). A failing statvfs() counts as not writable.
  if (::statvfs(folder.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY)) return false;
  return ::access(folder.c_str(), W_OK) == 0;
}

// The files a seal recorded, as the newest state of a history kept by the
// agent alone.
mhl::History agent_history(const std::string& path, const mhl::History& before, const mhl::SealInfo& info,
                           const std::vector<mhl::SealedFile>& files, mhl::HashFormats formats) {
  // Works on a copy, so files that this seal did not touch keep their hashes and their older
  // generation number.
  mhl::History h = before;
  h.path = path;
  mhl::Generation g;
  // Must be computed before the push below, while newest() still means the previous generation:
  // after generation 3 this gives 4, and an empty history starts at 1.
  g.number = h.newest() ? h.newest()->number + 1 : 1;
  g.creation_date = mhl::manifest_time(info.time_micros);
  g.host = info.host;
  g.tool = info.tool;
  g.tool_version = info.tool_version;
  g.process = info.process;
  g.ignore_patterns = info.ignore_patterns;
  h.generations.push_back(std::move(g));
  // Formats accumulate, because files left from earlier generations may still carry hashes in the
  // older ones.
  h.hash_formats = h.hash_formats | formats;
  for (const auto& f : files) {
    mhl::KnownFile& known = h.files[f.path];
    known.size = f.size;
    // A failed file keeps the hashes it had, so that later verifies still compare with the earlier
    // recorded content and not with the content that just failed.
    if (f.action != "failed") known.hashes = mhl::CompactHashes(f.hashes);
    known.generation = h.generations.back().number;
    known.last_failed = f.action == "failed";
  }
  return h;
}

}  // namespace

// `settings` and `scans` are held by reference and are used by the job threads, so both must
// outlive this object.
DriveVerifier::DriveVerifier(const Settings& settings, ScanRegistry& scans, std::function<double()> monotonic,
                             std::function<bool(const std::string& slug)> is_registered)
    : settings_(settings),
      scans_(scans),
      monotonic_(std::move(monotonic)),
      is_registered_(std::move(is_registered)) {}

void DriveVerifier::keep(const std::string& slug, const DriveVerification& doc) {
  // Asked at the end of a job, since the drive can be deleted while its files are hashed. Without
  // an `is_registered` function the document is written unconditionally.
  if (is_registered_ && !is_registered_(slug)) {
    log_info(strfmt("%s was deleted during its verify; its results were not kept.", slug.c_str()));
    return;
  }
  write_verification_document(settings_.catalog_dir(), slug, doc);
}

DriveVerifier::~DriveVerifier() {
  // Set before the joins: each job's chunk callback reads it and cancels the hashing, where
  // otherwise a join could last until the whole drive is read.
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
    // Unfinished jobs move to the front in their old order, and `it` marks the first finished one.
    // The finished ones are moved out before the erase, because destroying a std::thread that is
    // still joinable ends the program.
    auto it = std::stable_partition(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.done->load(); });
    std::move(it, jobs_.end(), std::back_inserter(finished));
    jobs_.erase(it, jobs_.end());
  }
  // These joins are short: a job sets `done` as the last statement of its thread function.
  for (auto& job : finished) job.thread.join();
}

void DriveVerifier::run_job(const std::string& slug, const Json& record,
                            std::function<void(RunningScan&, mhl::HashJobProgress&)> work) {
  auto progress = std::make_shared<mhl::HashJobProgress>();
  // The start time comes from the injected monotonic clock, not from the wall clock.
  auto running = std::make_shared<RunningScan>(slug, text_field(record, "ownerUid"), monotonic_(), std::nullopt);
  running->set_hashing(progress);
  running->set_phase(ScanPhase::VerifyingHashes);
  // Registered here, so that a second request sees it at once.
  auto entry = std::make_shared<ScanRegistry::Entry>(scans_, running);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread shares ownership of the progress, the registration and the done flag, so they stay
  // alive after run_job() has returned. `this` is a plain pointer, valid because the destructor
  // joins the threads.
  std::thread thread([this, slug, progress, running, entry, done, work = std::move(work)]() mutable {
    // Captures references to the thread closure's own `progress` and `running`, so the callback is
    // valid only while that closure lives; it is cleared below before the thread ends.
    progress->after_chunk = [this, &progress, &running] {
      if (on_chunk) on_chunk(*running);
      if (running->cancel_requested() || stopping_) progress->cancel = true;
    };
    std::string failure;
    try {
      work(*running, *progress);
    } catch (const std::exception& e) {
      log_error_details(strfmt("The verify of %s stopped.", slug.c_str()), e);
      failure = e.what();
    }
    {
      // The outcome is recorded before the registration is released. verification() looks at the
      // registry first and at the errors second, so once it sees the job gone it also finds its
      // error. A job that ends without an exception, a cancelled one included, clears the older
      // error.
      MutexLock lock(mu_);
      if (failure.empty()) last_errors_.erase(slug);
      else last_errors_[slug] = failure;
    }
    progress->after_chunk = nullptr;
    entry.reset();
    *done = true;
  });
  // A quick job may already have ended here; its entry is still added, and a later reap_finished()
  // or the destructor joins it.
  MutexLock lock(mu_);
  jobs_.push_back({std::move(thread), std::move(done)});
}

void DriveVerifier::start(const std::string& slug, const Json& record, const VerifyRequest& request) {
  reap_finished();
  if (request.seal) return start_seal(slug, record, request);
  const std::string catalog_dir = settings_.catalog_dir();
  std::optional<DriveVerification> doc = read_verification_document(catalog_dir, slug);
  if (!doc || doc->folders.empty())
    throw AgentError(AgentErrorKind::InvalidInput,
                     "The last scan of this drive found no ascmhl folder; there is nothing to verify.");
  // `only` has to match a folder path of the document exactly; a subfolder of a managed folder is
  // refused.
  if (!request.only.empty() &&
      std::none_of(doc->folders.begin(), doc->folders.end(),
                   [&](const VerifiedFolder& f) { return f.history.path == request.only; }))
    throw AgentError(AgentErrorKind::InvalidInput, "No managed folder of this drive is at " + request.only + ".");

  const std::string root = text_field(record, "volumePath");
  run_job(slug, record, [this, slug, root, only = request.only, doc = std::move(*doc)](
                            RunningScan& running, mhl::HashJobProgress& progress) mutable {
    // The drive's histories as they are now (unchanged ones are taken
    // over); the agent's own seals as it keeps them.
    std::vector<mhl::History> before, histories;
    std::vector<std::string> paths;
    // Seals kept by the agent have no manifests on the drive to read again, so they are copied and
    // stay in `doc`. The drive's own histories are moved into `before`, which leaves their entries
    // in `doc` without a usable path.
    for (auto& f : doc.folders) {
      if (f.agent_only) {
        histories.push_back(f.history);
      } else {
        paths.push_back(f.history.path);
        before.push_back(std::move(f.history));
      }
    }
    for (auto& h : mhl::read_histories(root, paths, {}, &before)) histories.push_back(std::move(h));
    std::sort(histories.begin(), histories.end(),
              [](const mhl::History& a, const mhl::History& b) { return a.path < b.path; });
    const mhl::DriveVerify result = mhl::verify_folders(root, histories, only, &progress);
    // Nothing has been written up to this point, so returning here leaves the stored document as
    // it was.
    if (result.cancelled || !running.claim_store()) {
      log_info(strfmt("The verify of %s was cancelled; its results were not kept.", slug.c_str()));
      return;
    }
    // Both maps hold pointers into `result.folders` and `histories`, so neither vector may change
    // size while they are in use.
    std::map<std::string, const mhl::FolderVerify*> by_path;
    for (const auto& f : result.folders) by_path.emplace(f.path, &f);
    std::map<std::string, mhl::History*> read;
    for (auto& h : histories) read.emplace(h.path, &h);
    const std::string finished = now_iso();
    // read_histories() spent the drive's histories in `before`: their paths
    // come from `paths`, in the document's order.
    for (size_t i = 0, d = 0; i < doc.folders.size(); ++i) {
      auto& folder = doc.folders[i];
      // `d` advances only for folders from the drive. With an agent seal first and two drive
      // folders after it, i = 0 uses its own path, i = 1 takes paths[0] and i = 2 takes paths[1].
      const std::string path = folder.agent_only ? folder.history.path : paths[d++];
      if (auto it = read.find(path); it != read.end()) folder.history = std::move(*it->second);
      // Set again because the entry's own path was moved away, and the entry would otherwise lose
      // its place in the document.
      folder.history.path = path;
      // A folder without a result in this run keeps its earlier `last_verify`.
      if (auto it = by_path.find(path); it != by_path.end()) folder.last_verify = mhl::LastVerify{finished, *it->second};
    }
    keep(slug, doc);
    int64_t verified = 0, failed = 0, missing = 0;
    for (const auto& f : result.folders) verified += f.verified, failed += f.failed, missing += f.missing;
    log_info(strfmt("Verified %s: %lld verified, %lld failed, %lld missing.", slug.c_str(),
                    static_cast<long long>(verified), static_cast<long long>(failed),
                    static_cast<long long>(missing)));
  });
}

void DriveVerifier::start_seal(const std::string& slug, const Json& record, const VerifyRequest& request) {
  const std::string root = text_field(record, "volumePath");
  const std::string rel = request.only;
  const std::string folder = rel.empty() ? root : root + "/" + rel;
  // The path is judged before the file system is asked, so a request with ".." never leads to a
  // lookup outside the drive.
  if (!is_inside_path(rel) || !is_directory(folder))
    throw AgentError(AgentErrorKind::InvalidInput, "No folder of this drive is at " + rel + ".");
  // Checked on the caller's thread, so that the request itself is refused before a job is
  // registered or a file hashed.
  if (request.write_to_drive) {
    const mhl::History on_drive = mhl::read_history(folder, "");
    if (!on_drive.problems.empty())
      throw AgentError(AgentErrorKind::InvalidInput, "The manifests of this folder have problems (" +
                                                         on_drive.problems.front() + "); it is not sealed over.");
  }
  if (request.write_to_drive && !volume_is_writable(folder))
    throw AgentError(AgentErrorKind::OperationFailed,
                     "The volume of this drive is read-only; nothing was written. Seal without writeToDrive to "
                     "keep the hashes in the agent.");
  const std::string catalog_dir = settings_.catalog_dir();
  mhl::SealInfo info;
  info.tool_version = settings_.CATALOG_AGENT_VERSION;
  const bool include_hidden = flag_field(record, "includeHidden");
  run_job(slug, record, [this, slug, rel, folder, catalog_dir, info, include_hidden, write = request.write_to_drive,
                         formats = request.formats](RunningScan& running, mhl::HashJobProgress& progress) mutable {
    // A drive without a document starts from an empty one, so a seal, unlike a verify, needs no
    // earlier result. `kept` points into `doc.folders`, which must not be changed until the result
    // is stored through it.
    DriveVerification doc = read_verification_document(catalog_dir, slug).value_or(DriveVerification{});
    auto kept = std::find_if(doc.folders.begin(), doc.folders.end(),
                             [&](const VerifiedFolder& f) { return f.history.path == rel; });
    // The folder's history, read here as relative to the folder itself.
    // What the drive's "ascmhl" holds is extended when writing; otherwise
    // the agent's own earlier seal of the folder when there is one.
    mhl::History history = mhl::read_history(folder, "");
    // Continues the agent's own numbering: an agent seal at generation 2 becomes 3. The path is
    // cleared because the seal treats the folder itself as the root.
    if (!write && kept != doc.folders.end() && kept->agent_only) {
      history = kept->history;
      history.path = "";
    }
    const BuildResult built = build_tree(folder, include_hidden);
    info.time_micros = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    mhl::SealOutcome sealed;
    try {
      sealed = mhl::seal_folder(folder, history, *built.tree, formats, info, write, &progress);
    } catch (const mhl::SealError& e) {
      // A cancelled seal surfaces as a SealError. Returning normally keeps it from being recorded
      // as the drive's last error; a real failure is rethrown for run_job() to record.
      if (progress.cancel) return log_info(strfmt("The seal of %s was cancelled; nothing was kept.", slug.c_str()));
      throw;
    }
    if (!running.claim_store()) return;
    VerifiedFolder result;
    // A positive generation number means that a manifest was written, so the history is read back
    // from the drive. Otherwise the new generation exists only in memory and is added to the
    // history by agent_history().
    if (sealed.written.number > 0) {
      result.history = mhl::read_history(folder, "");
    } else {
      result.history = agent_history("", history, info, sealed.files, formats);
      result.agent_only = true;
    }
    // Done while the history's path is still relative to the folder, as the tree is; the path
    // within the drive is set only afterwards.
    result.completeness = mhl::check_completeness(*built.tree, result.history, include_hidden);
    result.history.path = rel;
    mhl::LastVerify last{now_iso(), {}};
    last.result.path = rel;
    // Only files compared with an earlier hash count here. Two "verified", one "failed" and one
    // file with another action give verified 2 and failed 1.
    for (const auto& f : sealed.files) {
      if (f.action == "verified") ++last.result.verified;
      if (f.action == "failed") ++last.result.failed, last.result.failed_paths.push_back(f.path);
    }
    result.last_verify = std::move(last);
    // A folder has one entry, so a seal written to the drive replaces an earlier agent seal of it,
    // and the reverse.
    if (kept != doc.folders.end()) *kept = std::move(result);
    else doc.folders.push_back(std::move(result));
    std::sort(doc.folders.begin(), doc.folders.end(),
              [](const VerifiedFolder& a, const VerifiedFolder& b) { return a.history.path < b.history.path; });
    keep(slug, doc);
    log_info(strfmt("Sealed %s%s%s: %zu files%s.", slug.c_str(), rel.empty() ? "" : "/", rel.c_str(),
                    sealed.files.size(), sealed.written.number > 0 ? (", written as " + sealed.written.file_name).c_str()
                                                                   : ", kept by the agent"));
  });
}

bool DriveVerifier::cancel(const std::string& slug) {
  bool any = false;
  // Ordinary scans of the same drive are left running. request_cancel() stands before `any` in the
  // expression, so that short-circuiting cannot skip the call.
  for (const auto& scan : scans_.running())
    if (scan->slug() == slug && scan->is_verify()) any = scan->request_cancel() || any;
  return any;
}

Json DriveVerifier::verification(const std::string& slug, const std::string& root_name) {
  std::optional<DriveVerification> doc = read_verification_document(settings_.catalog_dir(), slug);
  // A drive without a document yields an empty folder list, not an error.
  Json out = doc ? verification_answer(*doc, root_name) : Json{{"folders", Json::array()}};
  bool verifying = false;
  for (const auto& scan : scans_.running()) verifying = verifying || (scan->slug() == slug && scan->is_verify());
  out["verifying"] = verifying;
  MutexLock lock(mu_);
  if (auto it = last_errors_.find(slug); it != last_errors_.end()) out["lastError"] = it->second;
  return out;
}

}  // namespace lumora
