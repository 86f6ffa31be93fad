// CloudFollowup: the settings and metadata sync from the cloud, the
// publish retry, the repeat of cloud deletes owed and the drive update
// queue. All of them return at once while cloud sync is off.
#include "agent/core/cloud_followup.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/ordered_work.h"
#include "agent/base/time.h"
#include "agent/catalog/catalog_payload.h"
#include "agent/catalog/local_store.h"
#include "agent/cloud/agent_identity.h"
#include "agent/core/drive_upsert_queue.h"
#include "agent/core/poll_scheduler.h"

namespace lumora {

CloudFollowup::CloudFollowup(const Settings& settings, const AgentEnv& env, DriveRegistry& registry,
                             RemoteSync& sync, PollScheduler& scheduler, CloudFollowupHost host)
    : settings_(settings), env_(env), registry_(registry), sync_(sync), scheduler_(scheduler), host_(std::move(host)) {}

namespace {

// Drive records asked of the cloud at once while listing drives: enough to
// keep the round trips overlapping, few enough to leave the broker (and the
// idle connections kept for reuse) to others too.
constexpr size_t kCloudDriveFetchesInFlight = 4;

// True when the local record's change time is later than the cloud copy's.
// A cloud copy without a readable time counts as the newer one.
bool local_change_is_newer(const std::string& local_updated_at,
                           const std::string& cloud_updated_at) {
  const double local = parse_iso_timestamp(local_updated_at);
  const double cloud = parse_iso_timestamp(cloud_updated_at);
  return local > 0 && cloud > 0 && local > cloud;
}

}  // namespace

// ---- Settings sync ----

void CloudFollowup::_sync_scan_interval_from_cloud(const OwnerScope& owner_uid, bool force) {
  if (!sync_.enabled()) return;
  if (!force && !scheduler_.poll_is_due("settings")) return;
  const std::string owner =
      normalize_owner_uid(owner_uid ? *owner_uid : env_.current_owner_uid(), settings_);
  if (is_unowned_owner_uid(owner)) {
    scheduler_.schedule_poll_success("settings", std::nullopt, "settings-owner-unresolved");
    return;
  }
  CloudFetch fetched = sync_.fetch_user_settings(owner);
  if (!fetched.ok || !fetched.doc || !fetched.doc->is_object()) {
    scheduler_.schedule_poll_error("settings");
    return;
  }
  const Json& cloud = *fetched.doc;
  auto it = cloud.find("scanIntervalMinutes");
  if (it == cloud.end() || it->is_null()) {
    scheduler_.schedule_poll_success("settings", std::nullopt, "settings-no-change");
    return;
  }
  constexpr long long kNotANumber = INT64_MIN;
  const long long minutes = to_int(*it, kNotANumber);
  if (minutes == kNotANumber) {
    scheduler_.schedule_poll_success("settings", std::nullopt, "settings-invalid");
    return;
  }
  if (host_.set_scan_interval_seconds(Json(registry_.scan_interval_seconds_of_minutes(minutes)), true)) {
    log_info(strfmt("Applied cloud scan interval for %s (%lld minutes).", owner.c_str(),
                    std::max<long long>(1, registry_.get_scan_interval_seconds() / 60)));
  }
  scheduler_.schedule_poll_success("settings", std::nullopt, "settings-sync");
}

bool CloudFollowup::_sync_drive_metadata_from_cloud(const std::string& slug) {
  std::optional<CloudDriveAnswer> answer = _fetch_cloud_drive(slug);
  return answer && _apply_cloud_drive(slug, *answer);
}

std::optional<CloudFollowup::CloudDriveAnswer> CloudFollowup::_fetch_cloud_drive(
    const std::string& slug) {
  std::optional<Json> record = registry_.get_drive(slug);
  if (!record || !sync_.enabled()) return std::nullopt;
  std::string owner = text_field(*record, "ownerUid");
  if (is_unowned_owner_uid(owner)) return std::nullopt;
  CloudFetch fetched = sync_.fetch_private_drive(owner, slug);
  if (!fetched.ok) return std::nullopt;
  return CloudDriveAnswer{std::move(*record), std::move(owner), std::move(fetched)};
}

bool CloudFollowup::_apply_cloud_drive(const std::string& slug, const CloudDriveAnswer& answer) {
  if (!answer.fetched.doc) return _follow_cloud_deletion(slug, answer.owner, answer.record);
  _apply_cloud_metadata(slug, *answer.fetched.doc);
  return false;
}

bool CloudFollowup::_follow_cloud_deletion(const std::string& slug, const std::string& owner, const Json& record) {
  std::string agent = text_field(record, "agentId");
  if (agent.empty()) agent = settings_.LOCAL_AGENT_ID;
  if (agent == settings_.LOCAL_AGENT_ID) {
    _upsert_drive_unless_deleted(record);
    log_warning(strfmt(
        "Remote metadata missing for local drive %s (owner %s). Kept local record and "
        "attempted metadata recovery.",
        slug.c_str(), owner.c_str()));
    return false;
  }
  registry_._remove_drive_record(slug);  // first: an update taking the drive's turn after it is not sent
  sync_.delete_drive(slug, owner);
  delete_local_catalog_payload(settings_.catalog_dir(), slug);
  host_.stored_catalog_changed(slug);
  log_info(strfmt("Removed local drive %s after remote deletion by owner %s.", slug.c_str(),
                  owner.c_str()));
  return true;
}

void CloudFollowup::_apply_cloud_metadata(const std::string& slug, const Json& cloud) {
  const std::string name = text_field(cloud, "projectName");
  auto hidden = cloud.find("includeHidden");
  const std::string cloud_updated = text_field(cloud, "updatedAt");
  const std::string updated = cloud_updated.empty() ? now_iso() : cloud_updated;
  bool changed = false;
  std::optional<Json> resend;
  {
    RecursiveMutexLock g(registry_._lock);
    auto it = registry_._drives.find(slug);
    if (it == registry_._drives.end()) return;
    const bool take_name = !name.empty() && name != text_field(*it, "projectName");
    const bool take_hidden = hidden != cloud.end() && hidden->is_boolean() &&
                             hidden->get<bool>() != flag_field(*it, "includeHidden");
    if ((take_name || take_hidden) &&
        local_change_is_newer(text_field(*it, "updatedAt"), cloud_updated)) {
      // The cloud's copy predates a local change (one whose cloud update
      // failed, was cut short, or raced this read): the local one wins and
      // goes out again.
      resend = *it;
    } else if (take_name || take_hidden) {
      Json before = registry_._drives;
      if (take_name) (*it)["projectName"] = name;
      if (take_hidden) (*it)["includeHidden"] = hidden->get<bool>();
      (*it)["updatedAt"] = updated;
      registry_._save_drives_or_restore(std::move(before));
      changed = true;
    }
  }
  if (resend) {
    log_info(strfmt("Local metadata of %s is newer than the cloud copy; sending it again.",
                    slug.c_str()));
    _upsert_drive_unless_deleted(*resend);
  }
  if (changed) log_info(strfmt("Applied remote metadata updates for %s.", slug.c_str()));
}

void CloudFollowup::_sync_drives_metadata_from_cloud(const OwnerScope& owner_uid) {
  if (!sync_.enabled()) return;
  std::vector<std::string> slugs;
  {
    RecursiveMutexLock g(registry_._lock);
    for (const auto& [slug, record] : registry_._drives.items()) {
      if (registry_._drive_is_accessible(record, owner_uid)) slugs.push_back(slug);
    }
  }
  // One round trip per drive: they go out a few at a time, and each answer
  // is applied on this thread in registry order, as soon as the answers
  // before it have been.
  std::vector<std::optional<CloudDriveAnswer>> answers(slugs.size());
  run_ordered(
      slugs.size(), kCloudDriveFetchesInFlight,
      [&](size_t i) { answers[i] = _fetch_cloud_drive(slugs[i]); },
      [&](size_t i) {
        if (answers[i]) _apply_cloud_drive(slugs[i], *answers[i]);
        answers[i].reset();
      },
      [this] { return !host_.stopping(); });
}


// ---- Publish retry ----

namespace {
constexpr const char* kUnavailableEndpoint = "remote sync endpoint is unavailable.";
constexpr const char* kMissingLocalCatalog =
    "Local catalog payload is unavailable. Run Scan now to rebuild it.";

// The stored compressed catalog as a payload, read without building a JSON
// value of its tree. Nothing when there is no compressed file or it does not
// read back as a JSON object; read_local_catalog_payload() then logs why and
// tries a legacy file.
std::optional<CatalogPayload> stored_catalog_payload(const std::string& catalog_dir,
                                                     const std::string& slug) {
  std::optional<std::string> bytes = read_local_catalog_compressed(catalog_dir, slug);
  if (!bytes) return std::nullopt;
  try {
    CatalogPayload payload = CatalogPayload::from_compressed(std::move(*bytes));
    if (payload.summary().is_object()) return payload;
  } catch (const std::exception&) {
    // Corrupt or truncated: the fallback reads it again and logs the cause.
  }
  return std::nullopt;
}

}  // namespace

Json CloudFollowup::retry_pending_cloud_publishes(bool force) {
  const auto pending = registry_._pending_publish_drive_snapshots();
  Json summary = Json::object();
  summary["pendingBefore"] = pending.size();
  summary["attempted"] = 0;
  summary["recovered"] = 0;
  summary["pendingAfter"] = pending.size();
  if (pending.empty()) return summary;
  const double now = env_.monotonic();
  if (!force && now < _next_pending_publish_retry_at.load()) return summary;
  _next_pending_publish_retry_at.store(now + static_cast<double>(settings_.PENDING_PUBLISH_RETRY_SECONDS));
  sync_.probe_broker_pairing(false);
  if (!sync_.enabled()) return summary;

  int attempted = 0, recovered = 0;
  for (const auto& [slug, record] : pending) {
    // A whole JSON document only when the stored bytes cannot be used.
    std::optional<Json> fallback;
    std::optional<CatalogPayload> catalog = stored_catalog_payload(settings_.catalog_dir(), slug);
    if (!catalog) {
      fallback = read_local_catalog_payload(settings_.catalog_dir(), slug);
      if (fallback) catalog.emplace(*fallback);
    }
    if (!catalog) {
      registry_._set_drive_publish_state(slug, true, std::nullopt, kMissingLocalCatalog);
      continue;
    }
    ++attempted;
    if (sync_.publish_catalog(record, *catalog)) {
      ++recovered;
      registry_._set_drive_publish_state(slug, false, text_field(catalog->summary(), "updatedAt"));
    } else {
      const std::string detail = sync_.publish_error_detail();
      registry_._set_drive_publish_state(slug, true, std::nullopt,
                               detail.empty() ? kUnavailableEndpoint : detail);
    }
  }
  const long long after = registry_.pending_publish_summary()["pendingCount"].get<long long>();
  summary["attempted"] = attempted;
  summary["recovered"] = recovered;
  summary["pendingAfter"] = after;
  if (recovered > 0) {
    log_info(strfmt("Recovered cloud publish for %d catalog(s). Remaining pending: %lld.",
                    recovered, after));
  }
  return summary;
}

bool CloudFollowup::_remote_catalog_is_published(const Json& record) {
  if (!sync_.enabled()) return true;
  if (flag_field(record, "cloudPublishPending")) return false;
  const std::string slug = text_field(record, "slug");
  const std::string owner = text_field(record, "ownerUid");
  if (slug.empty() || is_unowned_owner_uid(owner)) return true;
  CloudFetch fetched = sync_.fetch_private_drive(owner, slug);
  if (!fetched.ok) return true;
  if (!fetched.doc) return false;
  return to_int(fetched.doc->value("dataVersion", Json()), 0) > 0 &&
         !text_field(*fetched.doc, "catalogPath").empty();
}


// ---- Cloud deletes owed and drive updates ----

void CloudFollowup::_retry_pending_cloud_deletes() {
  Json pending;
  {
    RecursiveMutexLock g(registry_._lock);
    if (registry_._pending_cloud_deletes.empty()) return;
    pending = registry_._pending_cloud_deletes;
  }
  if (!sync_.enabled()) return;
  std::set<std::string> done;
  for (const Json& entry : pending) {
    const std::string slug = text_field(entry, "slug");
    if (registry_.get_drive(slug) || sync_.delete_drive(slug, text_field(entry, "ownerUid"))) {
      done.insert(slug);
    }
  }
  if (done.empty()) return;
  RecursiveMutexLock g(registry_._lock);
  Json kept = Json::array();
  for (const Json& entry : registry_._pending_cloud_deletes) {
    if (!done.count(text_field(entry, "slug"))) kept.push_back(entry);
  }
  registry_._pending_cloud_deletes = std::move(kept);
  try {
    registry_._save_pending_cloud_deletes();
  } catch (const std::exception& e) {
    log_error_details(strfmt("Could not write %s.", pending_cloud_deletes_file(settings_).c_str()), e);
  }
}

bool CloudFollowup::_upsert_drive_unless_deleted(const Json& record) {
  const std::string slug = text_field(record, "slug");
  DriveSendOrder::Turn turn = registry_.send_order.take(slug);
  {
    RecursiveMutexLock g(registry_._lock);
    if (!registry_._drives.contains(slug)) return true;
  }
  return sync_.upsert_drive(record);
}

// ---- Drive update queue ----

DriveUpsertQueue& CloudFollowup::upsert_queue() {
  std::call_once(upsert_queue_once_, [this] {
    DriveUpsertQueueConfig config;
    config.min_interval_seconds = settings_.DRIVE_UPSERT_MIN_INTERVAL_SECONDS;
    config.priority_min_interval_seconds = settings_.DRIVE_UPSERT_PRIORITY_MIN_INTERVAL_SECONDS;
    config.stagger_min_seconds = settings_.DRIVE_UPSERT_STAGGER_MIN_SECONDS;
    config.stagger_max_seconds = settings_.DRIVE_UPSERT_STAGGER_MAX_SECONDS;
    upsert_queue_ = std::make_shared<DriveUpsertQueue>(
        config, [this] { return env_.monotonic(); }, default_uniform_random(),
        [this](double seconds) { return host_.wait_for_stop(seconds); });
  });
  return *upsert_queue_;
}

void CloudFollowup::reset() {
  _next_pending_publish_retry_at.store(0);
  upsert_queue().clear();
}

}  // namespace lumora
