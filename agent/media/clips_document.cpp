/*
 * Stores the probed clips of a drive as gzip-compressed JSON and reads them back. Writing streams
 * a small head and then one clip at a time; reading inflates the whole text within a limit, parses
 * it and checks every entry. stored_clips_sources_hash() takes a short cut and inflates only the
 * head, so it depends on the exact text compress_clips_document() produces: version first, the
 * hash before the clips. parse_clips_document() throws on bad data, and read_clips_document()
 * turns that into a logged empty document, which makes the next scan probe everything.
 */
#include "agent/media/clips_document.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/gzip_stream.h"
#include "agent/catalog/local_store.h"

namespace lumora {

namespace {

// A document with another number is refused and so read as empty. The head check in
// stored_clips_sources_hash() spells the number out and has to change with it.
constexpr int kVersion = 1;

Json entry_json(const std::string& path, const ClipEntry& e) {
  return Json{{"path", path},
              {"sizeBytes", e.size_bytes},
              {"modifiedNs", e.modified_ns},
              {"media", clip_media_to_json(e.media)}};
}

// A missing key arrives here as null and throws as well, so one clip without a size or time
// rejects the whole document. Negative values are accepted.
int64_t whole(const Json& v) {
  if (!v.is_number_integer()) throw std::runtime_error("a clip's size or time is not a whole number");
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
    throw std::runtime_error("a clip's size or time is out of range");
  return v.get<int64_t>();
}

}  // namespace

const ClipEntry* ClipsDocument::unchanged(const std::string& path, int64_t size_bytes,
                                          int64_t modified_ns) const {
  // Any difference counts as a change, an older time as much as a newer one. The returned pointer
  // leads into the map and is good only while that entry stays there.
  auto it = clips.find(path);
  if (it == clips.end() || it->second.size_bytes != size_bytes || it->second.modified_ns != modified_ns)
    return nullptr;
  return &it->second;
}

std::string clips_document_path(const std::string& catalog_dir, const std::string& slug) {
  return drive_document_path(catalog_dir, slug, "clips");
}

std::string compress_clips_document(const ClipsDocument& doc) {
  std::string out;
  GzipStream gz(out, 1);
  const std::string head = Json{{"version", kVersion},
                                {"slug", doc.slug},
                                {"updatedAt", doc.updated_at},
                                {"sourcesHash", doc.sources_hash}}
                               .dump();
  // The head's closing "}" gives way to the clips, written one at a time so
  // a large document is never one JSON value in memory.
  gz.write(head.data(), head.size() - 1);
  // stored_clips_sources_hash() searches for this same text to find where the head ends, so the
  // two must stay alike, spacing included.
  const std::string open = ",\"clips\":[";
  gz.write(open.data(), open.size());
  bool first = true;
  for (const auto& [path, entry] : doc.clips) {
    if (!first) gz.write(",", 1);
    const std::string text = entry_json(path, entry).dump();
    gz.write(text.data(), text.size());
    first = false;
  }
  // Closes the list and the object whose brace was held back; with no clips the text ends in
  // "clips":[]}.
  gz.write("]}", 2);
  // The stream has to be ended before the text is returned, or a reader would meet a cut-off one.
  gz.finish();
  return out;
}

ClipsDocument parse_clips_document(std::string_view compressed) {
  GzipReader reader(compressed);
  std::string text;
  char buf[1 << 16];
  for (size_t n; (n = reader.read(buf, sizeof buf)) > 0;) {
    // Tested before the append, so the inflated text never grows past the limit however small the
    // compressed input was.
    if (text.size() + n > kMaxClipsText) throw std::runtime_error("the clips document is too large");
    text.append(buf, n);
  }
  Json value = parse_json(text);
  if (!value.is_object() || !value.contains("clips") || !value["clips"].is_array())
    throw std::runtime_error("no clips document");
  // A missing version reads as 0 and is refused like an unknown one.
  if (value.value("version", 0) != kVersion) throw std::runtime_error("unknown clips document version");
  ClipsDocument doc;
  doc.slug = text_field(value, "slug");
  doc.updated_at = text_field(value, "updatedAt");
  doc.sources_hash = text_field(value, "sourcesHash");
  const Json& clips = value["clips"];
  if (clips.size() > kMaxClips) throw std::runtime_error("the clips document lists too many clips");
  for (const Json& c : clips) {
    if (!c.is_object() || !c.contains("path") || !c["path"].is_string())
      throw std::runtime_error("a clip without a path");
    const std::string& path = c["path"].get_ref<const std::string&>();
    if (path.empty() || path.size() > kMaxClipPath) throw std::runtime_error("a clip path out of bounds");
    ClipEntry e;
    e.size_bytes = whole(c.value("sizeBytes", Json()));
    e.modified_ns = whole(c.value("modifiedNs", Json()));
    // Unlike size and time, the media may be missing or partly wrong: the clip stays, with those
    // facts unknown.
    e.media = clip_media_from_json(c.value("media", Json::object()));
    // If a path is listed twice, the later entry wins.
    doc.clips.insert_or_assign(path, std::move(e));
  }
  return doc;
}

ClipsDocument read_clips_document(const std::string& catalog_dir, const std::string& slug) {
  ClipsDocument empty;
  empty.slug = slug;
  // Checked before the slug becomes part of a file path.
  if (!is_safe_catalog_slug(slug)) return empty;
  const std::string path = clips_document_path(catalog_dir, slug);
  try {
    std::optional<std::string> data = read_file(path);
    // No file is the normal state of a drive not scanned yet, so nothing is logged.
    if (!data) return empty;
    ClipsDocument doc = parse_clips_document(*data);
    // The slug asked for replaces the stored one, so a later write goes back to the same file.
    doc.slug = slug;
    return doc;
  } catch (const std::exception& e) {
    log_error_details("Failed reading the clips document of " + slug + "; every clip is probed again.", e);
    return empty;
  }
}

std::string stored_clips_sources_hash(const std::string& catalog_dir, const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return "";
  try {
    OwnedFd fd = open_for_reading(clips_document_path(catalog_dir, slug));
    if (!fd) return "";
    GzipReader reader(fd.get());
    // The head as compress_clips_document() writes it, up to the clips.
    std::string head(2048, '\0');
    size_t got = 0;
    // One read may return less than asked, so it repeats until the buffer is full or the data
    // ends.
    for (size_t n; got < head.size() && (n = reader.read(head.data() + got, head.size() - got)) > 0;) got += n;
    head.resize(got);
    // Quotes inside JSON strings are escaped, so a slug or hash cannot contain this text. A head
    // longer than the 2048 bytes is not found and gives "".
    const auto clips = head.find(",\"clips\":[");
    if (!head.starts_with("{\"version\":1,") || clips == std::string::npos) return "";
    // Cutting before the comma and adding the brace back makes the head a complete object again.
    Json value = parse_json_or_discarded(head.substr(0, clips) + "}");
    return value.is_object() ? text_field(value, "sourcesHash") : "";
  } catch (const std::exception&) {
    return "";
  }
}

void write_clips_document(const std::string& catalog_dir, const ClipsDocument& doc) {
  // Throws where reading and deleting return quietly, because a caller must not take an unsaved
  // document for a saved one.
  if (!is_safe_catalog_slug(doc.slug)) throw std::invalid_argument("unsafe slug: " + doc.slug);
  write_file_atomic(clips_document_path(catalog_dir, doc.slug), compress_clips_document(doc));
}

void delete_clips_document(const std::string& catalog_dir, const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return;
  const std::string path = clips_document_path(catalog_dir, slug);
  // A file that is already gone counts as deleted, so calling this twice logs nothing.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_error_details("Failed deleting the clips document of " + slug + " at " + path + ".",
                      std::system_error(errno, std::generic_category()).what());
  }
}

}  // namespace lumora
