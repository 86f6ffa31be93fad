// CatalogAgent: construction with its parts, and the drive operations on the
// registry (listing, renaming, deleting, claiming legacy drives).
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>

#include "agent/catalog/catalog_index.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_indexer.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/ordered_work.h"
#include "agent/core/poll_scheduler.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {

namespace {

// Drives whose file-system checks a listing makes at once.
constexpr size_t kDriveChecksInFlight = 4;

// Seconds as a fraction, read from a clock that never goes backwards. Only differences between two
// readings mean something; the zero point is arbitrary, so a value must not be stored or shown as
// a time of day.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The listing's free space of a mounted volume (statvfs: no child process,
// so it stays cheap with hundreds of drives); nullopt when it cannot be read.
std::optional<int64_t> listed_free_bytes(const std::string& path) {
  // A volume can disappear between the mount check and this call. The exception then becomes an
  // absent value, so one lost drive doesn't fail the whole listing.
  try {
    return statvfs_usage_bytes(path).free;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The files of a drive's stored catalog as the index counts them below its
// root (one indexed row read); nullopt when the index has no rows for it.
std::optional<int64_t> listed_file_count(CatalogIndex& index, const std::string& slug) {
  // An index error counts the same as a missing row: the listing shows no count, not a wrong one.
  try {
    FolderListing root;
    if (index.folder(slug, "/", FolderSort::Catalog, 0, 0, root) != FolderLookup::Found) return std::nullopt;
    return root.file_count;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// RAND_bytes reports success only with 1. Throwing on anything else keeps callers from using a
// buffer that was not filled. The length goes through int, so n must fit one.
void openssl_random(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
}

}  // namespace

// ---- AgentEvent ----

void AgentEvent::set() {
  {
    // The flag changes under the mutex, so a waiter cannot test it, find it false and then miss
    // the notification before it sleeps. The lock is released before notifying, so woken threads
    // don't run straight into it.
    MutexLock g(mu_);
    flag_ = true;
  }
  // The event stays set until clear(), so all current waiters return true and so do later ones.
  cv_.notify_all();
}

void AgentEvent::clear() {
  MutexLock g(mu_);
  flag_ = false;
}

bool AgentEvent::is_set() const {
  MutexLock g(mu_);
  return flag_;
}

// True if the event is set, false if the time ran out first. Zero or negative seconds only polls
// the flag. The predicate makes wait_for ignore spurious wake-ups, and waiting does not reset the
// event.
bool AgentEvent::wait(double seconds) {
  UniqueMutexLock lk(mu_);
  if (seconds <= 0) return flag_;
  return cv_.wait_for(lk.native(), std::chrono::duration<double>(seconds), [this]() REQUIRES(mu_) { return flag_; });
}

// ---- Construction ----

CatalogAgent::CatalogAgent(const Settings& settings, std::unique_ptr<RemoteSync> sync,
                           AgentEnv env)
    : settings_(settings),
      env_(std::move(env)),
      registry_(settings_, [this](unsigned char* buf, size_t n) { env_.secure_random(buf, n); }),
      sync_(std::move(sync)),
      remount_(RemountScanPolicy::Options{settings.REMOUNT_SCAN,
                                          std::chrono::seconds(std::max(1LL, settings.REMOUNT_SCAN_SETTLE_SECONDS)),
                                          std::chrono::seconds(60)}) {
  // Empty hooks get their defaults before any part below is built, because the scheduler, pipeline
  // and verifier are handed env_.monotonic directly. The registry's random source was set up
  // earlier, but its lambda looks up env_.secure_random on each call and so finds the default too.
  if (!env_.monotonic) env_.monotonic = steady_seconds;
  if (!env_.secure_random) env_.secure_random = openssl_random;
  if (!env_.wait) {
    env_.wait = [](AgentEvent& event, double seconds) { return event.wait(seconds); };
  }
  if (!env_.current_owner_uid) {
    env_.current_owner_uid = [this] { return current_agent_owner_uid(settings_); };
  }
  // Built before the follow-up and the mount pass, which both receive a reference to it.
  scheduler_ = std::make_unique<PollScheduler>(settings_, env_.monotonic);
  // The host structs give each part callbacks into the agent without handing over the agent
  // itself. The callbacks capture this, so the agent must stay at its address for as long as its
  // parts live.
  CloudFollowupHost followup_host;
  followup_host.stopping = [this] { return stopping(); };
  followup_host.set_scan_interval_seconds = [this](const Json& seconds, bool persist_locally) {
    return _set_scan_interval_seconds(seconds, persist_locally);
  };
  followup_host.stored_catalog_changed = [this](const std::string& slug) { _stored_catalog_changed(slug); };
  followup_host.wait_for_stop = [this](double seconds) { return _stop_event.wait(seconds); };
  followup_ = std::make_unique<CloudFollowup>(settings_, env_, registry_, *sync_, *scheduler_, std::move(followup_host));
  changes_ = std::make_unique<ChangeRecorder>(settings_.STATE_DIR, settings_.catalog_dir(),
                                              static_cast<size_t>(settings_.CHANGE_HISTORY_RECORDS));
  ScanPipelineHost pipeline_host;
  pipeline_host.changes = changes_.get();
  // The pipeline reports the start and end of scans here. remount_ has no lock of its own in these
  // calls, so every use of it takes remount_mu_.
  pipeline_host.scan_started = [this](const std::string& slug) {
    MutexLock g(remount_mu_);
    remount_.scan_started(slug, remount_now());
  };
  pipeline_host.scan_finished = [this](const std::string& slug) {
    MutexLock g(remount_mu_);
    remount_.scan_finished(slug);
  };
  pipeline_host.remote_catalog_is_published = [this](const Json& record) {
    return followup_->_remote_catalog_is_published(record);
  };
  pipeline_host.stored_catalog_changed = [this](const std::string& slug) { _stored_catalog_changed(slug); };
  pipeline_ = std::make_unique<ScanPipeline>(settings_, registry_, *sync_, env_.monotonic, std::move(pipeline_host));
  MountPassHost mount_host;
  mount_host.stopping = [this] { return stopping(); };
  // Returned by reference, so the mount pass works on the follow-up's own queue and not on a
  // second one. followup_ therefore has to exist before this can be called.
  mount_host.upsert_queue = [this]() -> DriveUpsertQueue& { return followup_->upsert_queue(); };
  mount_host.upsert_drive = [this](const Json& record) { return followup_->_upsert_drive_unless_deleted(record); };
  mounts_ = std::make_unique<MountPass>(settings_, env_, registry_, *sync_, *scheduler_, std::move(mount_host));
  verifier_ = std::make_unique<DriveVerifier>(settings_, pipeline_->scans(), env_.monotonic,
                                              [this](const std::string& slug) { return get_drive(slug).has_value(); });
  indexer_ = std::make_unique<CatalogIndexer>(catalog_index_path(settings_.STATE_DIR),
                                              settings_.catalog_dir());
  // Loaded without the lock and then stored under it, so the registry is not held during the load.
  const long long interval = registry_._load_scan_interval_seconds();
  {
    RecursiveMutexLock g(registry_._lock);
    registry_._scan_interval_seconds = interval;
  }
  // A converted catalog's record is made by the recorder's start.
  registry_._migrate_legacy_local_catalog_files([this](const std::string& slug, std::string_view compressed) {
    // Runs during the migration, which is why changes_ is built above it. The fingerprint is
    // computed from the compressed bytes handed to the callback.
    changes_->keep_previous(slug, kChangeKindLegacyConversion, stored_catalog_fingerprint(compressed), now_iso());
  });
  registry_._load_drives();
  registry_._remove_leftover_files();
  registry_._load_pending_cloud_deletes();
  RecursiveMutexLock g(registry_._lock);
  try {
    registry_._save_scan_interval_seconds(registry_._scan_interval_seconds);
  } catch (const std::exception& e) {
    // A full disk must not keep the agent from serving what it has.
    log_error_details(strfmt("Could not write the scan interval to %s/scan_settings.json; "
                             "using it from memory.",
                             settings_.STATE_DIR.c_str()),
                      e);
  }
}

// Both events are set before the join, because a thread sleeping on either one would otherwise
// hold up destruction until its wait ran out.
CatalogAgent::~CatalogAgent() {
  _stop_event.set();
  _scan_interval_updated_event.set();
  // A thread that stop() gave up on still uses this object: let it finish.
  MutexLock g(thread_mu_);
  // joinable() is false for a thread that never started or was already joined; calling join() on
  // one of those would throw.
  if (scanner_.joinable()) scanner_.join();
}


// ---- Operations ----

std::vector<Json> CatalogAgent::list_drives(const OwnerScope& owner_scope) {
  // The cloud steps come first so that the copies taken below already carry the publish states and
  // metadata they leave behind. The unforced retry keeps to its minimum interval, so frequent
  // listings don't send again each time.
  retry_pending_cloud_publishes(false);
  followup_->_retry_pending_cloud_deletes();
  followup_->_sync_drives_metadata_from_cloud(owner_scope);
  std::vector<Json> copies;
  {
    // Only the copying happens under the lock. The file-system checks below work on the copies, so
    // a slow volume doesn't hold up other users of the registry.
    RecursiveMutexLock g(registry_._lock);
    for (const auto& [slug, record] : registry_._drives.items()) {
      (void)slug;
      if (registry_._drive_is_accessible(record, owner_scope)) copies.push_back(record);
    }
  }
  // The two file-system questions of each drive go out a few drives at a
  // time: with hundreds of drives they are most of the listing's own work.
  std::vector<char> online(copies.size()), has_catalog(copies.size());
  std::vector<std::optional<int64_t>> free_bytes(copies.size()), file_count(copies.size());
  const std::string catalog_dir = settings_.catalog_dir();
  // The shared pointer keeps this index alive until the checks are done, even if the indexer lets
  // go of it meanwhile. It may be null, which is tested before use.
  const std::shared_ptr<CatalogIndex> index = indexer_->index();
  run_ordered(
      copies.size(), kDriveChecksInFlight,
      [&](size_t i) {
        const std::string path = text_field(copies[i], "volumePath");
        // Each call writes only its own index i. The flags are vectors of char because
        // vector<bool> packs neighbours into shared words, where parallel writes would race.
        online[i] = registry_._drive_path_is_mounted(path);
        has_catalog[i] = local_catalog_exists(catalog_dir, text_field(copies[i], "slug"));
        // Asked only for a mounted drive: statvfs describes whichever file system holds the path,
        // so for a leftover mount folder it would report some other disk.
        if (online[i]) free_bytes[i] = listed_free_bytes(path);
        if (has_catalog[i] && index) file_count[i] = listed_file_count(*index, text_field(copies[i], "slug"));
      },
      {});
  for (size_t i = 0; i < copies.size(); ++i) {
    Json& r = copies[i];
    const bool pending = flag_field(r, "cloudPublishPending");
    const std::string published_at = text_field(r, "lastCloudPublishAt");
    // An earlier publish doesn't count while a newer one is pending: a record with a
    // lastCloudPublishAt and the pending flag set is listed as "pending", not "published".
    const bool available = !published_at.empty() && !pending;
    r["isOnline"] = online[i] != 0;
    r["hasLocalCatalog"] = has_catalog[i] != 0;
    r["cloudPublishPending"] = pending;
    // Writing the fields back through text_field gives every listed record the same string fields,
    // empty where the registry had none.
    r["cloudPublishPendingSince"] = text_field(r, "cloudPublishPendingSince");
    r["lastCloudPublishAt"] = published_at;
    r["lastCloudPublishError"] = text_field(r, "lastCloudPublishError");
    r["cloudAvailableOnline"] = available;
    r["cloudSyncState"] = pending ? "pending" : (available ? "published" : "unknown");
    // Null means not known, which differs from 0, a full volume or an empty catalog.
    r["volumeFreeBytes"] = free_bytes[i] ? Json(*free_bytes[i]) : Json(nullptr);
    r["catalogFileCount"] = file_count[i] ? Json(*file_count[i]) : Json(nullptr);
  }
  // Newest first (equal times keep registry order); each time read once.
  std::vector<std::pair<std::string, size_t>> created;
  created.reserve(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) created.emplace_back(text_field(copies[i], "createdAt"), i);
  // The times are compared as text, which follows time order as long as they share one format and
  // offset: "2026-01-03..." comes before "2026-01-02...". A missing createdAt is an empty string
  // and sorts last.
  std::stable_sort(created.begin(), created.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> sorted;
  sorted.reserve(copies.size());
  // The saved index leads back to the record, so each one is moved exactly once and only the small
  // pairs are shuffled by the sort.
  for (const auto& [time, i] : created) sorted.push_back(std::move(copies[i]));
  copies = std::move(sorted);
  return copies;
}

// The name is trimmed and checked before the slug is looked up, so a blank name gives InvalidInput
// even for an unknown drive. After that come NotFound, then Forbidden.
Json CatalogAgent::update_drive_project_name(const std::string& slug,
                                             const std::string& project_name,
                                             const OwnerScope& owner_scope) {
  const std::string name = trim(project_name);
  if (name.empty()) throw AgentError(AgentErrorKind::InvalidInput, "Project name is required.");
  Json copy;
  {
    RecursiveMutexLock g(registry_._lock);
    auto it = registry_._drives.find(slug);
    if (it == registry_._drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    if (!registry_._drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
    // A full copy from before the edit, since the iterator changes the registry in place. It is
    // what a failed save restores.
    Json before = registry_._drives;
    (*it)["projectName"] = name;
    (*it)["updatedAt"] = now_iso();
    // Copied while the lock is still held, so the cloud call and the caller get exactly the state
    // being saved. If the save throws, the cloud is not told of the new name.
    copy = *it;
    registry_._save_drives_or_restore(std::move(before));
  }
  followup_->_upsert_drive_unless_deleted(copy);
  return copy;
}

// Removes a drive in steps: queue the cloud deletion, drop the record, then clear the local
// catalog, its index rows, history and remount state, and last ask the cloud. Nothing outside the
// registry is touched until both registry files are saved.
Json CatalogAgent::delete_drive(const std::string& slug, const OwnerScope& owner_scope) {
  Json removed;
  {
    // The slug's turn is taken before the registry lock. Keep that order: waiting for a turn with
    // the lock held would block everyone else who needs the registry.
    DriveSendOrder::Turn turn = registry_.send_order.take(slug);
    RecursiveMutexLock g(registry_._lock);
    auto it = registry_._drives.find(slug);
    if (it == registry_._drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    if (!registry_._drive_is_accessible(*it, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
    // Copied because the record is erased below, while its ownerUid is still needed for the cloud
    // call and the caller gets the record back.
    removed = *it;
    const Json pending_before = registry_._pending_cloud_deletes;
    registry_._pending_cloud_deletes.push_back(
        Json{{"slug", slug}, {"ownerUid", text_field(removed, "ownerUid")}});
    // The pending deletion reaches the disk before the record goes. A stop between the two saves
    // then still leaves a note of which cloud copy to delete.
    try {
      registry_._save_pending_cloud_deletes();
      Json before = registry_._drives;
      registry_._drives.erase(slug);
      registry_._save_drives_or_restore(std::move(before));
    } catch (const std::exception&) {
      // The list in memory goes back to its earlier state and the caller gets the error, so the
      // local files and the cloud copy are not reached.
      registry_._pending_cloud_deletes = pending_before;
      throw;
    }
  }
  delete_local_catalog_payload(settings_.catalog_dir(), slug);
  // Told only after the payload is deleted, so the indexer finds the catalog gone when it looks.
  _stored_catalog_changed(slug);
  changes_->remove_drive(slug);
  {
    MutexLock g(remount_mu_);
    remount_.forget(slug);
  }
  sync_->delete_drive(slug, text_field(removed, "ownerUid"));
  return removed;
}

// Gives every drive without a real owner to this account and returns how many there were. A
// claimed drive no longer counts as unowned, so repeating the call returns 0.
int CatalogAgent::claim_legacy_drives(const std::string& owner) {
  const std::string target = normalize_owner_uid(owner, settings_);
  std::vector<Json> claimed;
  {
    RecursiveMutexLock g(registry_._lock);
    for (auto& [slug, record] : registry_._drives.items()) {
      (void)slug;
      if (!is_unowned_owner_uid(text_field(record, "ownerUid"))) continue;
      // An agentId already on the record is kept; only an empty one is replaced by this agent's.
      std::string agent = text_field(record, "agentId");
      if (agent.empty()) agent = settings_.LOCAL_AGENT_ID;
      record["ownerUid"] = target;
      record["agentId"] = agent;
      record["updatedAt"] = now_iso();
      claimed.push_back(record);
    }
    // With nothing claimed the registry file is not rewritten.
    if (!claimed.empty()) registry_._save_drives();
  }
  // Sent from the copies after the lock is released, so a slow network doesn't block the registry.
  for (const Json& r : claimed) sync_->upsert_drive(r);
  return static_cast<int>(claimed.size());
}

void CatalogAgent::_stored_catalog_changed(const std::string& slug) {
  indexer_->catalog_changed(slug);
}

}  // namespace lumora
