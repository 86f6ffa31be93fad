#include "agent/catalog/catalog_payload.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <istream>
#include <mutex>
#include <thread>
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

// A text written by a producer (into a ByteSink) on a thread of its own and
// read a piece at a time: at most a few chunks wait between the two. A
// reader dropped before the end stops the producer. The chunks are large, so
// the two threads hand over rarely: on a busy machine each handover can wait
// for a turn on a processor.
class ProducedText {
 public:
  using Produce = std::function<void(ByteSink&)>;
  explicit ProducedText(Produce produce) : thread_([this, p = std::move(produce)] { run(p); }) {}
  ~ProducedText() {
    {
      std::lock_guard<std::mutex> g(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ProducedText(const ProducedText&) = delete;
  ProducedText& operator=(const ProducedText&) = delete;

  size_t read(char* out, size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !chunks_.empty() || done_; });
    if (chunks_.empty()) {
      if (!error_.empty()) throw std::runtime_error(error_);
      return 0;
    }
    std::string& front = chunks_.front();
    const size_t take = std::min(n, front.size() - offset_);
    std::memcpy(out, front.data() + offset_, take);
    offset_ += take;
    if (offset_ == front.size()) {
      front.clear();
      spare_ = std::move(front);  // the writer's next chunk goes into its room
      chunks_.pop_front();
      offset_ = 0;
      cv_.notify_all();
    }
    return take;
  }

 private:
  struct Cancelled {};
  class Sink final : public ByteSink {
   public:
    explicit Sink(ProducedText& t) : t_(t) {}
    void write(const char* data, size_t size) override {
      if (pending_.capacity() < kChunkBytes) pending_.reserve(kChunkBytes);
      pending_.append(data, size);
      if (pending_.size() >= kChunkBytes) hand_over();
    }
    void hand_over() {
      if (pending_.empty()) return;
      std::unique_lock<std::mutex> g(t_.mu_);
      t_.cv_.wait(g, [&] { return t_.chunks_.size() < kMaxChunks || t_.cancelled_; });
      if (t_.cancelled_) throw Cancelled{};
      t_.chunks_.push_back(std::move(pending_));
      pending_ = std::move(t_.spare_);
      pending_.clear();
      t_.cv_.notify_all();
    }

   private:
    ProducedText& t_;
    std::string pending_;
  };
  static constexpr size_t kChunkBytes = 1 << 20;
  static constexpr size_t kMaxChunks = 3;

  void run(const Produce& produce) {
    std::string error;
    try {
      Sink sink(*this);
      produce(sink);
      sink.hand_over();
    } catch (const Cancelled&) {
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    error_ = error;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;  // guarded by mu_
  std::string spare_;               // guarded by mu_: a chunk read, its room kept
  size_t offset_ = 0;               // read position in chunks_.front()
  bool done_ = false;               // guarded by mu_
  bool cancelled_ = false;          // guarded by mu_
  std::string error_;               // guarded by mu_
  std::thread thread_;              // last: starts once the rest is made
};

// The stream of a text that `produce` writes into a sink; its size is
// measured by writing it once more unless it is known.
TextStream produced_stream(const ProducedText::Produce& produce,
                           std::optional<uint64_t> known_size = std::nullopt) {
  TextStream stream;
  if (known_size) {
    stream.size = *known_size;
  } else {
    CountingSink counter;
    produce(counter);
    stream.size = counter.count;
  }
  stream.open = [produce] {
    auto text = std::make_shared<ProducedText>(produce);
    return TextStream::Reader([text](char* out, size_t n) { return text->read(out, n); });
  };
  return stream;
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
