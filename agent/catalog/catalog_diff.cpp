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
#include "agent/catalog/gzip_stream.h"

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

// One node of a stored tree in pre-order; the root has depth 0.
struct Entry {
  int depth = 0;
  bool folder = true;
  int64_t size = 0;
  std::string name;
  std::string key;  // unicode_lower(name): the catalog's sort key
};

// Folders before files, then by lower-cased name (code point order).
int compare(const Entry& a, const Entry& b) {
  if (a.folder != b.folder) return a.folder ? -1 : 1;
  return a.key.compare(b.key);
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
  explicit VectorSource(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  const Entry* peek() override { return at_ < entries_.size() ? &entries_[at_] : nullptr; }
  Entry take() override { return std::move(entries_[at_++]); }

 private:
  std::vector<Entry> entries_;
  size_t at_ = 0;
};

// Reads a stored catalog document on a thread of its own and hands its tree
// over in batches through a short queue, so the reader is never more than
// a few batches ahead of the walk. Checks the catalog order as it goes.
class StreamSource final : public EntrySource {
 public:
  static constexpr size_t kBatch = 2048;
  static constexpr size_t kQueued = 4;

  explicit StreamSource(int fd) : text_(fd) {
    thread_ = std::thread([this] { produce(); });
  }
  ~StreamSource() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  const Entry* peek() override {
    if (at_ == batch_.size() && !next_batch()) return nullptr;
    return &batch_[at_];
  }
  Entry take() override {
    peek();
    Entry e = std::move(batch_[at_++]);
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
  bool next_batch() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty() || done_; });
    if (queue_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    batch_ = std::move(queue_.front());
    queue_.pop_front();
    at_ = 0;
    cv_.notify_all();
    return true;
  }

  // Called by the reader's thread; false when the walk has stopped.
  bool push(std::vector<Entry>&& batch) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.size() < kQueued || stop_; });
    if (stop_) return false;
    queue_.push_back(std::move(batch));
    cv_.notify_all();
    return true;
  }

  class Sax;
  void produce();

  GzipTextBuffer text_;
  std::vector<Entry> batch_;  // the walk's thread only
  size_t at_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;           // guarded by mu_: queue_, done_ or stop_ changed
  std::deque<std::vector<Entry>> queue_;  // guarded by mu_
  bool done_ = false;                     // guarded by mu_
  bool stop_ = false;                     // guarded by mu_
  std::exception_ptr error_;              // guarded by mu_
};

// The document is an object whose "tree" member is the root node; a node
// has "type", "name", "sizeBytes" and, for folders, "children". A node is
// handed on when its children begin (its name, type and size must come
// before them, as the catalog's writer puts them) or when it ends.
class StreamSource::Sax final : public CatalogSax {
 public:
  explicit Sax(StreamSource& source) : source_(source) { batch_.reserve(kBatch); }

  bool finish() {
    if (!batch_.empty()) return source_.push(std::move(batch_));
    return true;
  }

  bool string(string_t& v) override {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.role == Role::Node) {
      if (f.key == "name") {
        f.entry.name = std::move(v);
      } else if (f.key == "type") {
        f.entry.folder = v != "file";
      }
    }
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.role != Role::Skip) f.key = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool end_object() override {
    if (stack_.back().role == Role::Node && !stack_.back().handed_on) {
      if (!hand_on(stack_.size() - 1)) return false;
    }
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    throw CatalogDiffError("stored catalog unreadable at byte " + std::to_string(position) + ": " +
                           e.what());
  }

 private:
  enum class Role : uint8_t { Document, Node, Children, Skip };
  struct Frame {
    Role role = Role::Skip;
    std::string key;
    // Nodes only.
    Entry entry;
    bool handed_on = false;
    bool has_child = false;
    bool last_child_folder = true;
    std::string last_child_key;
  };

  bool number(int64_t v) override {
    if (!stack_.empty() && stack_.back().role == Role::Node && stack_.back().key == "sizeBytes") {
      Frame& f = stack_.back();
      if (f.handed_on) throw CatalogDiffError("stored catalog not in catalog order: \"sizeBytes\" after \"children\"");
      f.entry.size = v;
    }
    return true;
  }

  bool open(bool object) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    Role role = Role::Skip;
    int depth = 0;
    if (stack_.empty()) {
      if (object) role = Role::Document;
    } else {
      Frame& top = stack_.back();
      if (top.role == Role::Document && object && top.key == "tree" && !root_seen_) {
        role = Role::Node;
        root_seen_ = true;
      } else if (top.role == Role::Node && !object && top.key == "children" && !top.handed_on) {
        role = Role::Children;
        if (!hand_on(stack_.size() - 1)) return false;
      } else if (top.role == Role::Children && object) {
        role = Role::Node;
        depth = stack_[stack_.size() - 2].entry.depth + 1;
      }
    }
    Frame& f = stack_.emplace_back();
    f.role = role;
    f.entry.depth = depth;
    return true;
  }

  // Hands the node at stack_[at] on, checking its place among its siblings.
  bool hand_on(size_t at) {
    Frame& f = stack_[at];
    f.handed_on = true;
    f.entry.key = unicode_lower(f.entry.name);
    if (f.entry.depth > 0) {
      Frame& parent = stack_[at - 2];
      if (parent.has_child) {
        const bool ordered = parent.last_child_folder != f.entry.folder
                                 ? parent.last_child_folder
                                 : parent.last_child_key <= f.entry.key;
        if (!ordered) {
          throw CatalogDiffError("stored catalog not in catalog order at \"" + f.entry.name + "\"");
        }
      }
      parent.has_child = true;
      parent.last_child_folder = f.entry.folder;
      parent.last_child_key = f.entry.key;
    }
    batch_.push_back(f.entry);
    if (batch_.size() == kBatch) {
      if (!source_.push(std::move(batch_))) return false;
      batch_ = {};
      batch_.reserve(kBatch);
    }
    return true;
  }

  StreamSource& source_;
  std::vector<Frame> stack_;
  std::vector<Entry> batch_;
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
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  error_ = error;
  cv_.notify_all();
}

class Walk {
 public:
  Walk(const ChangeSink& sink, const std::atomic<bool>* cancel) : sink_(sink), cancel_(cancel) {}

  CatalogDiff result;

  // Merges the children (at `depth`) of one folder present in both.
  void children(EntrySource& before, EntrySource& after, int depth, const std::string& prefix) {
    for (;;) {
      const Entry* a = at_depth(before, depth);
      const Entry* b = at_depth(after, depth);
      if (!a && !b) return;
      if (a && b) {
        const int c = compare(*a, *b);
        if (c == 0 && a->name == b->name) {
          Entry x = before.take();
          Entry y = after.take();
          matched(before, after, x, y, prefix);
        } else if (c == 0) {
          same_key_group(before, after, depth, prefix);
        } else if (c < 0) {
          subtree(before, depth, prefix, ChangeKind::Removed);
        } else {
          subtree(after, depth, prefix, ChangeKind::Added);
        }
      } else if (a) {
        subtree(before, depth, prefix, ChangeKind::Removed);
      } else {
        subtree(after, depth, prefix, ChangeKind::Added);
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

  // Two entries of the same path (their children, for folders, follow in
  // the sources).
  void matched(EntrySource& before, EntrySource& after, const Entry& x, const Entry& y,
               const std::string& prefix) {
    const std::string path = prefix + "/" + y.name;
    if (x.size != y.size) emit(ChangeKind::Changed, y.folder, path, x.size, y.size);
    if (y.folder) children(before, after, y.depth + 1, path);
  }

  // An entry and everything below it, all added or all removed.
  void subtree(EntrySource& s, int depth, const std::string& prefix, ChangeKind change) {
    Entry top = s.take();
    std::vector<std::string> paths{prefix + "/" + top.name};
    emit_one(change, top, paths[0]);
    while (const Entry* e = s.peek()) {
      if (e->depth <= depth) break;
      Entry next = s.take();
      const size_t level = static_cast<size_t>(next.depth - depth);
      paths.resize(level + 1);
      paths[level] = paths[level - 1] + "/" + next.name;
      emit_one(change, next, paths[level]);
    }
  }

  void emit_one(ChangeKind change, const Entry& e, const std::string& path) {
    if (change == ChangeKind::Added) {
      emit(change, e.folder, path, std::nullopt, e.size);
    } else {
      emit(change, e.folder, path, e.size, std::nullopt);
    }
  }

  struct Member {
    std::vector<Entry> entries;  // the member, then everything below it
    bool matched = false;
  };

  static std::vector<Member> take_group(EntrySource& s, int depth, const Entry& like) {
    const bool folder = like.folder;
    const std::string key = like.key;
    std::vector<Member> group;
    while (const Entry* e = s.peek()) {
      if (e->depth != depth || e->folder != folder || e->key != key) break;
      Member& m = group.emplace_back();
      m.entries.push_back(s.take());
      while ((e = s.peek()) && e->depth > depth) m.entries.push_back(s.take());
    }
    return group;
  }

  // Siblings equal in lower case whose exact names differ at the heads:
  // both groups are taken whole and matched by exact name.
  void same_key_group(EntrySource& before, EntrySource& after, int depth, const std::string& prefix) {
    const Entry like = *before.peek();
    std::vector<Member> old_group = take_group(before, depth, like);
    std::vector<Member> new_group = take_group(after, depth, like);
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
        subtree(os, depth, prefix, ChangeKind::Removed);
        continue;
      }
      partner->matched = true;
      VectorSource ns(std::move(partner->entries));
      Entry x = os.take();
      Entry y = ns.take();
      matched(os, ns, x, y, prefix);
    }
    for (Member& n : new_group) {
      if (n.matched) continue;
      VectorSource ns(std::move(n.entries));
      subtree(ns, depth, prefix, ChangeKind::Added);
    }
  }

  void emit(ChangeKind change, bool folder, const std::string& path, std::optional<int64_t> before,
            std::optional<int64_t> after) {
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
    entry_.path = path;
    entry_.change = change;
    entry_.type = folder ? EntryKind::Folder : EntryKind::File;
    entry_.size_before = before;
    entry_.size_after = after;
    sink_(entry_);
  }

  const ChangeSink& sink_;
  const std::atomic<bool>* cancel_;
  unsigned steps_ = 0;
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
  walk.children(before, after, 1, "");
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
