// ScanPipeline: one scan of one mounted drive, from the volume check to the
// publish, as a sequence of steps.
//
// Owns: the running scans (ScanRegistry: progress and cancel), the codec
// cache (what each drive's dailies video was probed as) and the clip probe
// workers (ProbeSupervisor).
//
// Threads: HTTP workers (scan requests, a new drive's first scan) and
// `catalog-scanner` (scheduled and remote-command scans), several at once.
// Scans of one drive from different threads are not serialised: each ends
// in its own store step, and the last to store wins.
//
// Blocks on: the drive's file system (usage, the walk on the walker's
// threads), the codec probe's child process, the clip probe workers, the local store's writes and
// the cloud publish. It holds the registry's `_lock` only inside the store
// step, for the commit of the catalog file and the record's fields, never
// across a walk, a probe or a cloud call.
//
// Steps (ScanPipeline::run): read_volume, walk, check_tree, check_manifests,
// probe_codec, probe_clips, make_document, measure, keep_previous, store,
// store_manifests, store_clips, record_changes, publish. Each takes the ScanJob the steps
// before it filled, sets its ScanPhase, notes its time, and refuses by
// throwing AgentError (Cancelled when the scan was asked to stop; nothing is
// changed before the store step claims the right to store). A new stage
// (a clip probe, change records, a manifest check) is a step of its own,
// in its own file, placed in run() where its input is ready and before the
// store step when its result belongs in the catalog.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "agent/base/json.h"
#include "agent/base/settings.h"
#include "agent/catalog/codec.h"
#include "agent/catalog/document.h"
#include "agent/catalog/tree.h"
#include "agent/catalog/volumes.h"
#include "agent/cloud/remote_sync.h"
#include "agent/core/change_recorder.h"
#include "agent/core/drive_registry.h"
#include "agent/core/scan_registry.h"
#include "agent/media/probe_stage.h"
#include "agent/media/probe_supervisor.h"

namespace lumora {

struct DriveVerification;

// Wall seconds spent in each step of a scan, logged once the scan is done,
// so a slow scan says where its time went.
class ScanSteps {
 public:
  void done(const char* step);
  const std::string& text() const { return text_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string text_;
};

// What one scan carries from step to step.
struct ScanJob {
  ScanJob(ScanRegistry& scans, const std::string& slug, const Json& record, bool force_publish,
          double started_at, std::optional<int64_t> previous_file_count);

  // Given.
  const std::string slug;
  const Json record;  // the drive's record when the scan began
  const bool force_publish;
  const std::string path;
  const bool include_hidden;
  ScanRegistry::Entry scan;
  ScanSteps steps;

  // Filled by the steps, in their order.
  DiskUsage usage;                                  // read_volume
  BuildResult built;                                // walk
  std::shared_ptr<DriveVerification> verification;  // check_manifests: the managed folders found
  Json verification_counts;                         // check_manifests: for the answer
  std::string codec;                                // probe_codec
  std::optional<ProbeStageResult> clips;            // probe_clips
  CatalogDocument doc;                              // make_document
  FingerprintAndSize measured;                      // measure
  bool changed = false;                             // measure: content differs from the last scan's
  bool write_locally = false;                       // measure: the local file is to be (re)written
  bool recover = false;                             // measure: publish although unchanged
  std::shared_ptr<const std::string> compressed;   // measure: when anything needs the bytes
  bool stored = false;                              // store: a new local file went into place
  Json copy;                                        // store: the record as the scan left it
  bool kept_previous = false;                       // keep_previous: a change record is to follow
  std::shared_future<std::optional<Json>> change_record;  // record_changes
};

// What the pipeline asks of the rest of the agent.
struct ScanPipelineHost {
  // Whether the cloud holds the drive's catalog; an unchanged scan publishes
  // again when it does not. May make a cloud call.
  std::function<bool(const Json& record)> remote_catalog_is_published;
  // The stored catalog of a drive changed (the catalog index follows).
  std::function<void(const std::string& slug)> stored_catalog_changed;
  // Makes the change records (scan_step_changes.cpp); none when null.
  ChangeRecorder* changes = nullptr;
  // A scan of a drive starts and ends (either may be empty).
  std::function<void(const std::string& slug)> scan_started, scan_finished;
};

// The agent's clip probe workers: lumora-probe beside the agent, as many as
// a drive's probes use at once (scan_step_clips.cpp).
std::unique_ptr<ProbeSupervisor> make_clip_probe_supervisor();
// What a scan stopped by request answers (Cancelled); it changed nothing.
AgentError cancelled_scan_error(const std::string& slug);

class ScanPipeline {
 public:
  ScanPipeline(const Settings& settings, DriveRegistry& registry, RemoteSync& sync,
               std::function<double()> monotonic, ScanPipelineHost host);

  // Scans the drive of `record` (mounted) and answers {"slug", "status":
  // "online", "changed", "projectTotalBytes", "updatedAt", "codec", "changes"}
  // ("changes": scan_step_changes.cpp, with a change recorder). Throws
  // AgentError: NotFound when the drive was deleted meanwhile,
  // OperationFailed for an unreadable drive or a failed publish, Cancelled.
  Json run(const std::string& slug, const Json& record, bool force_publish);

  ScanRegistry& scans() { return scans_; }

 private:
  void read_volume(ScanJob& job);
  void walk(ScanJob& job);
  void check_tree(ScanJob& job);
  void check_manifests(ScanJob& job);  // scan_step_manifests.cpp
  void probe_codec(ScanJob& job);
  void probe_clips(ScanJob& job);  // scan_step_clips.cpp
  void store_clips(ScanJob& job);  // scan_step_clips.cpp
  void make_document(ScanJob& job);
  void measure(ScanJob& job);
  void store(ScanJob& job);
  void store_manifests(ScanJob& job);  // scan_step_manifests.cpp
  void publish(ScanJob& job);
  // scan_step_changes.cpp: the previous catalog kept before the store, the
  // record asked for after it, dropped when nothing was stored, and the
  // scan answer's "changes".
  void keep_previous(ScanJob& job);
  void record_changes(ScanJob& job);
  void abandon_changes(ScanJob& job);
  Json changes_answer(ScanJob& job);

  const Settings& settings_;
  DriveRegistry& registry_;
  RemoteSync& sync_;
  std::function<double()> monotonic_;
  ScanPipelineHost host_;
  ScanRegistry scans_;
  CodecCache codecs_;
  // The clip probes' workers (lumora-probe beside the agent), shared by
  // every scan for the agent's lifetime.
  std::unique_ptr<ProbeSupervisor> probes_;
};

}  // namespace lumora
