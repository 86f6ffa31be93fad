// The clip steps of a scan: probe_clips gathers the drive's clips document
// after the walk (the probingClips phase), store_clips puts it beside the
// catalog once the catalog is stored. Neither ever fails the scan because of
// a clip or the probe worker: what could not be probed is left out and
// probed again next time. The catalog document is not touched.

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/platform/cpus.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "agent/core/scan_pipeline.h"
#include "agent/media/clips_document.h"

namespace lumora {

std::unique_ptr<ProbeSupervisor> make_clip_probe_supervisor() {
  ProbeSupervisorOptions options;
  options.workers = probe_threads_for(false, usable_cpu_count());
  return std::make_unique<ProbeSupervisor>(process_probe_launcher(default_probe_worker_path()), options);
}

void ScanPipeline::probe_clips(ScanJob& job) {
  if (!job.built.tree) return;
  job.scan->set_phase(ScanPhase::ProbingClips);
  job.scan->set_clips_started();
  ProbeProgress& progress = job.scan->clips();
  if (job.scan->cancel_requested()) progress.stop.store(true, std::memory_order_relaxed);
  const std::string catalog_dir = settings_.catalog_dir();
  const std::string& slug = job.slug;
  PreviousClips previous{stored_clips_sources_hash(catalog_dir, slug),
                         [&catalog_dir, &slug] { return read_clips_document(catalog_dir, slug); }};
  ProbeFunction probe = [this](const std::string& path, const std::atomic<bool>& stop) {
    return probes_->probe(path, &stop);
  };
  const unsigned threads = probe_threads_for(job.path);  // fewer on a spinning disk
  try {
    job.clips = run_probe_stage(job.path, *job.built.tree, previous, probe, threads, progress, now_iso());
    job.clips->document.slug = slug;
  } catch (const std::exception& e) {
    log_error_details(strfmt("Clip probes of %s did not run; the clips are probed next scan.", slug.c_str()), e);
    job.clips.reset();
  }
  if (job.scan->cancel_requested()) {
    throw cancelled_scan_error(slug);
  }
  const auto count = [](const std::atomic<int64_t>& n) { return static_cast<long long>(n.load()); };
  if (job.clips)
    log_info(strfmt("Clips of %s: %zu, %lld probed (%lld failed), %lld as before, %lld sequences%s.", slug.c_str(),
                    job.clips->unchanged ? size_t(0) : job.clips->document.clips.size(), count(progress.probed),
                    count(progress.failed), count(progress.cached), count(progress.sequences),
                    job.clips->unchanged ? "; unchanged" : ""));
  if (job.clips && !job.clips->deferred_reason.empty())
    log_info(strfmt("Some clips of %s are probed next scan: %s", slug.c_str(),
                    job.clips->deferred_reason.c_str()));
  job.steps.done("clips");
}

void ScanPipeline::store_clips(ScanJob& job) {
  if (!job.clips || job.clips->unchanged || job.clips->stopped) return;
  const std::string catalog_dir = settings_.catalog_dir();
  // A drive deleted meanwhile keeps no document.
  if (!registry_.get_drive(job.slug)) return;
  try {
    // A drive without clips keeps no document.
    if (job.clips->document.clips.empty()) {
      if (path_exists(clips_document_path(catalog_dir, job.slug))) delete_clips_document(catalog_dir, job.slug);
      return;
    }
    write_clips_document(catalog_dir, job.clips->document);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed writing the clips of %s; they are made again next scan.", job.slug.c_str()), e);
    return;
  }
  job.steps.done("clips stored");
}

}  // namespace lumora
