/*
 * Answers questions about video clips from the stored clips documents: it adds media facts to a
 * folder listing, lists or summarizes the clips below a folder, and searches across drives. The
 * functions that take an owner scope call visible_drives() before they read a document, so a
 * refusal there ends the request first. add_clip_media() takes no scope, because it only extends a
 * browse answer that is already built. No document is kept here between calls, and a search reads
 * one per drive in turn.
 */
#include "agent/core/clip_search.h"

#include <chrono>

#include "agent/base/text.h"
#include "agent/media/clips_document.h"
#include "agent/media/clips_query.h"

namespace lumora {

namespace {

// Folds only A to Z, byte by byte, so the result does not depend on the locale and non-ASCII UTF-8
// letters stay as they are: "É" and "é" remain different.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any_case(std::string_view haystack, std::string_view needle) {
  return lower_ascii(haystack).find(lower_ascii(needle)) != std::string::npos;
}

// A path below the drive folder as the clips document keys it: no slash at
// either end.
std::string clip_key(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool matches(const ClipSearchRequest& r, const std::string& path, const ClipMedia& m) {
  // Only the last path component is searched: the text "a003" does not find "A003/clip1.mov",
  // although its folder matches.
  if (!r.text.empty() && !contains_any_case(name_of(path), r.text)) return false;
  if (!r.codec.empty() && !contains_any_case(m.video_codec, r.codec)) return false;
  // Rates are compared as text, against both spellings a clip carries. A request for "29.97" also
  // finds "29.97 DF", while "29.97 DF" does not find a plain "29.97".
  if (!r.fps.empty() && r.fps != m.frame_rate && r.fps != m.frame_rate_exact &&
      r.fps + " DF" != m.frame_rate)
    return false;
  // Tests whether a width was given, not its value, so a requested 0 is still compared.
  if (r.width && m.width != r.width) return false;
  if (r.height && m.height != r.height) return false;
  if (!r.reel.empty() && lower_ascii(r.reel) != lower_ascii(m.reel)) return false;
  if (!r.camera.empty() && lower_ascii(r.camera) != lower_ascii(m.camera)) return false;
  if (!r.timecode.empty() && !clip_holds_timecode(m, r.timecode)) return false;
  return true;
}

}  // namespace

void add_clip_media(CatalogAgent& agent, Json& tree_answer) {
  Json& children = tree_answer["children"];
  if (!children.is_array() || children.empty()) return;
  const ClipsDocument doc = read_clips_document(agent.settings().catalog_dir(), text_field(tree_answer, "slug"));
  if (doc.clips.empty()) return;
  // Document keys are full paths without a leading slash: folder "/A/B/" and child "x.mov" give
  // "A/B/x.mov", and the root gives just "x.mov". Children without an entry, such as subfolders,
  // stay unchanged.
  std::string folder = clip_key(text_field(tree_answer, "path"));
  if (!folder.empty()) folder += "/";
  for (Json& child : children) {
    auto it = doc.clips.find(folder + text_field(child, "name"));
    if (it != doc.clips.end()) child["media"] = clip_media_to_json(it->second.media);
  }
}

Json list_drive_clips(CatalogAgent& agent, const std::string& slug, const std::string& folder,
                      size_t offset, size_t limit, const OwnerScope& owner_scope) {
  // Called for its check alone: it throws for a drive the scope may not see, and the returned
  // records are not needed.
  agent.visible_drives(owner_scope, slug);
  return list_clips(read_clips_document(agent.settings().catalog_dir(), slug), folder, offset, limit);
}

Json summarize_drive_clips(CatalogAgent& agent, const std::string& slug, const std::string& folder,
                           const OwnerScope& owner_scope) {
  agent.visible_drives(owner_scope, slug);
  return summarize_clips(read_clips_document(agent.settings().catalog_dir(), slug), folder);
}

Json search_drive_clips(CatalogAgent& agent, const ClipSearchRequest& request,
                        const OwnerScope& owner_scope) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Json> drives = request.drive ? agent.visible_drives(owner_scope, *request.drive)
                                           : agent.visible_drives(owner_scope);
  // The order decides which hits fill the limit, so it must be settled before the first document
  // is read.
  std::sort(drives.begin(), drives.end(), [](const Json& a, const Json& b) {
    return text_field(a, "slug") < text_field(b, "slug");
  });
  Json results = Json::array();
  int64_t total = 0;
  for (const Json& record : drives) {
    const std::string slug = text_field(record, "slug");
    const ClipsDocument doc = read_clips_document(agent.settings().catalog_dir(), slug);
    for (const auto& [path, entry] : doc.clips) {
      if (!matches(request, path, entry.media)) continue;
      ++total;
      // Goes on counting once the list is full, so "total" covers all matches. A limit of 0 gives
      // the count alone.
      if (results.size() >= request.limit) continue;
      Json r = Json::object();
      r["slug"] = slug;
      r["projectName"] = text_field(record, "projectName");
      r["volumeName"] = text_field(record, "volumeName");
      r["volumePath"] = text_field(record, "volumePath");
      r["isMounted"] = flag_field(record, "isOnline");
      r["path"] = "/" + path;
      r["name"] = name_of(path);
      r["kind"] = "clip";
      r["sizeBytes"] = entry.size_bytes;
      r["media"] = clip_media_to_json(entry.media);
      results.push_back(std::move(r));
    }
  }
  Json body = Json::object();
  body["query"] = request.text;
  body["results"] = std::move(results);
  body["total"] = total;
  body["totalCapped"] = false;
  body["indexing"] = false;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Cuts to two decimals without rounding: 12.348 ms becomes 1234 and then 12.34.
  body["tookMs"] = static_cast<double>(static_cast<int64_t>(ms * 100)) / 100;
  return body;
}

}  // namespace lumora
