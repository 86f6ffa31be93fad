#include "agent/catalog/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/base/fs.h"
#include "agent/base/own_limits.h"
#include "agent/base/platform/cpus.h"
#include "agent/base/platform/directory_entries.h"
#include "agent/base/platform/open_files.h"
#include "agent/base/text.h"
#include "agent/base/log.h"

namespace lumora {

bool should_include(std::string_view name, bool include_hidden) {
  for (auto ignored : kIgnoredNames)
    if (name == ignored) return false;
  return include_hidden || !name.starts_with('.');
}

// ---- CatalogTree ---------------------------------------------------------

size_t CatalogTree::node_count() const {
  size_t n = 0;
  for (const auto& s : segments_) n += s.nodes.size();
  return n;
}

size_t CatalogTree::memory_bytes() const {
  size_t n = 0;
  for (const auto& s : segments_) n += s.nodes.capacity() * sizeof(Node) + s.names.capacity();
  return n;
}

uint32_t CatalogTree::add_root(std::string_view name) {
  segments_.assign(1, Segment{});
  append_nodes(0, 1);
  fill(0, 0, Kind::Folder, name, 0);
  return 0;
}

uint32_t CatalogTree::append_nodes(uint16_t s, uint32_t count) {
  auto& nodes = segments_[s].nodes;
  if (nodes.size() + count > UINT32_MAX) throw std::length_error("catalog tree too large");
  return static_cast<uint32_t>(nodes.grow(count));
}

void CatalogTree::fill(uint16_t s, uint32_t index, Kind kind, std::string_view name,
                       int64_t size_bytes) {
  auto& seg = segments_[s];
  if (seg.names.size() + name.size() > UINT32_MAX) throw std::length_error("catalog names too large");
  Node n;
  n.kind = kind;
  n.size_bytes = size_bytes;
  n.segment = s;
  n.name_offset = static_cast<uint32_t>(seg.names.size());
  n.name_length = static_cast<uint32_t>(name.size());
  seg.nodes[index] = n;
  seg.names.append(name.data(), name.size());
}

uint32_t CatalogTree::append_children(uint32_t parent, uint32_t count) {
  const uint32_t first = append_nodes(0, count);
  for (uint32_t i = 0; i < count; ++i) segments_[0].nodes[first + i] = Node{};
  Node& p = segments_[0].nodes[parent];
  p.first_child = first;
  p.child_count = count;
  p.child_segment = 0;
  return first;
}

void CatalogTree::set_node(uint32_t index, Kind kind, std::string_view name, int64_t size_bytes) {
  const Node links = segments_[0].nodes[index];  // children appended before it was set
  fill(0, index, kind, name, size_bytes);
  Node& n = segments_[0].nodes[index];
  n.first_child = links.first_child;
  n.child_count = links.child_count;
  n.child_segment = links.child_segment;
}

void CatalogTree::finish() {
  if (empty()) return;
  // Post-order: a folder's size once all its children are final.
  struct Frame {
    Node* node;
    uint32_t next;
  };
  std::vector<Frame> stack{{&segments_[0].nodes[0], 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    Node& n = *f.node;
    if (n.kind != Kind::Folder || f.next == n.child_count) {
      if (n.kind == Kind::Folder) {
        int64_t total = 0;
        const Node* c = segments_[n.child_segment].nodes.data() + n.first_child;
        for (uint32_t i = 0; i < n.child_count; ++i) total += c[i].size_bytes;
        n.size_bytes = total;
      }
      stack.pop_back();
      continue;
    }
    Node* child = segments_[n.child_segment].nodes.data() + n.first_child + f.next++;
    if (child->kind == Kind::Folder) stack.push_back({child, 0});
  }
}

// ---- build_tree ----------------------------------------------------------

namespace {

// One listed entry of the folder being read. Text lives in Local::scratch.
struct Pending {
  uint32_t name_offset;
  uint32_t name_length;
  uint32_t key_offset;
  uint32_t key_length;
  int64_t size;
  int32_t raw;  // index into Local::raw when the on-disk name was mended, else -1
  int error;    // errno of a failed metadata read; the entry is then skipped
  bool folder;
};

// An open folder, kept open while tasks for its subfolders still need it;
// `open_count` counts the folders the walk holds open.
struct HeldDir {
  HeldDir(OwnedFd f, std::atomic<int>& count) : fd(std::move(f)), open_count(count) { ++open_count; }
  ~HeldDir() { --open_count; }
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  int get() const { return fd.get(); }
  OwnedFd fd;
  std::atomic<int>& open_count;
};
using SharedDir = std::shared_ptr<const HeldDir>;

std::string root_name(const std::string& folder) {
  std::string_view last = last_path_component(folder);
  return sanitize_utf8(last.empty() ? std::string_view(folder) : last);
}

int open_folder_at(int at, const char* name) {
  return repeat_own_limits(
      [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

std::string own_limit_text(const std::string& drive, const std::string& where, int error) {
  return "The scan of " + drive + " stopped at " + where + ": " + std::strerror(error) +
         ". This is a limit of the agent, not a fault of the drive; nothing was stored and the "
         "previous catalog is kept.";
}

// Thrown inside the walk when a folder's call still fails for a reason of
// the agent's own; build_tree turns it into ServiceUnavailableError.
struct OwnLimitHit {
  uint16_t segment;
  uint32_t index;
  int error;
};

// Keys of nodes (segment, index) for lookups after the walk.
uint64_t node_key(uint16_t segment, uint32_t index) { return (uint64_t{segment} << 32) | index; }

// The paths (below `root_path`) of the nodes whose keys are in `keys`
// (sorted), in catalog order, at most `limit`.
std::vector<std::string> node_paths(const CatalogTree& tree, const std::string& root_path,
                                    const std::vector<uint64_t>& keys, size_t limit) {
  std::vector<std::string> out;
  if (tree.empty() || keys.empty()) return out;
  struct Frame {
    const CatalogTree::Node* node;
    uint32_t next;
    size_t path_length;
  };
  std::string path = root_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<Frame> stack{{&tree.root(), 0, path.size()}};
  while (!stack.empty() && out.size() < limit) {
    Frame& f = stack.back();
    const auto children = tree.children(*f.node);
    if (f.next == children.size()) {
      stack.pop_back();
      continue;
    }
    const uint32_t i = f.next++;
    const CatalogTree::Node& c = children[i];
    if (c.kind != CatalogTree::Kind::Folder) continue;
    path.resize(f.path_length);
    if (path.empty() || path.back() != '/') path += '/';
    path.append(tree.name(c));
    if (std::binary_search(keys.begin(), keys.end(),
                           node_key(f.node->child_segment, f.node->first_child + i)))
      out.push_back(path);
    stack.push_back({&c, 0, path.size()});
  }
  return out;
}

}  // namespace

// Walks a folder tree on several threads. Each thread reads whole folders:
// lists the entries (d_type decides for folders and links, fstatat relative
// to the open folder only for files and unknown types), orders them and
// appends them as one run to its own segment. A folder still to be read is a
// task on a shared stack (last in, first out, so the walk stays close to
// depth first and few folders are open at once). A task keeps an open
// ancestor: its parent while the folders held open stay within the budget,
// else the nearest ancestor that was kept, with the names leading from it
// to the parent; a folder is closed when the last task that needs it is
// done. Links from folders to their children are applied after the walk.
class TreeWalker {
 public:
  TreeWalker(CatalogTree& tree, bool include_hidden, const std::string& root_path, int base_depth,
             unsigned threads, int open_budget, WalkProgress* progress)
      : tree_(tree),
        include_hidden_(include_hidden),
        root_path_(root_path),
        base_depth_(base_depth),
        open_budget_(open_budget),
        progress_(progress),
        locals_(threads) {
    tree_.segments_.resize(threads);
    for (unsigned i = 0; i < threads; ++i) locals_[i].segment = static_cast<uint16_t>(i);
  }

  // Reads the root (on this thread); false when it cannot be listed.
  bool read_root(OwnedFd dir, bool at_root) {
    const SharedDir shared = std::make_shared<const HeldDir>(std::move(dir), open_count_);
    return read_folder(locals_[0], shared, {0, 0}, at_root, base_depth_, nullptr);
  }

  // Reads every folder below the root; this thread is worker 0.
  void run() {
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < locals_.size(); ++i) helpers.emplace_back([this, i] { work(locals_[i]); });
    work(locals_[0]);
    for (auto& t : helpers) t.join();
    for (auto& l : locals_)
      for (const auto& p : l.links) {
        auto& n = tree_.node(p.segment, p.index);
        n.child_segment = p.child_segment;
        n.first_child = p.first;
        n.child_count = p.count;
      }
    if (failure_) std::rethrow_exception(failure_);
  }

  int64_t files() const {
    int64_t n = 0;
    for (auto& l : locals_) n += l.files;
    return n;
  }
  int64_t folders() const {
    int64_t n = 1;
    for (auto& l : locals_) n += l.folders;
    return n;
  }
  int64_t skipped() const { return skipped_; }
  int listing_error() const { return listing_error_; }

  // The folders below the root that could not be read: their number and
  // the paths of the first `limit` in catalog order (after run()).
  int64_t unreadable_count() const {
    size_t n = 0;
    for (auto& l : locals_) n += l.unreadable.size();
    return static_cast<int64_t>(n);
  }
  std::vector<std::string> unreadable_paths(size_t limit) const {
    std::vector<uint64_t> keys;
    for (auto& l : locals_) keys.insert(keys.end(), l.unreadable.begin(), l.unreadable.end());
    std::sort(keys.begin(), keys.end());
    return node_paths(tree_, root_path_, keys, limit);
  }
  // The path of the folder where the walk hit the agent's own limit.
  std::string path_of(const OwnLimitHit& hit) const {
    if (hit.segment == 0 && hit.index == 0) return root_path_;
    std::vector<std::string> found = node_paths(tree_, root_path_, {node_key(hit.segment, hit.index)}, 1);
    return found.empty() ? root_path_ : found[0];
  }

 private:
  struct NodeRef {
    uint16_t segment;
    uint32_t index;
  };
  struct Task {
    NodeRef node;
    std::string disk_name;  // the name to open, as it is on disk
    SharedDir base;         // the parent, or an open ancestor of it
    // From `base` to the parent: on-disk names joined by "/" (null when
    // `base` is the parent). Shared by the tasks of one folder.
    std::shared_ptr<const std::string> via;
    int depth;
  };
  struct Link {
    uint16_t segment;
    uint32_t index;
    uint16_t child_segment;
    uint32_t first;
    uint32_t count;
  };
  // Per-thread state; the buffers are reused from folder to folder.
  struct Local {
    uint16_t segment = 0;
    std::vector<Pending> entries;
    std::vector<char> listing;  // what DirectoryEntries reads into
    std::string scratch;
    std::vector<std::string> raw;
    std::vector<Link> links;
    std::vector<Task> found;
    std::vector<uint64_t> unreadable;  // node keys of folders that could not be read
    int64_t files = 0;
    int64_t folders = 0;
  };

  void work(Local& local) {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty() || busy_ == 0 || failure_; });
        if (failure_ || tasks_.empty()) {
          cv_.notify_all();
          return;
        }
        task = std::move(tasks_.back());
        tasks_.pop_back();
        ++busy_;
      }
      std::exception_ptr failed;
      try {
        process(local, task);
      } catch (...) {
        failed = std::current_exception();
      }
      task = Task{};  // lets go of the folders it kept open
      {
        std::lock_guard<std::mutex> lock(mu_);
        --busy_;
        if (failed && !failure_) failure_ = failed;
      }
      cv_.notify_all();
    }
  }

  // Opens the task's folder: from its base through `via`, one name at a
  // time, never following a link. Empty when it cannot be opened, with
  // the errno in `error`.
  static OwnedFd open_task_folder(const Task& task, int& error) {
    int at = task.base->get();
    OwnedFd hop;
    if (task.via) {
      std::string_view rest = *task.via;
      std::string name;
      while (!rest.empty()) {
        const size_t slash = rest.find('/');
        name.assign(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        OwnedFd next(open_folder_at(at, name.c_str()));
        if (!next) {
          error = errno;
          return next;
        }
        hop = std::move(next);
        at = hop.get();
      }
    }
    OwnedFd dir(open_folder_at(at, task.disk_name.c_str()));
    if (!dir) error = errno;
    return dir;
  }

  void process(Local& local, Task& task) {
    if (progress_ && progress_->stop_requested()) throw WalkStopped();
    if (task.depth - base_depth_ > kMaxTreeDepth) return;  // recorded as an empty folder
    int error = 0;
    OwnedFd dir = open_task_folder(task, error);
    if (!dir) {
      // Unreadable, vanished or replaced: stays empty, and is counted.
      if (is_own_limit_errno(error)) throw OwnLimitHit{task.node.segment, task.node.index, error};
      local.unreadable.push_back(node_key(task.node.segment, task.node.index));
      return;
    }
    const SharedDir shared = std::make_shared<const HeldDir>(std::move(dir), open_count_);
    // Within the budget this folder stays open for its subfolders and the
    // ancestor is let go at once; past it, the subfolders reach this folder
    // again from the ancestor, which stays open for them.
    const bool keep_open = open_count_.load(std::memory_order_relaxed) <= open_budget_;
    if (keep_open) task.base.reset();
    if (!read_folder(local, shared, task.node, false, task.depth, keep_open ? nullptr : &task))
      local.unreadable.push_back(node_key(task.node.segment, task.node.index));
  }

  // Lists the open folder `fd` into L.entries; the listing's errno (0 when
  // it was read whole). A failure of the agent's own is retried from the
  // start of the folder, and thrown as OwnLimitHit when it persists.
  int list_entries(Local& L, int fd, NodeRef node) {
    for (int attempt = 1;; ++attempt) {
      L.entries.clear();
      L.scratch.clear();
      L.raw.clear();
      int error = 0;
      {
        DirectoryEntries listing(fd, L.listing);
        std::string_view name;
        unsigned char type;
        while (listing.next(name, type)) {
          if (!should_include(name, include_hidden_)) continue;
          Pending p{0, 0, 0, 0, 0, -1, 0, false};
          if (type == DT_DIR) {
            p.folder = true;
          } else if (type == DT_REG || type == DT_UNKNOWN) {
            struct stat st;
            if (repeat_own_limits([&] { return ::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
              p.error = errno ? errno : EIO;
              if (is_own_limit_errno(p.error)) throw OwnLimitHit{node.segment, node.index, p.error};
            } else if (S_ISREG(st.st_mode)) {
              p.size = st.st_size;
            } else if (S_ISDIR(st.st_mode)) {
              p.folder = true;
            } else {
              continue;  // links, sockets, pipes, devices: no trace
            }
          } else {
            continue;
          }
          add_text(L, p, name);
          L.entries.push_back(p);
        }
        error = listing.error();
      }
      if (!is_own_limit_errno(error)) return error;
      if (attempt == kOwnLimitAttempts || ::lseek(fd, 0, SEEK_SET) != 0)
        throw OwnLimitHit{node.segment, node.index, error};
      wait_before_attempt(attempt);
    }
  }

  // Reads the open folder `dir` into the children of `node`. Returns false
  // (appending nothing) when the listing failed. The subfolders' tasks keep
  // `dir` open, or, with `detached` (the task that opened it), that task's
  // base and the way from it.
  bool read_folder(Local& L, const SharedDir& dir, NodeRef node, bool at_root, int depth,
                   const Task* detached) {
    const int fd = dir->get();
    if (const int error = list_entries(L, fd, node); error != 0) {
      if (at_root) listing_error_ = error;
      return false;
    }
    std::stable_sort(L.entries.begin(), L.entries.end(), [&L](const Pending& a, const Pending& b) {
      if (a.folder != b.folder) return a.folder;
      return std::string_view(L.scratch.data() + a.key_offset, a.key_length) <
             std::string_view(L.scratch.data() + b.key_offset, b.key_length);
    });
    uint32_t kept = 0;
    for (const auto& p : L.entries) kept += p.error == 0;
    if (kept == 0) {
      if (at_root)
        for (const auto& p : L.entries) note_skipped_root_entry(L, p);
      report(0, 0, 0);
      return true;
    }
    const uint32_t first = tree_.append_nodes(L.segment, kept);
    L.links.push_back({node.segment, node.index, L.segment, first, kept});
    L.found.clear();
    SharedDir base = dir;
    std::shared_ptr<const std::string> via;
    if (detached) {
      base = detached->base;
      std::string way = detached->via ? *detached->via + "/" : std::string();
      way += detached->disk_name;
      via = std::make_shared<const std::string>(std::move(way));
    }
    int64_t files = 0, bytes = 0;
    uint32_t at = first;
    for (const auto& p : L.entries) {
      const std::string_view name(L.scratch.data() + p.name_offset, p.name_length);
      if (p.error != 0) {
        if (at_root) note_skipped_root_entry(L, p);
        continue;
      }
      if (p.folder) {
        tree_.fill(L.segment, at, CatalogTree::Kind::Folder, name, 0);
        ++L.folders;
        L.found.push_back({{L.segment, at}, p.raw >= 0 ? L.raw[p.raw] : std::string(name), base, via,
                           depth + 1});
      } else {
        tree_.fill(L.segment, at, CatalogTree::Kind::File, name, p.size);
        ++files;
        bytes += p.size;
      }
      ++at;
    }
    L.files += files;
    report(static_cast<int64_t>(L.found.size()), files, bytes);
    if (!L.found.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Reversed, so the first subfolder is taken first.
        for (auto it = L.found.rbegin(); it != L.found.rend(); ++it) tasks_.push_back(std::move(*it));
      }
      L.found.clear();
      cv_.notify_all();
    }
    return true;
  }

  // One folder read: its counts go to the progress (no-op without one).
  void report(int64_t folders, int64_t files, int64_t bytes) {
    if (!progress_) return;
    progress_->add_folder(folders, files, bytes);
    if (progress_->after_folder) progress_->after_folder();
  }

  void add_text(Local& L, Pending& p, std::string_view name) {
    p.name_offset = static_cast<uint32_t>(L.scratch.size());
    bool ascii = true, has_upper = false;
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      else if (c >= 'A' && c <= 'Z') has_upper = true;
    }
    if (ascii || is_valid_utf8(name)) {
      L.scratch.append(name);
    } else {
      // Not UTF-8 (possible on Linux): the catalog shows U+FFFD, while the
      // on-disk name is kept for opening the folder.
      append_sanitized_utf8(L.scratch, name);
      p.raw = static_cast<int32_t>(L.raw.size());
      L.raw.emplace_back(name);
    }
    p.name_length = static_cast<uint32_t>(L.scratch.size() - p.name_offset);
    if (ascii && !has_upper) {
      p.key_offset = p.name_offset;
      p.key_length = p.name_length;
      return;
    }
    if (ascii) {
      p.key_offset = static_cast<uint32_t>(L.scratch.size());
      p.key_length = p.name_length;
      for (uint32_t i = 0; i < p.name_length; ++i) {
        char c = L.scratch[p.name_offset + i];
        L.scratch += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      return;
    }
    std::string lowered = unicode_lower({L.scratch.data() + p.name_offset, p.name_length});
    p.key_offset = static_cast<uint32_t>(L.scratch.size());
    p.key_length = static_cast<uint32_t>(lowered.size());
    L.scratch.append(lowered);
  }

  void note_skipped_root_entry(const Local& L, const Pending& p) {
    ++skipped_;
    if (skipped_ > 3) return;
    std::string path = root_path_;
    if (path.empty() || path.back() != '/') path += '/';
    path.append(L.scratch, p.name_offset, p.name_length);
    log_error_details(strfmt("Catalog scan skipped root entry due to error: %s", path.c_str()),
                      std::system_error(p.error, std::generic_category(), path).what());
  }

  CatalogTree& tree_;
  const bool include_hidden_;
  const std::string& root_path_;
  const int base_depth_;
  const int open_budget_;         // folders kept open for tasks, at most about this many
  WalkProgress* const progress_;  // may be null
  std::atomic<int> open_count_{0};  // folders held open by the walk (outlives the tasks)
  std::vector<Local> locals_;
  int64_t skipped_ = 0;       // root only: read before the workers start
  int listing_error_ = 0;     // root only

  std::mutex mu_;
  std::condition_variable cv_;   // tasks_, busy_ or failure_ changed
  std::vector<Task> tasks_;      // guarded by mu_: folders still to read
  int busy_ = 0;                 // guarded by mu_: threads reading a folder
  std::exception_ptr failure_;   // guarded by mu_
};

unsigned walk_threads_for(unsigned setting, bool rotational, unsigned cpus) {
  if (setting != 0) return std::min(setting, 256u);
  if (rotational) return 1;
  return std::clamp(std::min(cpus, kMaxWalkThreads) * kWalkThreadsPerCpu, 1u, kMaxWalkThreads);
}

BuildResult build_tree(const std::string& folder, bool include_hidden, int depth,
                       WalkProgress* progress, unsigned threads) {
  if (progress && progress->stop_requested()) throw WalkStopped();
  auto tree = std::make_shared<CatalogTree>();
  tree->add_root(root_name(folder));
  BuildResult result;
  const bool at_root = depth == 0;
  OwnedFd dir(repeat_own_limits([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) {
    const int error = errno;
    if (is_own_limit_errno(error)) throw ServiceUnavailableError(own_limit_text(folder, folder, error));
    if (at_root)
      log_error_details(strfmt("Catalog scan failed listing root folder: %s", folder.c_str()),
                        std::system_error(error, std::generic_category(), folder).what());
    result.tree = std::move(tree);
    return result;
  }
  // A quarter of the open-file limit for folders kept open, and fewer
  // threads (each opens up to three at a time) when the limit is very low.
  const uint64_t limit = open_file_soft_limit();
  const int budget = static_cast<int>(std::clamp<uint64_t>(limit / 4, 2, 256));
  const unsigned fitting = static_cast<unsigned>(std::clamp<uint64_t>((limit - std::min<uint64_t>(limit, 3 + budget)) / 4, 1, 256));
  if (threads == 0) threads = walk_threads_for(0, false, usable_cpu_count());
  threads = std::clamp(threads, 1u, fitting);
  TreeWalker walker(*tree, include_hidden, folder, depth, threads, budget, progress);
  try {
    if (!walker.read_root(std::move(dir), at_root)) {
      if (at_root)
        log_error_details(
            strfmt("Catalog scan failed listing root folder: %s", folder.c_str()),
            std::system_error(walker.listing_error(), std::generic_category(), folder).what());
      result.tree = std::move(tree);
      return result;
    }
    walker.run();
  } catch (const OwnLimitHit& hit) {
    throw ServiceUnavailableError(own_limit_text(folder, walker.path_of(hit), hit.error));
  }
  if (at_root && walker.skipped() > 3)
    log_warning(strfmt("Catalog scan skipped %lld additional root entries while scanning %s.",
                       static_cast<long long>(walker.skipped() - 3), folder.c_str()));
  tree->finish();
  result.file_count = walker.files();
  result.folder_count = walker.folders();
  result.unreadable_folder_count = walker.unreadable_count();
  result.unreadable_folders = walker.unreadable_paths(kUnreadableFolderSample);
  result.tree = std::move(tree);
  return result;
}

VisibleEntries visible_root_entries(const std::string& folder, bool include_hidden,
                                    size_t sample_limit) {
  auto fail = [&folder](int error) {
    if (is_own_limit_errno(error)) throw ServiceUnavailableError(own_limit_text(folder, folder, error));
    throw std::system_error(error, std::generic_category(), "cannot list " + folder);
  };
  DIR* dir = nullptr;
  repeat_own_limits([&] {
    dir = ::opendir(folder.c_str());
    return dir ? 0 : -1;
  });
  if (!dir) fail(errno);
  VisibleEntries out;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      int error = errno;
      ::closedir(dir);
      if (error) fail(error);
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (!should_include(name, include_hidden)) continue;
    ++out.count;
    if (out.sample.size() < sample_limit) out.sample.push_back(sanitize_utf8(name));
  }
  return out;
}

// ---- JSON form -----------------------------------------------------------

namespace {

Json node_to_json(const CatalogTree& tree, const CatalogTree::Node& n) {
  Json j = Json::object();
  const bool folder = n.kind == CatalogTree::Kind::Folder;
  j["type"] = folder ? "folder" : "file";
  j["name"] = std::string(tree.name(n));
  j["sizeBytes"] = n.size_bytes;
  if (folder) {
    Json children = Json::array();
    for (const auto& c : tree.children(n)) children.push_back(node_to_json(tree, c));
    j["children"] = std::move(children);
  }
  return j;
}

std::string json_text(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Json tree_to_json(const CatalogTree& tree) {
  if (tree.empty()) return Json::object();
  return node_to_json(tree, tree.root());
}

std::shared_ptr<const CatalogTree> tree_from_json(const Json& root) {
  auto tree = std::make_shared<CatalogTree>();
  tree->add_root(json_text(root, "name"));
  auto size_of = [](const Json& c) -> int64_t {
    if (c.is_object() && c.contains("sizeBytes") && c["sizeBytes"].is_number_integer())
      return c["sizeBytes"].get<int64_t>();
    return 0;
  };
  tree->set_size(0, size_of(root));
  // Breadth first: each folder's children are appended as one run.
  std::vector<std::pair<uint32_t, const Json*>> queue{{0, &root}};
  for (size_t q = 0; q < queue.size(); ++q) {
    auto [index, j] = queue[q];
    if (!j->is_object()) continue;
    auto it = j->find("children");
    if (it == j->end() || !it->is_array() || it->empty()) continue;
    uint32_t first = tree->append_children(index, static_cast<uint32_t>(it->size()));
    uint32_t k = 0;
    for (const auto& c : *it) {
      const bool folder = json_text(c, "type") != "file";
      const int64_t size = size_of(c);
      tree->set_node(first + k, folder ? CatalogTree::Kind::Folder : CatalogTree::Kind::File,
                     json_text(c, "name"), size);
      if (folder) queue.emplace_back(first + k, &c);
      ++k;
    }
  }
  // Sizes are kept as the document states them.
  return tree;
}

}  // namespace lumora
