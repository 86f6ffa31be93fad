#include "agent/catalog/catalog_diff.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <istream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/catalog/catalog_sax.h"
#include "agent/base/gzip_stream.h"

namespace lumora {

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Removed: return "removed";
    case ChangeKind::Changed: return "changed";
  }
  return "added";
}

std::optional<ChangeKind> parse_change_kind(std::string_view text) {
  if (text == "added") return ChangeKind::Added;
  if (text == "removed") return ChangeKind::Removed;
  if (text == "changed") return ChangeKind::Changed;
  return std::nullopt;
}

namespace {

// One node of a stored tree in pre-order, as a source hands it out; the root
// has depth 0. Its texts stay valid until the source is asked for an entry
// after the next one is taken.
struct Entry {
  int depth = 0;
  bool folder = true;
  int64_t size = 0;
  std::string_view name;
  std::string_view key;  // unicode_lower(name): the catalog's sort key
};

// The same holding its texts.
struct OwnedEntry {
  explicit OwnedEntry(const Entry& e) : depth(e.depth), folder(e.folder), size(e.size), name(e.name), key(e.key) {}
  Entry view() const { return Entry{depth, folder, size, name, key}; }
  int depth;
  bool folder;
  int64_t size;
  std::string name, key;
};

// Folders before files, then by lower-cased name (code point order).
int compare(const Entry& a, const Entry& b) {
  if (a.folder != b.folder) return a.folder ? -1 : 1;
  return a.key.compare(b.key);
}

// The sort key of `name`: the name itself when lower-casing leaves it as it
// is, else the lower-cased text, made in `scratch`.
std::string_view sort_key(std::string_view name, std::string& scratch) {
  bool upper = false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      scratch = unicode_lower(name);
      return scratch;
    }
    upper |= c >= 'A' && c <= 'Z';
  }
  if (!upper) return name;
  scratch.assign(name);
  for (char& c : scratch) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scratch;
}

class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // The next entry, or null at the end.
  virtual const Entry* peek() = 0;
  virtual Entry take() = 0;
};

class EmptySource final : public EntrySource {
 public:
  const Entry* peek() override { return nullptr; }
  Entry take() override { throw std::logic_error("empty source"); }
};

// Entries held in memory (a group of siblings equal in lower case).
class VectorSource final : public EntrySource {
 public:
  explicit VectorSource(std::vector<OwnedEntry> entries) : entries_(std::move(entries)) {}
  const Entry* peek() override {
    if (at_ == entries_.size()) return nullptr;
    view_ = entries_[at_].view();
    return &view_;
  }
  Entry take() override { return entries_[at_++].view(); }

 private:
  std::vector<OwnedEntry> entries_;
  size_t at_ = 0;
  Entry view_;
};

// A short queue from one producing thread to one consuming thread. Items
// read go back to the producer to be filled again, so their room is kept.
template <class T>
class Handoff {
 public:
  static constexpr size_t kDepth = 4;

  // Producer: hands `item` over and gives back an empty one; false once the
  // consumer has closed the queue.
  bool put(T& item) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.size() < kDepth || closed_; });
    if (closed_) return false;
    queue_.push_back(std::move(item));
    if (spare_.empty()) {
      item = T();
    } else {
      item = std::move(spare_.back());
      spare_.pop_back();
    }
    cv_.notify_all();
    return true;
  }
  // Producer: nothing follows; `error`, when set, is thrown to the consumer
  // once it has read what came before.
  void finish(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    error_ = error;
    cv_.notify_all();
  }
  // Consumer: gives `item` back (emptied by the caller) and replaces it with
  // the next; false at the end.
  bool get(T& item) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty() || done_; });
    if (queue_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    spare_.push_back(std::move(item));
    item = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return true;
  }
  // Consumer: stops the producer (its next put() gives false).
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // guarded by mu_: queue_, done_ or closed_ changed
  std::deque<T> queue_;         // guarded by mu_
  std::vector<T> spare_;        // guarded by mu_
  bool done_ = false;           // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  std::exception_ptr error_;    // guarded by mu_
};

// The inflated text of a stored catalog as a stream buffer, inflated ahead
// on a thread of its own so that inflating and reading overlap. Errors of
// the data are thrown from underflow().
class ReadAheadText final : public std::streambuf {
 public:
  static constexpr size_t kChunk = 256 * 1024;

  explicit ReadAheadText(int fd) : in_(fd) {
    thread_ = std::thread([this] { inflate(); });
  }
  ~ReadAheadText() override {
    chunks_.close();
    thread_.join();
  }

 protected:
  int_type underflow() override {
    chunk_.clear();
    if (!chunks_.get(chunk_)) return traits_type::eof();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  void inflate() {
    std::exception_ptr error;
    try {
      std::string chunk;
      for (;;) {
        chunk.resize(kChunk);
        const size_t n = in_.read(chunk.data(), chunk.size());
        if (n == 0) break;
        chunk.resize(n);
        if (!chunks_.put(chunk)) break;
      }
    } catch (...) {
      error = std::current_exception();
    }
    chunks_.finish(error);
  }

  GzipReader in_;
  Handoff<std::string> chunks_;
  std::string chunk_;  // the reader's thread only
  std::thread thread_;
};

// Entries read ahead, with their texts in one buffer. Batches go back to
// the reader once read, so their room is used again.
struct Batch {
  struct Row {
    int64_t size;
    uint32_t name_at, name_size, key_at, key_size;
    int32_t depth;
    bool folder;
  };
  std::vector<Row> rows;
  std::string text;
  void clear() {
    rows.clear();
    text.clear();
  }
  Entry entry(size_t i) const {
    const Row& r = rows[i];
    return Entry{r.depth, r.folder, r.size, std::string_view(text).substr(r.name_at, r.name_size),
                 std::string_view(text).substr(r.key_at, r.key_size)};
  }
};

// Reads a stored catalog document on a thread of its own and hands its tree
// over in batches through a short queue, so the reader is never more than
// a few batches ahead of the walk. Checks the catalog order as it goes.
class StreamSource final : public EntrySource {
 public:
  static constexpr size_t kBatch = 4096;

  explicit StreamSource(int fd) : text_(fd) {
    thread_ = std::thread([this] { produce(); });
  }
  ~StreamSource() override {
    batches_.close();
    thread_.join();
  }

  const Entry* peek() override {
    if (at_ == batch_.rows.size()) {
      batch_.clear();
      at_ = 0;
      if (!batches_.get(batch_)) return nullptr;
    }
    view_ = batch_.entry(at_);
    return &view_;
  }
  Entry take() override {
    peek();
    const Entry e = batch_.entry(at_++);
    if (e.folder) {
      ++totals.folders;
    } else {
      ++totals.files;
      totals.bytes += e.size;
    }
    return e;
  }

  CatalogTotals totals;

 private:
  class Sax;
  void produce();

  ReadAheadText text_;
  Handoff<Batch> batches_;
  Batch batch_;  // the walk's thread only
  size_t at_ = 0;
  Entry view_;
  std::thread thread_;
};

// The document is an object whose "tree" member is the root node; a node
// has "type", "name", "sizeBytes" and, for folders, "children". A node is
// handed on when its children begin (its name, type and size must come
// before them, as the catalog's writer puts them) or when it ends.
class StreamSource::Sax final : public CatalogSax {
 public:
  explicit Sax(StreamSource& source) : source_(source) {}

  bool finish() { return batch_.rows.empty() || source_.batches_.put(batch_); }

  bool string(string_t& v) override {
    if (top_ == 0) return true;
    Frame& f = stack_[top_ - 1];
    if (f.role == Role::Node) {
      if (f.key == Key::Name) {
        f.name.assign(v);
      } else if (f.key == Key::Type) {
        f.folder = v != "file";
      }
    }
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_[top_ - 1];
    if (f.role == Role::Node || f.role == Role::Document) {
      f.key = k == "name"        ? Key::Name
              : k == "type"      ? Key::Type
              : k == "sizeBytes" ? Key::SizeBytes
              : k == "children"  ? Key::Children
              : k == "tree"      ? Key::Tree
                                 : Key::Other;
    }
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    --top_;
    return true;
  }
  bool end_object() override {
    Frame& f = stack_[top_ - 1];
    if (f.role == Role::Node && !f.handed_on && !hand_on(top_ - 1)) return false;
    --top_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    throw CatalogDiffError("stored catalog unreadable at byte " + std::to_string(position) + ": " +
                           e.what());
  }

 private:
  enum class Role : uint8_t { Document, Node, Children, Skip };
  enum class Key : uint8_t { Other, Name, Type, SizeBytes, Children, Tree };
  // Frames are kept for reuse (their texts keep their room).
  struct Frame {
    Role role = Role::Skip;
    Key key = Key::Other;
    // Nodes only.
    int depth = 0;
    bool folder = true;
    int64_t size = 0;
    std::string name;
    bool handed_on = false;
    bool has_child = false;
    bool last_child_folder = true;
    std::string last_child_key;
  };

  bool number(int64_t v) override {
    if (top_ == 0) return true;
    Frame& f = stack_[top_ - 1];
    if (f.role == Role::Node && f.key == Key::SizeBytes) {
      if (f.handed_on) throw CatalogDiffError("stored catalog not in catalog order: \"sizeBytes\" after \"children\"");
      f.size = v;
    }
    return true;
  }

  bool open(bool object) {
    if (top_ >= static_cast<size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    Role role = Role::Skip;
    int depth = 0;
    if (top_ == 0) {
      if (object) role = Role::Document;
    } else {
      Frame& up = stack_[top_ - 1];
      if (up.role == Role::Document && object && up.key == Key::Tree && !root_seen_) {
        role = Role::Node;
        root_seen_ = true;
      } else if (up.role == Role::Node && !object && up.key == Key::Children && !up.handed_on) {
        role = Role::Children;
        if (!hand_on(top_ - 1)) return false;
      } else if (up.role == Role::Children && object) {
        role = Role::Node;
        depth = stack_[top_ - 2].depth + 1;
      }
    }
    if (top_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[top_++];
    f.role = role;
    f.key = Key::Other;
    f.depth = depth;
    f.folder = true;
    f.size = 0;
    f.name.clear();
    f.handed_on = false;
    f.has_child = false;
    return true;
  }

  // Hands the node at stack_[at] on, checking its place among its siblings.
  bool hand_on(size_t at) {
    Frame& f = stack_[at];
    f.handed_on = true;
    const std::string_view key = sort_key(f.name, scratch_);
    if (f.depth > 0) {
      Frame& parent = stack_[at - 2];
      if (parent.has_child) {
        const bool ordered = parent.last_child_folder != f.folder ? parent.last_child_folder
                                                                  : parent.last_child_key <= key;
        if (!ordered) throw CatalogDiffError("stored catalog not in catalog order at \"" + f.name + "\"");
      }
      parent.has_child = true;
      parent.last_child_folder = f.folder;
      parent.last_child_key.assign(key);
    }
    Batch::Row row{};
    row.size = f.size;
    row.depth = f.depth;
    row.folder = f.folder;
    row.name_at = static_cast<uint32_t>(batch_.text.size());
    row.name_size = static_cast<uint32_t>(f.name.size());
    batch_.text.append(f.name);
    if (key.data() == f.name.data()) {
      row.key_at = row.name_at;
    } else {
      row.key_at = static_cast<uint32_t>(batch_.text.size());
      batch_.text.append(key);
    }
    row.key_size = static_cast<uint32_t>(key.size());
    batch_.rows.push_back(row);
    if (batch_.rows.size() == kBatch && !source_.batches_.put(batch_)) return false;
    return true;
  }

  StreamSource& source_;
  std::vector<Frame> stack_;
  size_t top_ = 0;
  Batch batch_;
  std::string scratch_;
  bool root_seen_ = false;
};

void StreamSource::produce() {
  std::exception_ptr error;
  try {
    std::istream in(&text_);
    Sax sax(*this);
    if (Json::sax_parse(in, &sax, nlohmann::detail::input_format_t::json, true)) sax.finish();
  } catch (const std::system_error&) {
    error = std::current_exception();
  } catch (const CatalogDiffError&) {
    error = std::current_exception();
  } catch (const std::exception& e) {
    error = std::make_exception_ptr(CatalogDiffError(std::string("stored catalog unreadable: ") + e.what()));
  }
  batches_.finish(error);
}

class Walk {
 public:
  Walk(const ChangeSink& sink, const std::atomic<bool>* cancel) : sink_(sink), cancel_(cancel) {}

  CatalogDiff result;

  // Merges the children (at `depth`) of one folder present in both, whose
  // path is path_.
  void children(EntrySource& before, EntrySource& after, int depth) {
    for (;;) {
      const Entry* a = at_depth(before, depth);
      const Entry* b = at_depth(after, depth);
      if (!a && !b) return;
      if (a && b) {
        const int c = compare(*a, *b);
        if (c == 0 && a->name == b->name) {
          const Entry x = before.take();
          const Entry y = after.take();
          matched(before, after, x, y);
        } else if (c == 0) {
          same_key_group(before, after, depth);
        } else if (c < 0) {
          subtree(before, depth, ChangeKind::Removed);
        } else {
          subtree(after, depth, ChangeKind::Added);
        }
      } else if (a) {
        subtree(before, depth, ChangeKind::Removed);
      } else {
        subtree(after, depth, ChangeKind::Added);
      }
    }
  }

 private:
  static constexpr unsigned kCancelCheckEvery = 4096;

  const Entry* at_depth(EntrySource& s, int depth) {
    if (cancel_ && ++steps_ % kCancelCheckEvery == 0 && cancel_->load()) throw CatalogDiffCancelled();
    const Entry* e = s.peek();
    return e && e->depth == depth ? e : nullptr;
  }

  // Two entries of the same path, just taken (their children, for folders,
  // follow in the sources).
  void matched(EntrySource& before, EntrySource& after, const Entry& x, const Entry& y) {
    const size_t mark = path_.size();
    path_ += '/';
    path_ += y.name;
    if (x.size != y.size) emit(ChangeKind::Changed, y.folder, x.size, y.size);
    if (y.folder) children(before, after, y.depth + 1);
    path_.resize(mark);
  }

  // An entry and everything below it, all added or all removed.
  void subtree(EntrySource& s, int depth, ChangeKind change) {
    const size_t mark = path_.size();
    const Entry top = s.take();
    path_ += '/';
    path_ += top.name;
    emit_one(change, top);
    // levels_[k]: the length of the path at k levels below the top.
    levels_.assign(1, path_.size());
    while (const Entry* e = s.peek()) {
      if (e->depth <= depth) break;
      const Entry next = s.take();
      const size_t level = static_cast<size_t>(next.depth - depth);
      path_.resize(levels_[level - 1]);
      path_ += '/';
      path_ += next.name;
      levels_.resize(level + 1);
      levels_[level] = path_.size();
      emit_one(change, next);
    }
    path_.resize(mark);
  }

  void emit_one(ChangeKind change, const Entry& e) {
    if (change == ChangeKind::Added) {
      emit(change, e.folder, std::nullopt, e.size);
    } else {
      emit(change, e.folder, e.size, std::nullopt);
    }
  }

  struct Member {
    std::vector<OwnedEntry> entries;  // the member, then everything below it
    bool matched = false;
  };

  static std::vector<Member> take_group(EntrySource& s, int depth, bool folder, const std::string& key) {
    std::vector<Member> group;
    while (const Entry* e = s.peek()) {
      if (e->depth != depth || e->folder != folder || e->key != key) break;
      Member& m = group.emplace_back();
      m.entries.emplace_back(s.take());
      while ((e = s.peek()) && e->depth > depth) m.entries.emplace_back(s.take());
    }
    return group;
  }

  // Siblings equal in lower case whose exact names differ at the heads:
  // both groups are taken whole and matched by exact name.
  void same_key_group(EntrySource& before, EntrySource& after, int depth) {
    const bool folder = before.peek()->folder;
    const std::string key(before.peek()->key);
    std::vector<Member> old_group = take_group(before, depth, folder, key);
    std::vector<Member> new_group = take_group(after, depth, folder, key);
    for (Member& o : old_group) {
      Member* partner = nullptr;
      for (Member& n : new_group) {
        if (!n.matched && n.entries[0].name == o.entries[0].name) {
          partner = &n;
          break;
        }
      }
      VectorSource os(std::move(o.entries));
      if (!partner) {
        subtree(os, depth, ChangeKind::Removed);
        continue;
      }
      partner->matched = true;
      VectorSource ns(std::move(partner->entries));
      const Entry x = os.take();
      const Entry y = ns.take();
      matched(os, ns, x, y);
    }
    for (Member& n : new_group) {
      if (n.matched) continue;
      VectorSource ns(std::move(n.entries));
      subtree(ns, depth, ChangeKind::Added);
    }
  }

  void emit(ChangeKind change, bool folder, std::optional<int64_t> before, std::optional<int64_t> after) {
    ChangeCounts& counts = change == ChangeKind::Added     ? result.added
                           : change == ChangeKind::Removed ? result.removed
                                                           : result.changed;
    if (folder) {
      ++counts.folders;
    } else {
      ++counts.files;
      counts.bytes += change == ChangeKind::Added     ? *after
                      : change == ChangeKind::Removed ? *before
                                                      : *after - *before;
    }
    entry_.path = path_;
    entry_.change = change;
    entry_.type = folder ? EntryKind::Folder : EntryKind::File;
    entry_.size_before = before;
    entry_.size_after = after;
    sink_(entry_);
  }

  const ChangeSink& sink_;
  const std::atomic<bool>* cancel_;
  unsigned steps_ = 0;
  std::string path_;  // of the folder whose children are being merged
  std::vector<size_t> levels_;
  ChangeEntry entry_;
};

}  // namespace

CatalogDiff diff_stored_catalogs(int before_fd, int after_fd, const ChangeSink& sink,
                                 const std::atomic<bool>* cancel) {
  std::optional<StreamSource> before_stream;
  EmptySource nothing;
  if (before_fd >= 0) before_stream.emplace(before_fd);
  StreamSource after(after_fd);
  EntrySource& before = before_stream ? static_cast<EntrySource&>(*before_stream) : nothing;

  Walk walk(sink, cancel);
  // The roots match whatever their names (the drive folder itself).
  if (before.peek()) before.take();
  if (after.peek()) after.take();
  walk.children(before, after, 1);
  if (before.peek() || after.peek()) throw CatalogDiffError("stored catalog holds more than one tree");
  CatalogDiff diff = walk.result;
  diff.before = before_stream ? before_stream->totals : CatalogTotals{};
  diff.after = after.totals;
  // A document without a tree stands for an empty drive: its root folder.
  if (before_fd >= 0 && diff.before.folders == 0) diff.before.folders = 1;
  if (diff.after.folders == 0) diff.after.folders = 1;
  return diff;
}

}  // namespace lumora
