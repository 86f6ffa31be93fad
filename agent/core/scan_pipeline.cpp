// ScanPipeline: the steps of one scan, from the volume check to the publish.
#include "agent/core/scan_pipeline.h"

#include <future>

#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/own_limits.h"
#include "agent/base/platform/cpus.h"
#include "agent/base/platform/disk_kind.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "agent/catalog/catalog_payload.h"
#include "agent/catalog/local_store.h"

namespace lumora {

namespace {

constexpr const char* kUnavailableEndpoint = "remote sync endpoint is unavailable.";

// What a scan stopped by request answers; it changed nothing.
AgentError scan_cancelled(const std::string& slug) {
  return AgentError(AgentErrorKind::Cancelled,
                    "The scan of " + slug + " was cancelled; nothing was changed.");
}

// "N folders could not be read: " and the first paths, or "" when every
// folder was read.
std::string unreadable_folders_text(const BuildResult& built) {
  const int64_t n = built.unreadable_folder_count;
  if (n <= 0) return "";
  std::string text = strfmt("%lld %s could not be read: ", static_cast<long long>(n),
                            n == 1 ? "folder" : "folders");
  for (size_t i = 0; i < built.unreadable_folders.size(); ++i) {
    if (i) text += ", ";
    text += built.unreadable_folders[i];
  }
  const int64_t more = n - static_cast<int64_t>(built.unreadable_folders.size());
  if (more > 0) text += strfmt(" and %lld more", static_cast<long long>(more));
  return text;
}

}  // namespace

AgentError cancelled_scan_error(const std::string& slug) { return scan_cancelled(slug); }

void ScanSteps::done(const char* step) {
  const auto now = std::chrono::steady_clock::now();
  if (!text_.empty()) text_ += ", ";
  text_ += strfmt("%s %.2f s", step, std::chrono::duration<double>(now - last_).count());
  last_ = now;
}

ScanJob::ScanJob(ScanRegistry& scans, const std::string& slug_in, const Json& record_in,
                 bool force_publish_in, double started_at, std::optional<int64_t> previous_file_count)
    : slug(slug_in),
      record(record_in),
      force_publish(force_publish_in),
      path(text_field(record_in, "volumePath")),
      include_hidden(flag_field(record_in, "includeHidden")),
      scan(scans, std::make_shared<RunningScan>(slug_in, text_field(record_in, "ownerUid"), started_at,
                                                previous_file_count)) {}

ScanPipeline::ScanPipeline(const Settings& settings, DriveRegistry& registry, RemoteSync& sync,
                           std::function<double()> monotonic, ScanPipelineHost host)
    : settings_(settings),
      registry_(registry),
      sync_(sync),
      monotonic_(std::move(monotonic)),
      host_(std::move(host)),
      probes_(make_clip_probe_supervisor()) {}

Json ScanPipeline::run(const std::string& slug, const Json& record, bool force_publish) {
  if (host_.scan_started) host_.scan_started(slug);
  struct NoteFinished {
    const ScanPipelineHost& host;
    const std::string& slug;
    ~NoteFinished() {
      if (host.scan_finished) host.scan_finished(slug);
    }
  } note_finished{host_, slug};
  ScanJob job(scans_, slug, record, force_publish, monotonic_(),
              read_local_catalog_file_count(settings_.catalog_dir(), slug));
  // The index of the new file is made once the scan is over, answered or
  // failed: indexing it is a second full read of the catalog, which would
  // otherwise compete for the processor with the publish.
  struct IndexWhenDone {
    ScanPipeline& pipeline;
    const ScanJob& job;
    ~IndexWhenDone() {
      if (job.stored) pipeline.host_.stored_catalog_changed(job.slug);
    }
  } index_when_done{*this, job};
  struct AbandonUnlessStored {
    ScanPipeline& pipeline;
    ScanJob& job;
    ~AbandonUnlessStored() { pipeline.abandon_changes(job); }
  } abandon_unless_stored{*this, job};

  read_volume(job);
  walk(job);
  check_tree(job);
  check_manifests(job);
  probe_codec(job);
  probe_clips(job);
  make_document(job);
  measure(job);
  keep_previous(job);
  store(job);
  store_manifests(job);
  store_clips(job);
  record_changes(job);
  publish(job);

  const CatalogDocument& doc = job.doc;
  const std::string unreadable = unreadable_folders_text(job.built);
  log_info(strfmt("Scanned %s (%lld files, %s): %s%s%s.", slug.c_str(),
                  static_cast<long long>(job.built.file_count), job.changed || job.recover ? "changed" : "unchanged",
                  job.steps.text().c_str(), unreadable.empty() ? "" : "; ", unreadable.c_str()));

  Json result = Json::object();
  result["slug"] = slug;
  result["status"] = "online";
  result["changed"] = job.changed || job.recover;
  result["projectTotalBytes"] = doc.projectTotalBytes;
  result["updatedAt"] = doc.updatedAt;
  result["codec"] = doc.codec;
  if (!job.verification_counts.is_null()) result["verification"] = job.verification_counts;
  if (host_.changes) result["changes"] = changes_answer(job);
  if (job.built.unreadable_folder_count > 0) {
    result["unreadableFolderCount"] = job.built.unreadable_folder_count;
    result["unreadableFolders"] = job.built.unreadable_folders;
    result["warning"] = unreadable;
  }
  return result;
}

// The volume's usage, as the document states it.
void ScanPipeline::read_volume(ScanJob& job) { job.usage = disk_usage_bytes(job.path); }

// The folder tree, with the walk's progress and cancel.
void ScanPipeline::walk(ScanJob& job) {
  job.scan->set_phase(ScanPhase::ReadingFolders);
  try {
    // A setting decides alone; else the disk and the usable CPUs do.
    const unsigned threads =
        walk_threads_for(settings_.WALK_THREADS,
                         settings_.WALK_THREADS == 0 && volume_is_rotational(job.path), usable_cpu_count());
    job.built = build_tree(job.path, job.include_hidden, 0, &job.scan->walk(), threads);
  } catch (const WalkStopped&) {
    throw scan_cancelled(job.slug);
  }
  job.steps.done("walk");
}

// An empty tree of a drive whose root shows entries is a failed read, not
// an empty drive.
void ScanPipeline::check_tree(ScanJob& job) {
  const std::string& slug = job.slug;
  const std::string& path = job.path;
  const BuildResult& built = job.built;
  if (built.file_count == 0 && built.tree && built.tree->root().child_count == 0) {
    VisibleEntries visible;
    try {
      visible = visible_root_entries(path, job.include_hidden);
    } catch (const ServiceUnavailableError&) {
      throw;  // the agent's own limit says nothing about the drive
    } catch (const std::exception& e) {
      log_error_details(
          strfmt("Drive root is not readable for %s at %s.", slug.c_str(), path.c_str()), e);
      throw AgentError(AgentErrorKind::OperationFailed,
                       "Cannot read drive contents at " + path +
                           ". Grant Lumora Agent access to this drive and retry.");
    }
    if (visible.count > 0) {
      std::string sample;
      for (size_t i = 0; i < visible.sample.size() && i < 5; ++i) {
        if (i) sample += ", ";
        sample += visible.sample[i];
      }
      if (sample.empty()) sample = "top-level entries";
      log_error(strfmt(
          "Drive scan produced an empty tree for %s despite %lld visible root entries at %s "
          "(sample: %s).",
          slug.c_str(), static_cast<long long>(visible.count), path.c_str(), sample.c_str()));
      throw AgentError(AgentErrorKind::OperationFailed,
                       "Scan returned no catalog entries for " + path +
                           " even though top-level items exist (" + sample +
                           "). Restart the agent and retry.");
    }
  }
}

// The codec of the first dailies video.
void ScanPipeline::probe_codec(ScanJob& job) {
  job.scan->set_phase(ScanPhase::ProbingCodec);
  const std::string video = find_first_dailies_video(job.path, job.include_hidden);
  job.codec = video.empty() ? std::string(kUnknownCodec) : codecs_.codec_of(video);
  if (job.scan->cancel_requested()) throw scan_cancelled(job.slug);
  job.steps.done("codec");
}

void ScanPipeline::make_document(ScanJob& job) {
  job.scan->set_phase(ScanPhase::WritingCatalog);
  const Json& record = job.record;
  job.doc = make_catalog_document(
      job.slug, text_field(record, "projectName"), text_field(record, "volumeName"), job.path,
      job.include_hidden, now_iso(), job.codec, job.usage, job.built);
  job.steps.done("document");
}

// The fingerprint, what it means for the local file and the publish, and
// the compressed form when anything needs it.
void ScanPipeline::measure(ScanJob& job) {
  const std::string& slug = job.slug;
  const Json& record = job.record;
  const CatalogDocument& doc = job.doc;
  // When the compressed form is needed whatever the fingerprint says (a
  // first scan, a missing local file, a publish still owed), it is made on a
  // second thread while this one takes the fingerprint: the two passes over
  // the document overlap.
  const std::string catalog_dir = settings_.catalog_dir();
  const std::string last_fingerprint = text_field(record, "lastCatalogContentHash");
  const bool has_local = local_catalog_exists(catalog_dir, slug);
  std::future<std::string> compressing;
  if (job.force_publish || !has_local || last_fingerprint.empty() ||
      flag_field(record, "cloudPublishPending"))
    compressing = std::async(std::launch::async, [&doc] { return compress_catalog_document(doc); });
  job.measured = catalog_content_fingerprint_and_size(doc);
  const std::string& fingerprint = job.measured.fingerprint;
  job.steps.done("fingerprint");
  job.changed = fingerprint != last_fingerprint;
  job.write_locally = job.changed || !has_local;
  job.recover = job.force_publish || (!job.changed && !host_.remote_catalog_is_published(record));

  // Compressed once: the local file and the cloud copy are the same bytes.
  if (compressing.valid())
    job.compressed = std::make_shared<const std::string>(compressing.get());
  else if (job.write_locally || job.changed || job.recover)
    job.compressed = std::make_shared<const std::string>(compress_catalog_document(doc));
  job.steps.done("compress");
}

// The catalog is written beside its place first. It goes into place, and
// the record takes this scan's fields, in one step under the lock, and only
// while the drive is still registered: a failed write leaves the record as
// it was (the next scan still sees the change), and a drive deleted during
// its scan gets neither a file nor a publish.
void ScanPipeline::store(ScanJob& job) {
  const std::string& slug = job.slug;
  const CatalogDocument& doc = job.doc;
  const std::string catalog_dir = settings_.catalog_dir();
  std::optional<StagedFile> staged;
  if (job.write_locally) staged.emplace(stage_local_catalog_compressed(catalog_dir, slug, *job.compressed));
  {
    RecursiveMutexLock g(registry_._lock);
    auto it = registry_._drives.find(slug);
    if (it == registry_._drives.end()) throw AgentError(AgentErrorKind::NotFound, slug);
    // From here on the scan stores what it found: a cancel is refused.
    if (!job.scan->claim_store()) throw scan_cancelled(slug);
    if (staged) {
      commit_local_catalog_payload(catalog_dir, slug, *staged);
      job.stored = true;
    }
    Json before = registry_._drives;
    Json& r = *it;
    r["lastScanAt"] = doc.updatedAt;
    r["lastKnownProjectTotalBytes"] = doc.projectTotalBytes;
    r["lastKnownProjectTotalFormatted"] = format_bytes(doc.projectTotalBytes);
    r["isMounted"] = true;
    r["mountStatusUpdatedAt"] = doc.updatedAt;
    job.copy = r;
    if (job.changed) {
      r["updatedAt"] = doc.updatedAt;
      r["lastCatalogContentHash"] = job.measured.fingerprint;
      job.copy = r;
      // Until the publish below succeeds the new content is not in the
      // cloud; saying so in the same save keeps a process killed meanwhile
      // from taking the old cloud copy for the new one.
      if (!flag_field(r, "cloudPublishPending")) {
        r["cloudPublishPending"] = true;
        r["cloudPublishPendingSince"] = doc.updatedAt;
      }
    }
    registry_._save_drives_or_restore(std::move(before));
  }
  job.steps.done("store");
}

// The new or recovered catalog goes to the cloud; an unchanged one only
// touches the cloud's scan metadata.
void ScanPipeline::publish(ScanJob& job) {
  const std::string& slug = job.slug;
  const CatalogDocument& doc = job.doc;
  const Json& copy = job.copy;
  job.scan->set_phase(ScanPhase::Publishing);
  if (job.changed || job.recover) {
    if (job.recover) {
      log_info(strfmt("Cloud catalog payload missing for %s. Forcing publish recovery.",
                      slug.c_str()));
    }
    const bool published = sync_.publish_catalog(copy, CatalogPayload(doc, job.compressed));
    if (!registry_.get_drive(slug)) {
      // Deleted while publishing: the delete may have run before the upload
      // arrived, so remove the cloud copy again.
      sync_.delete_drive(slug, text_field(copy, "ownerUid"));
      throw AgentError(AgentErrorKind::NotFound, slug);
    }
    if (!published) {
      const std::string detail = trim(sync_.publish_error_detail());
      registry_._set_drive_publish_state(slug, true, std::nullopt,
                                         detail.empty() ? kUnavailableEndpoint : detail);
      throw AgentError(AgentErrorKind::OperationFailed,
                       "Catalog publish failed: " + (detail.empty() ? kUnavailableEndpoint : detail));
    }
    registry_._set_drive_publish_state(slug, false, doc.updatedAt);
    job.steps.done("publish");
  } else {
    sync_.touch_scan_metadata(slug, text_field(copy, "ownerUid"),
                              CatalogPayload(doc).with_compact_text_bytes(job.measured.compact_text_bytes));
    job.steps.done("touch");
  }
}

}  // namespace lumora
