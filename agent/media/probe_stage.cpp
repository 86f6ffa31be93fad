#include "agent/media/probe_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/base/digest.h"
#include "agent/base/text.h"
#include "agent/media/camera_naming.h"
#include "agent/media/image_sequence.h"

namespace lumora {

namespace {

// Extensions known to be something other than audio or video: not sniffed.
constexpr std::string_view kNotMedia[] = {
    ".exr", ".dpx", ".tif", ".tiff", ".ari", ".dng", ".png", ".jpg", ".jpeg", ".gif", ".bmp",
    ".psd", ".arx", ".txt", ".xml", ".json", ".csv", ".pdf", ".log", ".mhl",
    ".md5", ".xxh", ".ale", ".edl", ".aaf", ".xmp", ".rmd", ".rtn", ".cube", ".lut", ".srt",
    ".zip", ".dmg", ".html", ".db", ".plist", ".bin", ".cpi", ".mpls", ".bdm", ".thm", ".lrv"};

// Camera raw clips no demuxer reads: recorded from their names alone.
constexpr struct {
  std::string_view extension, container;
} kRawByName[] = {{".braw", "Blackmagic RAW"}, {".crm", "Canon Cinema RAW Light"}};

enum class Choice { Probe, Sniff, Skip, NameOnly };

constexpr size_t kSniffBytes = 192;  // a transport stream's second packet starts at 188

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return ascii_lower(name.substr(dot));
}

template <size_t N>
bool listed(const std::string_view (&list)[N], const std::string& ext) {
  return std::find(std::begin(list), std::end(list), ext) != std::end(list);
}

Choice choose(std::string_view name) {
  const std::string ext = extension_of(name);
  if (listed(kMediaExtensions, ext)) return Choice::Probe;
  for (const auto& raw : kRawByName)
    if (raw.extension == ext) return Choice::NameOnly;
  if (!ext.empty() && listed(kNotMedia, ext)) return Choice::Skip;
  return Choice::Sniff;
}

// The size and time of the regular file `leaf` in the folder open as `dir`
// (or of `path` when the folder did not open), links not followed.
bool file_identity(int dir, const std::string& leaf, const std::string& path, int64_t& size,
                   int64_t& modified_ns) {
  struct stat st;
  const int rc = dir >= 0 ? ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) : ::lstat(path.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  modified_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return true;
}

bool sniff(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char head[kSniffBytes];
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n >= 12 && looks_like_media(std::string_view(head, static_cast<size_t>(n)));
}

// One clip to look at: probed unless the previous document knows it.
struct Candidate {
  std::string path;        // below the drive folder
  std::string probe_path;  // the file the probe reads
  std::string name;        // for camera naming
  Choice choice = Choice::Probe;
  int64_t size = -1;       // a RED clip's segments together; -1: the file's own
  size_t folder = 0;       // index of the probed file's folder (Gatherer::folders)
  size_t leaf_offset = 0;  // where the probed file's name starts in probe_path
};

// What became of a candidate.
struct Outcome {
  enum { Dropped, Cached, Found } state = Dropped;
  ClipEntry entry;  // Found
  int64_t size = 0, modified_ns = 0;  // Cached
};

ClipEntry named_only(const Candidate& c) {
  ClipEntry e;
  e.media.kind = "video";
  const std::string ext = extension_of(c.name);
  for (const auto& raw : kRawByName)
    if (raw.extension == ext) e.media.container = std::string(raw.container);
  return e;
}

std::string join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

class Gatherer {
 public:
  Gatherer(const std::string& drive, const CatalogTree& tree, ProbeProgress& progress,
           ClipsDocument& out, std::vector<Candidate>& candidates)
      : drive_(drive), tree_(tree), progress_(progress), out_(out), candidates_(candidates) {}

  void folder(const CatalogTree::Node& node, const std::string& rel) {
    std::vector<const CatalogTree::Node*> files;
    for (const auto& child : tree_.children(node)) {
      if (progress_.stop_requested()) return;
      if (child.kind == CatalogTree::Kind::Folder) {
        const std::string child_rel = join(rel, tree_.name(child));
        if (is_red_clip_folder(tree_.name(child)))
          red_clip(child, child_rel);
        else
          folder(child, child_rel);
      } else {
        files.push_back(&child);
      }
    }
    std::vector<std::string_view> names;
    names.reserve(files.size());
    for (const auto* f : files) names.push_back(tree_.name(*f));
    SequenceGrouping groups = group_image_sequences(names);
    for (const ImageSequence& s : groups.sequences) sequence(s, files, rel);
    for (size_t i : groups.others) file(*files[i], rel);
  }

 private:
  void sequence(const ImageSequence& s, const std::vector<const CatalogTree::Node*>& files,
                const std::string& rel) {
    ClipEntry e;
    for (size_t i : s.members) e.size_bytes += files[i]->size_bytes;
    e.media.kind = "sequence";
    e.media.first_frame = s.first_frame;
    e.media.last_frame = s.last_frame;
    e.media.frame_count = s.frame_count;
    e.media.missing_frames = s.missing;
    if (e.media.missing_frames.size() > kMaxMissingRanges) e.media.missing_frames.resize(kMaxMissingRanges);
    std::string path = join(rel, s.display_name());
    if (path.size() > kMaxClipPath) return;
    out_.clips[std::move(path)] = std::move(e);
    progress_.sequences.fetch_add(1, std::memory_order_relaxed);
  }

  void file(const CatalogTree::Node& node, const std::string& rel) {
    const std::string_view name = tree_.name(node);
    const Choice c = choose(name);
    if (c == Choice::Skip) return;
    std::string path = join(rel, name);
    if (path.size() > kMaxClipPath) return;  // could not be stored (nor opened)
    candidates_.push_back({path, drive_ + "/" + path, std::string(name), c, -1, folder_index(rel),
                           drive_.size() + 1 + path.size() - name.size()});
  }

  void red_clip(const CatalogTree::Node& node, const std::string& rel) {
    std::vector<std::string> names;
    for (const auto& child : tree_.children(node)) {
      if (child.kind != CatalogTree::Kind::File) continue;
      names.emplace_back(tree_.name(child));
    }
    std::vector<std::string> segments = red_clip_segments(names);
    if (segments.empty()) return folder(node, rel);
    if (rel.size() > kMaxClipPath) return;
    Candidate cand{rel,           drive_ + "/" + rel + "/" + segments.front(), std::string(tree_.name(node)),
                   Choice::Probe, 0, folder_index(rel), drive_.size() + rel.size() + 2};
    for (const auto& child : tree_.children(node)) {
      if (child.kind == CatalogTree::Kind::File &&
          std::find(segments.begin(), segments.end(), tree_.name(child)) != segments.end())
        cand.size += child.size_bytes;
    }
    candidates_.push_back(std::move(cand));
  }

  // The folder `rel` below the drive in folders(); a folder's candidates
  // are added one after the other, so the last one is the one asked for.
  size_t folder_index(const std::string& rel) {
    if (folders.empty() || folders.back() != rel) folders.push_back(rel);
    return folders.size() - 1;
  }

 public:
  std::vector<std::string> folders;  // below the drive folder

 private:
  const std::string& drive_;
  const CatalogTree& tree_;
  ProbeProgress& progress_;
  ClipsDocument& out_;
  std::vector<Candidate>& candidates_;
};

}  // namespace

bool looks_like_media(std::string_view h) {
  if (h.size() < 12) return false;
  auto at = [&](size_t off, std::string_view sig) { return h.substr(off, sig.size()) == sig; };
  for (std::string_view box : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"})
    if (at(4, box)) return true;
  if (at(0, "\x06\x0e\x2b\x34\x02\x05\x01\x01")) return true;  // MXF partition pack
  if ((at(0, "RIFF") || at(0, "RF64") || at(0, "BW64")) && (at(8, "WAVE") || at(8, "AVI "))) return true;
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return true;
  if (at(0, "\x1a\x45\xdf\xa3")) return true;                   // Matroska / WebM
  if (at(0, std::string_view("\x00\x00\x01\xba", 4))) return true;  // MPEG program stream
  if (h.size() > 188 && h[0] == 0x47 && h[188] == 0x47) return true;  // MPEG transport stream
  if (at(0, "caff") || at(0, "fLaC") || at(0, "ID3")) return true;
  if (at(4, "RED1") || at(4, "RED2")) return true;
  return false;
}

unsigned probe_threads_for(bool rotational, unsigned cores) {
  if (rotational) return 1;
  return std::clamp(cores, 1u, 4u);
}

namespace {

// Runs fn(i) for i in [0, count) on `threads` threads (this one included),
// until `progress` asks to stop.
template <class Fn>
void on_pool(unsigned threads, size_t count, const ProbeProgress& progress, Fn&& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; !progress.stop_requested() && (i = next.fetch_add(1)) < count;) fn(i);
  };
  const unsigned n = std::clamp<unsigned>(threads, 1, 16);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < n && t < count; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// What the clips are made from: every candidate's path, size, time and
// kind, and every sequence.
std::string sources_hash(const std::vector<Candidate>& candidates, const std::vector<Outcome>& identity,
                         const ClipsDocument& sequences) {
  std::string text;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (identity[i].state == Outcome::Dropped) continue;
    text += candidates[i].path + '\0' + std::to_string(identity[i].size) + '\0' +
            std::to_string(identity[i].modified_ns) + '\0' +
            std::to_string(static_cast<int>(candidates[i].choice)) + '\n';
  }
  for (const auto& [path, e] : sequences.clips)
    text += path + '\0' + std::to_string(e.size_bytes) + '\0' + clip_media_to_json(e.media).dump() + '\n';
  return sha256_hex(text);
}

}  // namespace

ProbeStageResult run_probe_stage(const std::string& drive, const CatalogTree& tree,
                                 const PreviousClips& previous_clips, const ProbeFunction& probe,
                                 unsigned threads, ProbeProgress& progress, const std::string& updated_at) {
  ProbeStageResult result;
  ClipsDocument& out = result.document;
  out.updated_at = updated_at;
  if (tree.empty()) return result;

  std::vector<Candidate> candidates;
  Gatherer gather(drive, tree, progress, out, candidates);
  gather.folder(tree.root(), "");

  // First every candidate's size and time, a folder at a time (each opened
  // once, its files looked at relative to it): when they and the sequences
  // are what the stored document was made from, it stands as it is.
  std::vector<Outcome> outcomes(candidates.size());
  std::vector<std::pair<size_t, size_t>> runs;  // [first, end) of each folder's candidates
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (runs.empty() || candidates[runs.back().first].folder != candidates[i].folder) runs.emplace_back(i, i);
    runs.back().second = i + 1;
  }
  on_pool(threads, runs.size(), progress, [&](size_t r) {
    const auto [first, end] = runs[r];
    const std::string& rel = gather.folders[candidates[first].folder];
    const std::string dir_path = rel.empty() ? drive : drive + "/" + rel;
    const int dir = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    for (size_t i = first; i < end; ++i) {
      const Candidate& c = candidates[i];
      Outcome& o = outcomes[i];
      if (!file_identity(dir, c.probe_path.substr(c.leaf_offset), c.probe_path, o.size, o.modified_ns)) continue;
      if (c.size >= 0) o.size = c.size;
      o.state = Outcome::Cached;  // "known" until the previous document says otherwise
    }
    if (dir >= 0) ::close(dir);
  });
  if (progress.stop_requested()) {
    result.stopped = true;
    return result;
  }
  const std::string hash = sources_hash(candidates, outcomes, out);
  if (!previous_clips.sources_hash.empty() && previous_clips.sources_hash == hash) {
    int64_t known = 0;
    for (const Outcome& o : outcomes) known += o.state == Outcome::Cached;
    progress.cached.store(known, std::memory_order_relaxed);
    result.unchanged = true;
    result.document = ClipsDocument{};
    return result;
  }

  // Then the previous document, the first bytes where the name said
  // nothing, and the probes. `previous` is only read on the pool.
  ClipsDocument previous = previous_clips.load ? previous_clips.load() : ClipsDocument{};
  out.slug = previous.slug;
  std::mutex deferred_mu;  // guards result.deferred_reason
  on_pool(threads, candidates.size(), progress, [&](size_t i) {
    const Candidate& c = candidates[i];
    Outcome& o = outcomes[i];
    if (o.state == Outcome::Dropped) return;
    if (previous.unchanged(c.path, o.size, o.modified_ns)) {
      progress.cached.fetch_add(1, std::memory_order_relaxed);
      return;  // stays Cached
    }
    o.state = Outcome::Dropped;
    if (c.choice == Choice::Sniff && !sniff(c.probe_path)) return;
    if (c.choice == Choice::NameOnly) {
      o.entry = named_only(c);
    } else {
      progress.to_probe.fetch_add(1, std::memory_order_relaxed);
      ProbeOutcome answer = probe(c.probe_path, progress.stop);
      progress.probed.fetch_add(1, std::memory_order_relaxed);
      if (answer.transient) {
        progress.deferred.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> hold(deferred_mu);
        if (result.deferred_reason.empty()) result.deferred_reason = answer.media.probe_error;
        return;
      }
      o.entry.media = std::move(answer.media);
      if (!o.entry.media.probe_error.empty()) progress.failed.fetch_add(1, std::memory_order_relaxed);
    }
    // The name says which camera and card even when the file cannot be read.
    if (auto name = parse_camera_name(c.name)) apply_camera_name(o.entry.media, *name);
    o.entry.size_bytes = o.size;
    o.entry.modified_ns = o.modified_ns;
    o.state = Outcome::Found;
  });
  result.stopped = progress.stop_requested();

  for (size_t i = 0; i < candidates.size(); ++i) {
    Outcome& o = outcomes[i];
    if (o.state == Outcome::Found) {
      out.clips[candidates[i].path] = std::move(o.entry);
    } else if (o.state == Outcome::Cached) {
      auto it = previous.clips.find(candidates[i].path);
      if (it != previous.clips.end()) out.clips[candidates[i].path] = std::move(it->second);
    }
  }
  // A document with clips left out (stopped, or deferred) must be made again
  // next time: it does not stand for these sources.
  out.sources_hash = result.stopped || !result.deferred_reason.empty() ? "" : hash;
  return result;
}

ProbeStageResult run_probe_stage(const std::string& drive, const CatalogTree& tree, ClipsDocument previous,
                                 const ProbeFunction& probe, unsigned threads, ProbeProgress& progress,
                                 const std::string& updated_at) {
  const std::string slug = previous.slug;
  PreviousClips known{previous.sources_hash, [&] { return std::move(previous); }};
  ProbeStageResult result = run_probe_stage(drive, tree, known, probe, threads, progress, updated_at);
  if (result.unchanged) result.document = std::move(previous);
  result.document.slug = slug;
  return result;
}

}  // namespace lumora
