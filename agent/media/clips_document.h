// The clips document of a drive: the media facts of every clip found on it,
// keyed by the clip's path below the drive folder, with the size and
// modification time the file had when it was probed. It is the probe cache
// as well: a rescan probes only the files whose size or time changed.
//
// Stored beside the drive's catalog as "<slug>.clips.json.gz" in the
// catalogs folder, compressed JSON written atomically (write aside, fsync,
// rename; mode 0644 as the catalogs):
//
//   {"version": 1, "slug": "...", "updatedAt": "...", "sourcesHash": "...",
//    "clips": [{"path", "sizeBytes", "modifiedNs", "media": {...}}, ...]}
//
// clips are in path order. "sourcesHash" sums up what the clips were made
// from (probe_stage.h): a rescan that finds the same reads only the start of
// the file ("" when the document must be made again in any case). Reading is tolerant: a missing file is an empty
// document, a corrupt one (or one beyond the bounds below) is logged and read
// as empty, so the next scan probes everything again. No lock: callers own
// their documents; writes of one slug race as catalog writes do (last
// rename wins).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/media/clip_media.h"

namespace lumora {

inline constexpr std::string_view kClipsSuffix = ".clips.json.gz";
// Bounds for reading a stored document back.
inline constexpr size_t kMaxClipsText = size_t(1) << 30;  // inflated bytes
inline constexpr size_t kMaxClips = 4'000'000;
inline constexpr size_t kMaxClipPath = 4096;

struct ClipEntry {
  int64_t size_bytes = 0;
  int64_t modified_ns = 0;  // modification time, ns since the epoch
  ClipMedia media;
  bool operator==(const ClipEntry&) const = default;
};

struct ClipsDocument {
  std::string slug;
  std::string updated_at;
  std::string sources_hash;
  std::map<std::string, ClipEntry> clips;  // by path below the drive folder ("DAY01/A001C001.mov")

  // The stored entry of `path` when its size and time are still these.
  const ClipEntry* unchanged(const std::string& path, int64_t size_bytes, int64_t modified_ns) const;
  bool operator==(const ClipsDocument&) const = default;
};

std::string clips_document_path(const std::string& catalog_dir, const std::string& slug);

// The compressed form (the file's bytes).
std::string compress_clips_document(const ClipsDocument& doc);
// Reads the compressed form; throws std::runtime_error when it is corrupt,
// no clips document, or beyond the bounds.
ClipsDocument parse_clips_document(std::string_view compressed);

// Never throws: missing gives an empty document of `slug`; unreadable or
// corrupt is logged and gives the same.
ClipsDocument read_clips_document(const std::string& catalog_dir, const std::string& slug);
// The "sourcesHash" of the stored document, read from its first kilobytes
// only; "" when there is none or it does not read. Never throws.
std::string stored_clips_sources_hash(const std::string& catalog_dir, const std::string& slug);
// Throws std::system_error when the file cannot be written (the old one is
// then unchanged), std::invalid_argument for an unsafe slug.
void write_clips_document(const std::string& catalog_dir, const ClipsDocument& doc);
// Never throws; failures are logged.
void delete_clips_document(const std::string& catalog_dir, const std::string& slug);

}  // namespace lumora
