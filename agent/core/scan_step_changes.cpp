// The change step of a scan: the drive's previous stored catalog is kept
// before the new one goes into place, and the change record (what was
// added, removed and resized since) is made after it on the recorder's
// worker (change_recorder.h), so the scan answers as fast as without it.
//
// Only a scan whose content differs from the last one's gets a record; an
// unchanged scan costs nothing here and answers counts of 0.
//
// The answer's "changes": the record's counts when the record is made in
// time, else "pending". The scan waits for the record only when the new
// catalog is small (kWaitEntries, a comparison of a few tens of
// milliseconds), and then at most kWaitSeconds after its publish: a large
// catalog's record always follows the answer.
#include <chrono>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/catalog/document.h"
#include "agent/core/scan_pipeline.h"

namespace lumora {

namespace {

constexpr int64_t kWaitEntries = 200000;
constexpr double kWaitSeconds = 1.0;

}  // namespace

void ScanPipeline::keep_previous(ScanJob& job) {
  if (!host_.changes || !job.changed || !job.write_locally || !job.compressed) return;
  job.kept_previous = host_.changes->keep_previous(job.slug, kChangeKindScan,
                                                   stored_catalog_fingerprint(*job.compressed), job.doc.updatedAt);
  job.steps.done("keep previous");
}

void ScanPipeline::record_changes(ScanJob& job) {
  if (!job.kept_previous || !job.stored) return;
  job.change_record = host_.changes->record(job.slug);
}

// At the scan's end, answered or failed: a kept catalog whose successor
// never went in place is dropped; one whose successor did (a step after the
// store failed) still gets its record.
void ScanPipeline::abandon_changes(ScanJob& job) {
  if (!job.kept_previous) return;
  if (!job.stored) host_.changes->abandon(job.slug);
  else if (!job.change_record.valid()) host_.changes->record(job.slug);
}

Json ScanPipeline::changes_answer(ScanJob& job) {
  if (!job.change_record.valid()) return change_summary_json(std::nullopt);
  const int64_t entries = job.built.file_count + job.built.folder_count;
  const auto wait = entries <= kWaitEntries ? std::chrono::duration<double>(kWaitSeconds)
                                            : std::chrono::duration<double>(0);
  if (job.change_record.wait_for(wait) != std::future_status::ready) return "pending";
  const std::optional<Json>& record = job.change_record.get();
  Json summary = change_summary_json(record);
  if (record && flag_field(*record, "missing")) summary["missing"] = true;
  return summary;
}

}  // namespace lumora
