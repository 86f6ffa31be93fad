#include "agent/catalog/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "agent/base/platform/directory_entries.h"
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

// An open folder, kept open while tasks for its subfolders still need it.
using SharedDir = std::shared_ptr<const OwnedFd>;

std::string root_name(const std::string& folder) {
  std::string_view last = last_path_component(folder);
  return sanitize_utf8(last.empty() ? std::string_view(folder) : last);
}

}  // namespace

// Walks a folder tree on several threads. Each thread reads whole folders:
// lists the entries (d_type decides for folders and links, fstatat relative
// to the open folder only for files and unknown types), orders them and
// appends them as one run to its own segment. A folder still to be read is a
// task on a shared stack (last in, first out, so the walk stays close to
// depth first and few folders are open at once); a task keeps its parent
// folder open for openat, and a folder is closed when its last child task
// is done. Links from folders to their children are applied after the walk.
class TreeWalker {
 public:
  TreeWalker(CatalogTree& tree, bool include_hidden, const std::string& root_path, int base_depth,
             unsigned threads, WalkProgress* progress)
      : tree_(tree),
        include_hidden_(include_hidden),
        root_path_(root_path),
        base_depth_(base_depth),
        progress_(progress),
        locals_(threads) {
    tree_.segments_.resize(threads);
    for (unsigned i = 0; i < threads; ++i) locals_[i].segment = static_cast<uint16_t>(i);
  }

  // Reads the root (on this thread); false when it cannot be listed.
  bool read_root(OwnedFd dir, bool at_root) {
    const SharedDir shared = std::make_shared<const OwnedFd>(std::move(dir));
    return read_folder(locals_[0], shared, {0, 0}, at_root, base_depth_);
  }

  // Reads every folder below the root; this thread is worker 0.
  void run() {
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < locals_.size(); ++i) helpers.emplace_back([this, i] { work(locals_[i]); });
    work(locals_[0]);
    for (auto& t : helpers) t.join();
    if (failure_) std::rethrow_exception(failure_);
    for (auto& l : locals_)
      for (const auto& p : l.links) {
        auto& n = tree_.node(p.segment, p.index);
        n.child_segment = p.child_segment;
        n.first_child = p.first;
        n.child_count = p.count;
      }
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

 private:
  struct NodeRef {
    uint16_t segment;
    uint32_t index;
  };
  struct Task {
    NodeRef node;
    std::string disk_name;  // the name to open, as it is on disk
    SharedDir parent;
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
      {
        std::lock_guard<std::mutex> lock(mu_);
        --busy_;
        if (failed && !failure_) failure_ = failed;
      }
      cv_.notify_all();
    }
  }

  void process(Local& local, Task& task) {
    if (progress_ && progress_->stop_requested()) throw WalkStopped();
    if (task.depth - base_depth_ > kMaxTreeDepth) return;  // recorded as an empty folder
    OwnedFd dir(::openat(task.parent->get(), task.disk_name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    task.parent.reset();
    if (!dir) return;  // unreadable, vanished or replaced: stays empty
    const SharedDir shared = std::make_shared<const OwnedFd>(std::move(dir));
    read_folder(local, shared, task.node, false, task.depth);
  }

  // Reads the open folder `dir` into the children of `node`. Returns false
  // (appending nothing) when the listing failed.
  bool read_folder(Local& L, const SharedDir& dir, NodeRef node, bool at_root, int depth) {
    L.entries.clear();
    L.scratch.clear();
    L.raw.clear();
    const int fd = dir->get();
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
        if (::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          p.error = errno ? errno : EIO;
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
    if (listing.error() != 0) {
      if (at_root) listing_error_ = listing.error();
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
        L.found.push_back({{L.segment, at}, p.raw >= 0 ? L.raw[p.raw] : std::string(name), dir,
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
  WalkProgress* const progress_;  // may be null
  std::vector<Local> locals_;
  int64_t skipped_ = 0;       // root only: read before the workers start
  int listing_error_ = 0;     // root only

  std::mutex mu_;
  std::condition_variable cv_;   // tasks_, busy_ or failure_ changed
  std::vector<Task> tasks_;      // guarded by mu_: folders still to read
  int busy_ = 0;                 // guarded by mu_: threads reading a folder
  std::exception_ptr failure_;   // guarded by mu_
};

BuildResult build_tree(const std::string& folder, bool include_hidden, int depth,
                       WalkProgress* progress) {
  if (progress && progress->stop_requested()) throw WalkStopped();
  auto tree = std::make_shared<CatalogTree>();
  tree->add_root(root_name(folder));
  BuildResult result;
  const bool at_root = depth == 0;
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int error = errno;
    if (at_root)
      log_error_details(strfmt("Catalog scan failed listing root folder: %s", folder.c_str()),
                        std::system_error(error, std::generic_category(), folder).what());
    result.tree = std::move(tree);
    return result;
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  TreeWalker walker(*tree, include_hidden, folder, depth, threads, progress);
  if (!walker.read_root(std::move(dir), at_root)) {
    if (at_root)
      log_error_details(
          strfmt("Catalog scan failed listing root folder: %s", folder.c_str()),
          std::system_error(walker.listing_error(), std::generic_category(), folder).what());
    result.tree = std::move(tree);
    return result;
  }
  walker.run();
  if (at_root && walker.skipped() > 3)
    log_warning(strfmt("Catalog scan skipped %lld additional root entries while scanning %s.",
                       static_cast<long long>(walker.skipped() - 3), folder.c_str()));
  tree->finish();
  result.file_count = walker.files();
  result.folder_count = walker.folders();
  result.tree = std::move(tree);
  return result;
}

VisibleEntries visible_root_entries(const std::string& folder, bool include_hidden,
                                    size_t sample_limit) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw std::system_error(errno, std::generic_category(), "cannot list " + folder);
  VisibleEntries out;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      int error = errno;
      ::closedir(dir);
      if (error) throw std::system_error(error, std::generic_category(), "cannot list " + folder);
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
