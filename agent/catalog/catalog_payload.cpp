#include "agent/catalog/catalog_payload.h"

#include <istream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <utility>
#include <vector>

#include "agent/catalog/gzip_stream.h"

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

// The inflated text of gzip data as a stream buffer, so the JSON reader can
// take it a piece at a time. Errors in the data are thrown from underflow()
// (the reader calls the buffer directly, so they reach its caller).
class InflatedText final : public std::streambuf {
 public:
  explicit InflatedText(std::string_view gz) : in_(gz) {}

 protected:
  int_type underflow() override {
    const size_t n = in_.read(buf_, sizeof buf_);
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  GzipReader in_;
  char buf_[1 << 16];
};

// Reads a catalog text as JSON events and keeps only the members of the
// summary, each built as the JSON reader would build it; everything else is
// read past without being built.
//
// open_ holds one entry per container open around the current position:
// the value being built for a kept container, null for one read past. A
// kept container is built whole, so everything inside it is kept too.
class SummaryReader {
 public:
  // The summary, as CatalogPayload::summary() gives it for the same
  // document. Only meaningful once the whole text has been read.
  Json result() const {
    if (!top_is_object_) return nullptr;
    const auto at = [](const std::optional<Json>& v) { return v ? &*v : nullptr; };
    return make_summary({at(updated_at_), at(codec_), at(total_bytes_), at(drive_), at(free_bytes_),
                         at(used_percentage_)});
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(v); }
  bool string(Json::string_t& v) { return scalar(v); }
  bool binary(Json::binary_t& v) { return scalar(Json::binary(v)); }  // not in JSON text
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    // Keys matter at the top two levels and inside kept containers.
    if (open_.size() <= 2 || open_.back() != nullptr) key_ = k;  // copy: keeps key_'s capacity
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    throw std::runtime_error(std::string("corrupt catalog text: ") + e.what());
  }

 private:
  template <class T>
  bool scalar(T&& v) {
    if (Json* slot = place(Json::value_t::null)) *slot = std::forward<T>(v);
    return true;
  }

  bool open(Json::value_t type) {
    Json* slot = place(type);
    if (slot) *slot = Json(type);
    open_.push_back(slot);
    return true;
  }

  bool close() {
    if (open_.size() == 2) in_drive_ = false;  // a top-level member ends
    open_.pop_back();
    return true;
  }

  // Where the value starting here is built, or null when it is read past.
  // `type` is the type of a container that starts here (null for a scalar).
  Json* place(Json::value_t type) {
    const size_t depth = open_.size();
    if (depth == 0) {
      top_is_object_ = type == Json::value_t::object;
      return nullptr;
    }
    if (Json* parent = open_.back()) {
      if (parent->is_array()) {
        parent->push_back(nullptr);
        return &parent->back();
      }
      return &(*parent)[key_];
    }
    if (!top_is_object_) return nullptr;
    if (depth == 1) {
      if (key_ == "updatedAt") return &updated_at_.emplace();
      if (key_ == "codec") return &codec_.emplace();
      if (key_ == "projectTotalBytes") return &total_bytes_.emplace();
      if (key_ == "drive") {
        // A later "drive" replaces an earlier one whole.
        free_bytes_.reset();
        used_percentage_.reset();
        if (type != Json::value_t::object) return &drive_.emplace();
        // An object: only two of its members are kept.
        drive_.emplace(Json::object());
        in_drive_ = true;
      }
      return nullptr;
    }
    if (depth == 2 && in_drive_) {
      if (key_ == "freeBytes") return &free_bytes_.emplace();
      if (key_ == "usedPercentage") return &used_percentage_.emplace();
    }
    return nullptr;
  }

  std::vector<Json*> open_;
  std::string key_;          // the last key read where keys matter
  bool top_is_object_ = false;
  bool in_drive_ = false;    // the top-level "drive" object is open
  std::optional<Json> updated_at_, codec_, total_bytes_, drive_, free_bytes_, used_percentage_;
};

// The gzip trailer's length of the (last) member: the inflated size of a
// single member under 4 GiB, a hint for reserving otherwise.
size_t inflated_size_hint(const std::string& gz) {
  if (gz.size() < 18) return 0;
  const auto* end = reinterpret_cast<const unsigned char*>(gz.data() + gz.size());
  return static_cast<size_t>(end[-4]) | static_cast<size_t>(end[-3]) << 8 |
         static_cast<size_t>(end[-2]) << 16 | static_cast<size_t>(end[-1]) << 24;
}

}  // namespace

CatalogPayload CatalogPayload::from_compressed(std::string compressed) {
  auto stored = std::make_shared<Stored>();
  stored->compressed = std::move(compressed);
  SummaryReader reader;
  {
    InflatedText text(stored->compressed);
    std::istream in(&text);
    // Strict: the text must end after the one value, so the data is read to
    // its end and the gzip trailer checked.
    Json::sax_parse(in, &reader);
  }
  stored->summary = reader.result();
  CatalogPayload payload;
  payload.stored_ = std::move(stored);
  return payload;
}

std::string CatalogPayload::compressed() const {
  if (stored_) return stored_->compressed;
  return typed_ ? compress_catalog_document(*typed_) : compress_catalog_document(*json_);
}

void CatalogPayload::append_compact_json(std::string& out, size_t room_after) const {
  if (typed_) {
    append_catalog_document_compact_json(*typed_, out, room_after);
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
  if (!json_->is_object()) return nullptr;
  const Json* drive = member_of(json_, "drive");
  return make_summary({member_of(json_, "updatedAt"), member_of(json_, "codec"),
                       member_of(json_, "projectTotalBytes"), drive, member_of(drive, "freeBytes"),
                       member_of(drive, "usedPercentage")});
}

}  // namespace lumora
