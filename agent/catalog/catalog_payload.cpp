#include "agent/catalog/catalog_payload.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <utility>

#include "agent/base/gzip_stream.h"
#include "agent/base/json.h"

namespace lumora {

namespace {

// The members of a document that make its summary; null where absent.
// free_bytes and used_percentage are those of drive when it is an object.
struct SummaryMembers {
  const Json* updated_at;
  const Json* codec;
  const Json* total_bytes;
  const Json* drive;
  const Json* free_bytes;
  const Json* used_percentage;
};

Json make_summary(const SummaryMembers& m) {
  Json head = Json::object();
  if (m.updated_at) head["updatedAt"] = *m.updated_at;
  if (m.codec) head["codec"] = *m.codec;
  if (m.total_bytes) head["projectTotalBytes"] = *m.total_bytes;
  if (m.drive) {
    if (!m.drive->is_object()) {
      head["drive"] = *m.drive;
    } else {
      Json kept = Json::object();
      if (m.free_bytes) kept["freeBytes"] = *m.free_bytes;
      if (m.used_percentage) kept["usedPercentage"] = *m.used_percentage;
      head["drive"] = std::move(kept);
    }
  }
  return head;
}

// A member of an object; null when absent or when `doc` is no object.
const Json* member_of(const Json* doc, const char* key) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(key);
  return it == doc->end() ? nullptr : &*it;
}

// The summary of a JSON document, as CatalogPayload::summary() gives it.
Json summary_of(const Json& doc) {
  if (!doc.is_object()) return nullptr;
  const Json* drive = member_of(&doc, "drive");
  return make_summary({member_of(&doc, "updatedAt"), member_of(&doc, "codec"),
                       member_of(&doc, "projectTotalBytes"), drive, member_of(drive, "freeBytes"),
                       member_of(drive, "usedPercentage")});
}

// Parser filter that builds only the top-level members a summary reads. A
// value whose key it refuses is read past without being built, and so is a
// top-level array (no catalog).
bool keeps_summary_member(int depth, Json::parse_event_t event, Json& parsed) {
  if (depth == 0 && event == Json::parse_event_t::array_start) return false;
  if (depth != 1 || event != Json::parse_event_t::key) return true;
  const std::string& key = parsed.get_ref<const std::string&>();
  return key == "updatedAt" || key == "codec" || key == "projectTotalBytes" || key == "drive";
}

// The gzip trailer's length of the (last) member: the inflated size of a
// single member under 4 GiB, a hint for reserving otherwise.
size_t inflated_size_hint(const std::string& gz) {
  if (gz.size() < 18) return 0;
  const auto* end = reinterpret_cast<const unsigned char*>(gz.data() + gz.size());
  return static_cast<size_t>(end[-4]) | static_cast<size_t>(end[-3]) << 8 |
         static_cast<size_t>(end[-2]) << 16 | static_cast<size_t>(end[-1]) << 24;
}

// A document with its tree as text: its members in their order, the tree's
// text in the place of its member (or last, when the document has none).
void write_with_tree_text(ByteSink& sink, const Json& doc, std::string_view tree) {
  JsonOut out(sink);
  out.raw('{');
  bool first = true, tree_written = false;
  auto member = [&](std::string_view key) {
    if (!first) out.raw(',');
    first = false;
    out.string(key);
    out.raw(':');
  };
  for (const auto& [key, value] : doc.items()) {
    member(key);
    if (key == "tree") {
      out.minified(tree);
      tree_written = true;
    } else {
      out.value(value, false);
    }
  }
  if (!tree_written) {
    member("tree");
    out.minified(tree);
  }
  out.raw('}');
  out.flush();
}

}  // namespace

CatalogPayload CatalogPayload::with_tree_text(const Json& doc, std::string_view tree_text) {
  CatalogPayload payload(doc);
  payload.tree_text_ = tree_text;
  return payload;
}

CatalogPayload CatalogPayload::with_compressed(std::shared_ptr<const std::string> compressed) const {
  CatalogPayload copy = *this;
  if (!stored_) copy.compressed_ = std::move(compressed);
  return copy;
}

CatalogPayload CatalogPayload::with_compact_text_bytes(uint64_t bytes) const {
  CatalogPayload copy = *this;
  if (typed_) copy.compact_text_bytes_ = bytes;
  return copy;
}

CatalogPayload CatalogPayload::from_compressed(std::string compressed) {
  auto stored = std::make_shared<Stored>();
  stored->compressed = std::move(compressed);
  {
    GzipTextBuffer text(stored->compressed);
    std::istream in(&text);
    // Strict: the text must end after the one value, so the data is read to
    // its end and the gzip trailer checked.
    try {
      stored->summary = summary_of(parse_json(in, keeps_summary_member));
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("corrupt catalog text: ") + e.what());
    }
  }
  CatalogPayload payload;
  payload.stored_ = std::move(stored);
  return payload;
}

std::string CatalogPayload::compressed() const {
  if (stored_) return stored_->compressed;
  if (compressed_) return *compressed_;
  if (tree_text_) {
    std::string out;
    out.reserve(tree_text_->size() / 8 + 4096);  // catalog text compresses about ninefold
    GzipStream gz(out);
    write_with_tree_text(gz, *json_, *tree_text_);
    gz.finish();
    return out;
  }
  return typed_ ? compress_catalog_document(*typed_) : compress_catalog_document(*json_);
}

std::shared_ptr<const std::string> CatalogPayload::compressed_bytes() const {
  if (stored_) return std::shared_ptr<const std::string>(stored_, &stored_->compressed);
  if (compressed_) return compressed_;
  return std::make_shared<const std::string>(compressed());
}

TextStream CatalogPayload::compact_json_stream() const {
  if (typed_) {
    const CatalogDocument* doc = typed_;
    return produced_stream([doc](ByteSink& sink) { write_catalog_document_compact_json(*doc, sink); },
                           compact_text_bytes_);
  }
  if (tree_text_) {
    const Json* doc = json_;
    const std::string_view tree = *tree_text_;
    return produced_stream([doc, tree](ByteSink& sink) { write_with_tree_text(sink, *doc, tree); });
  }
  if (json_) {
    const Json* doc = json_;
    return produced_stream([doc](ByteSink& sink) { write_catalog_document_compact_json(*doc, sink); });
  }
  std::shared_ptr<const Stored> stored = stored_;
  TextStream stream;
  {
    GzipReader counter(stored->compressed);
    char buf[1 << 16];
    while (size_t n = counter.read(buf, sizeof buf)) stream.size += n;
  }
  stream.open = [stored] {
    auto reader = std::make_shared<GzipReader>(stored->compressed);
    return TextStream::Reader([stored, reader](char* out, size_t n) { return reader->read(out, n); });
  };
  return stream;
}

void CatalogPayload::append_compact_json(std::string& out, size_t room_after) const {
  if (typed_) {
    append_catalog_document_compact_json(*typed_, out, room_after);
  } else if (tree_text_) {
    StringSink sink(out);
    write_with_tree_text(sink, *json_, *tree_text_);
    out.reserve(out.size() + room_after);
  } else if (json_) {
    append_catalog_document_compact_json(*json_, out, room_after);
  } else {
    out.reserve(out.size() + inflated_size_hint(stored_->compressed) + room_after);
    append_inflated(stored_->compressed, out);
    out.reserve(out.size() + room_after);
  }
}

Json CatalogPayload::summary() const {
  if (stored_) return stored_->summary;
  Json head = Json::object();
  if (typed_) {
    const CatalogDocument& d = *typed_;
    head["updatedAt"] = d.updatedAt;
    head["codec"] = d.codec;
    head["projectTotalBytes"] = d.projectTotalBytes;
    // As the compact form writes them: an unknown size has an integer 0.
    head["drive"] = Json{{"freeBytes", d.drive.free},
                         {"usedPercentage", d.drive.total == 0 ? Json(0) : Json(used_percentage(d.drive))}};
    return head;
  }
  return summary_of(*json_);
}

}  // namespace lumora
