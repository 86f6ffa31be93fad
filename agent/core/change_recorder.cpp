// ChangeRecorder: the change records of stored catalogs, on a worker.
#include "agent/core/change_recorder.h"

#include <chrono>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/catalog/local_store.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

// The most paths one warning names; the remaining entries are given as a number.
constexpr size_t kWarningPaths = 5;

// Gives integers for all three counts, so callers can read them without checks. A record that
// lacks `key`, or holds something other than an object there, gives 0 for each, and so does a
// count that is not an integer.
Json counts_of(const Json& record, const char* key) {
  Json c = Json::object();
  const Json* from = record.is_object() && record.contains(key) ? &record[key] : nullptr;
  for (const char* k : {"files", "folders", "bytes"})
    c[k] = from && from->is_object() && (*from)[k].is_number_integer() ? (*from)[k].get<int64_t>() : 0;
  return c;
}

}  // namespace

Json change_summary_json(const std::optional<Json>& record) {
  const Json none = Json::object();
  // `none` has a name so that a reference can stand for either case: no record then reads as an
  // empty object, and all counts become 0.
  const Json& r = record ? *record : none;
  return Json{{"added", counts_of(r, "added")},
              {"removed", counts_of(r, "removed")},
              {"changed", counts_of(r, "changed")}};
}

std::string removed_files_warning(const std::string& slug, const Json& record,
                                  const std::vector<std::string>& first_paths) {
  const Json removed = counts_of(record, "removed");
  const long long files = removed["files"].get<int64_t>();
  const long long folders = removed["folders"].get<int64_t>();
  if (files == 0 && folders == 0) return "";
  std::string text = strfmt("Scan of %s removed %lld %s and %lld %s (%s) since the last scan: ", slug.c_str(),
                            files, files == 1 ? "file" : "files", folders, folders == 1 ? "folder" : "folders",
                            format_bytes(removed["bytes"].get<int64_t>()).c_str());
  for (size_t i = 0; i < first_paths.size(); ++i) {
    if (i) text += ", ";
    text += first_paths[i];
  }
  // Files and folders are counted together, as the paths may be of either kind. With 7 files and 1
  // folder removed and 5 paths given, the line ends in "and 3 more".
  const long long more = files + folders - static_cast<long long>(first_paths.size());
  if (more > 0) text += strfmt(" and %lld more", more);
  return text;
}

ChangeRecorder::ChangeRecorder(std::string state_dir, std::string catalog_dir, size_t max_records)
    : history_(change_history_dir(state_dir), std::move(catalog_dir), max_records),
      dir_(change_history_dir(state_dir)) {}

std::string ChangeRecorder::acknowledged(const std::string& slug) const {
  // The slug becomes part of a file path, so it is checked before use. Reading answers "" for a
  // bad one, while acknowledge() throws.
  if (!is_safe_catalog_slug(slug)) return "";
  try {
    const std::optional<std::string> text = read_file(dir_ + "/" + slug + "/acknowledged.json");
    return text ? text_field(parse_json(*text), "id") : "";
  } catch (const std::exception&) {
    return "";  // unreadable: nothing acknowledged
  }
}

void ChangeRecorder::acknowledge(const std::string& slug, const std::string& id) {
  if (!is_safe_catalog_slug(slug)) throw std::invalid_argument("unsafe drive slug: " + slug);
  make_dirs(dir_ + "/" + slug);
  write_file_atomic(dir_ + "/" + slug + "/acknowledged.json", Json{{"id", id}}.dump());
}

ChangeRecorder::~ChangeRecorder() { stop(); }

void ChangeRecorder::start() {
  MutexLock g(mu_);
  // stop() moves worker_ out, so a joinable worker_ means one is running, and a recorder that was
  // stopped can be started again.
  if (worker_.joinable()) return;
  stopping_ = false;
  cancel_ = false;
  // Set here and not on the worker, so that a wait_idle() right after start() cannot succeed
  // before recovery has begun.
  recovering_ = true;
  worker_ = std::thread([this] { run(); });
}

// Takes the thread and the queue out under the lock, then joins without it, because the worker
// needs mu_ to finish its current job. stopping_ ends the worker's loop, and cancel_ breaks off a
// comparison that is under way.
void ChangeRecorder::stop() {
  std::thread worker;
  std::deque<std::unique_ptr<Job>> left;
  {
    MutexLock g(mu_);
    stopping_ = true;
    cancel_ = true;
    worker = std::move(worker_);
    left.swap(queue_);
  }
  cv_.notify_all();
  if (worker.joinable()) worker.join();
  // A promise destroyed without a value would make its future throw; nullopt tells the waiting
  // scan that no record was made.
  for (auto& job : left) job->done.set_value(std::nullopt);
}

bool ChangeRecorder::keep_previous(const std::string& slug, std::string_view kind,
                                   const std::string& new_fingerprint, const std::string& scanned_at) {
  try {
    history_.keep_previous(slug, kind, new_fingerprint, scanned_at);
    return true;
  } catch (const std::exception& e) {
    log_error_details(strfmt("No change record will be made for this catalog of %s.", slug.c_str()), e);
    return false;
  }
}

std::shared_future<std::optional<Json>> ChangeRecorder::record(const std::string& slug) {
  auto job = std::make_unique<Job>();
  job->slug = slug;
  // Taken before the job is queued: from then on the worker owns the job and may finish and
  // destroy it at any moment.
  std::shared_future<std::optional<Json>> result = job->done.get_future().share();
  {
    MutexLock g(mu_);
    if (stopping_) {
      // Stopped: the marker stays, and the next start makes the record.
      job->done.set_value(std::nullopt);
      return result;
    }
    // Moving the job into the queue leaves `job` null, which is how the line after the lock knows
    // whether it must make the record itself.
    if (worker_.joinable()) queue_.push_back(std::move(job));
  }
  if (job) make(*job);  // never started (a tool, a test): made here
  cv_.notify_all();
  return result;
}

// Queued jobs go first, so that the worker does not pick one up after the drive's history is gone.
// Their futures are resolved once the lock is released.
void ChangeRecorder::remove_drive(const std::string& slug) {
  std::deque<std::unique_ptr<Job>> dropped;
  {
    MutexLock g(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->slug == slug) {
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : dropped) job->done.set_value(std::nullopt);
  history_.remove_drive(slug);
}

bool ChangeRecorder::wait_idle(double seconds) const {
  UniqueMutexLock lk(mu_);
  // A stopped recorder counts as idle, so a waiter is not held for the full time by work that will
  // not be done in this run.
  return cv_.wait_for(lk.native(), std::chrono::duration<double>(seconds),
                      [this]() REQUIRES(mu_) { return stopping_ || (queue_.empty() && !busy_ && !recovering_); });
}

void ChangeRecorder::run() {
  // Runs before the first job is taken; records asked for meanwhile wait in the queue.
  for (const Json& made : history_.recover()) {
    if (flag_field(made, "missing")) continue;
    log_info(strfmt("Made the change record %s left by an earlier run.", text_field(made, "id").c_str()));
  }
  {
    MutexLock g(mu_);
    recovering_ = false;
  }
  cv_.notify_all();
  for (;;) {
    std::unique_ptr<Job> job;
    {
      UniqueMutexLock lk(mu_);
      cv_.wait(lk.native(), [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      // Leaves at once even if jobs were queued; stop() has taken them and resolves their futures.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // Made without mu_, so record() can queue further jobs during a long comparison. busy_ keeps
    // wait_idle() waiting although the queue may be empty.
    make(*job);
    {
      MutexLock g(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

// Makes one record and resolves the job's future, on the worker or, before any start(), on the
// thread that called record(). A cancelled comparison resolves to nullopt.
void ChangeRecorder::make(Job& job) {
  std::optional<Json> made;
  try {
    made = history_.make_record(job.slug, &cancel_);
  } catch (const CatalogDiffCancelled&) {
    job.done.set_value(std::nullopt);
    return;
  }
  if (made && !flag_field(*made, "missing")) {
    std::vector<std::string> paths;
    const Json removed = counts_of(*made, "removed");
    if (removed["files"].get<int64_t>() + removed["folders"].get<int64_t>() > 0) {
      // The paths only add detail: if they cannot be read, the warning still goes out with its
      // counts.
      try {
        auto page = history_.entries(job.slug, text_field(*made, "id"), 0, kWarningPaths, ChangeKind::Removed);
        if (page)
          for (const Json& e : page->entries) paths.push_back(text_field(e, "path"));
      } catch (const std::exception& e) {
        log_error_details(strfmt("Could not read the removed paths of %s.", job.slug.c_str()), e);
      }
      log_warning(removed_files_warning(job.slug, *made, paths));
    }
  }
  // Comes last because the record is moved away here, and so that the warning is logged before the
  // waiting scan goes on.
  job.done.set_value(std::move(made));
}

}  // namespace lumora
