// The clip probe stage of a scan: after the walk, the clips of the walked
// tree are found, probed where the clips document does not already know them,
// and gathered into the drive's new clips document.
//
//   - audio and video files: by extension (kMediaExtensions), or by their
//     first bytes when the extension says nothing (no extension, or one not
//     known as something else); each is probed unless the previous document
//     has it with the same size and modification time;
//   - RED clip folders ("<clip>.RDC"): one clip, the size of its spanned
//     ".R3D" segments together, probed through its first segment;
//   - image sequences (image_sequence.h): one entry per sequence, from the
//     names alone, never probed;
//   - camera raw clips no demuxer reads (".braw", ".crm"): kind "video" and
//     their container from the extension, the rest from the name;
//   - camera naming (camera_naming.h) on every clip name; the file's reel wins.
//
// Probes run on `threads` threads of their own through the probe function
// (in the agent, ProbeSupervisor::probe), so the pool bounds the reads on
// the drive. A transient probe failure (time limit, no worker) is no fact
// about the clip: the clip is left out, and probed again next time. The stage runs on the scanning thread and blocks until its
// probes end; other threads may read the progress counts and set its stop
// flag at any time. Stopped, it ends after the probes under way and returns
// what it has (the files not yet probed are missing, and probed next time).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/catalog/tree.h"
#include "agent/media/clip_media.h"
#include "agent/media/clips_document.h"
#include "agent/media/probe_supervisor.h"

namespace lumora {

inline constexpr std::string_view kMediaExtensions[] = {
    ".mov", ".mp4", ".m4v", ".mxf", ".avi", ".mkv", ".webm", ".wav", ".aif", ".aiff", ".w64",
    ".caf", ".mp3", ".m4a", ".flac", ".mts", ".m2ts", ".ts", ".mpg", ".mpeg", ".dv", ".gxf",
    ".3gp", ".r3d"};

// What the first bytes of a file say (at least 12 bytes wanted, 192 read):
// the signatures of QuickTime/MP4, MXF, RIFF WAVE/AVI, AIFF, Matroska,
// MPEG-TS/PS, CAF, FLAC, MP3 and REDCODE files.
bool looks_like_media(std::string_view head);

// Threads for the probes of one drive: 1 on a spinning disk (seeks cost
// more than probes), else one per core up to 4.
unsigned probe_threads_for(bool rotational, unsigned cores);

// The stage's counts, relaxed atomics as WalkProgress's.
struct ProbeProgress {
  std::atomic<int64_t> to_probe{0};  // files sent to a probe (grows while the stage runs)
  std::atomic<int64_t> probed{0};    // probes done, failures included
  std::atomic<int64_t> failed{0};    // probes that gave a probe error about the file
  std::atomic<int64_t> deferred{0};  // probes whose failure said nothing about the file
  // Files found as the stored document knew them (when the whole drive is
  // unchanged: every file looked at, those found to be no media included).
  std::atomic<int64_t> cached{0};
  std::atomic<int64_t> sequences{0};
  std::atomic<bool> stop{false};
  bool stop_requested() const { return stop.load(std::memory_order_relaxed); }
};

// In the agent, ProbeSupervisor::probe; `stop` is the stage's stop flag.
using ProbeFunction = std::function<ProbeOutcome(const std::string& path, const std::atomic<bool>& stop)>;

struct ProbeStageResult {
  ClipsDocument document;
  bool stopped = false;
  // The clips were made from exactly what the stored document was made
  // from (its sources hash): nothing was read beyond sizes and times, and
  // nothing needs writing.
  bool unchanged = false;
  // The first transient failure ("probe failed: no answer within 30 s"):
  // those clips are left out of the document, so the next scan probes them.
  std::string deferred_reason;
};

// What the stage knows of the drive's stored clips document: its sources
// hash (stored_clips_sources_hash(), "" when none) and how to read it whole
// (read_clips_document()), which happens only when the hash differs.
struct PreviousClips {
  std::string sources_hash;
  std::function<ClipsDocument()> load;
};

// `drive` is the walked folder and `tree` its tree. First the size and time
// of every clip is read (on the pool); when they and the image sequences
// give the stored document's sources hash, the result is `unchanged` with
// an empty document. Otherwise the stored document is loaded, its entries
// whose file kept its size and time move into the new document, and the
// rest is probed. The new document has the stored one's slug, `updated_at`,
// and the new sources hash ("" when clips were left out: stopped or
// deferred).
ProbeStageResult run_probe_stage(const std::string& drive, const CatalogTree& tree,
                                 const PreviousClips& previous, const ProbeFunction& probe,
                                 unsigned threads, ProbeProgress& progress, const std::string& updated_at);
// The same with the previous document at hand; when unchanged, the result's
// document is `previous`.
ProbeStageResult run_probe_stage(const std::string& drive, const CatalogTree& tree, ClipsDocument previous,
                                 const ProbeFunction& probe, unsigned threads, ProbeProgress& progress,
                                 const std::string& updated_at);

}  // namespace lumora
