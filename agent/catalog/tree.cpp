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
#include <unordered_map>

#include "agent/catalog/text.h"
#include "agent/core/log.h"

namespace lumora {

bool should_include(std::string_view name, bool include_hidden) {
  for (auto ignored : kIgnoredNames)
    if (name == ignored) return false;
  return include_hidden || !name.starts_with('.');
}

// ---- CatalogTree ---------------------------------------------------------

uint32_t CatalogTree::add_root(std::string_view name) {
  nodes_.clear();
  names_.clear();
  nodes_.emplace_back();
  set_node(0, Kind::Folder, name, 0);
  return 0;
}

uint32_t CatalogTree::append_children(uint32_t parent, uint32_t count) {
  const size_t first = nodes_.size();
  if (first + count > UINT32_MAX) throw std::length_error("catalog tree too large");
  nodes_.resize(first + count);
  nodes_[parent].first_child = static_cast<uint32_t>(first);
  nodes_[parent].child_count = count;
  return static_cast<uint32_t>(first);
}

void CatalogTree::set_node(uint32_t index, Kind kind, std::string_view name, int64_t size_bytes) {
  if (name.size() > UINT32_MAX) throw std::length_error("name too long");
  Node& n = nodes_[index];
  n.kind = kind;
  n.size_bytes = size_bytes;
  n.name_offset = names_.size();
  n.name_length = static_cast<uint32_t>(name.size());
  names_.append(name);
}

void CatalogTree::finish() {
  // Children always sit after their parent, so one backward pass sees every
  // folder's children final before the folder itself.
  for (size_t i = nodes_.size(); i-- > 0;) {
    Node& n = nodes_[i];
    if (n.kind != Kind::Folder) continue;
    int64_t total = 0;
    for (uint32_t c = 0; c < n.child_count; ++c) total += nodes_[n.first_child + c].size_bytes;
    n.size_bytes = total;
  }
}

void CatalogTree::reserve(size_t nodes, size_t name_bytes) {
  nodes_.reserve(nodes);
  names_.reserve(name_bytes);
}

// ---- build_tree ----------------------------------------------------------

namespace {

// One listed entry of the folder being read. Text lives in Walker::scratch_.
struct Pending {
  uint32_t name_offset;
  uint32_t name_length;
  uint32_t key_offset;
  uint32_t key_length;
  int64_t size;
  int32_t raw;  // index into raw_ when the on-disk name was mended, else -1
  int error;    // errno of a failed metadata read; the entry is then skipped
  bool folder;
};

// A folder whose children are being descended into.
struct Frame {
  DIR* dir;       // owns the folder's descriptor
  uint32_t next;  // next child node to look at
  uint32_t end;
  int depth;
};

// Reads each entry's metadata at most once: d_type decides for folders and
// links, fstatat (relative to the open folder) only for files and unknown
// types. Children of a folder are ordered before they are appended, so every
// folder's children form one contiguous run of nodes.
class Walker {
 public:
  Walker(CatalogTree& tree, bool include_hidden, const std::string& root_path)
      : tree_(tree), include_hidden_(include_hidden), root_path_(root_path) {}

  ~Walker() {
    for (auto& f : stack_) ::closedir(f.dir);
  }

  // Reads the folder open as `dir` into the children of node `index`.
  // Returns false (appending nothing) when the listing failed.
  bool read_folder(DIR* dir, uint32_t index, bool at_root) {
    entries_.clear();
    scratch_.clear();
    raw_.clear();
    const int fd = ::dirfd(dir);
    for (;;) {
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        if (errno != 0) {
          listing_error_ = errno;
          return false;
        }
        break;
      }
      const char* raw = d->d_name;
      if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
      const std::string_view name(raw);
      if (!should_include(name, include_hidden_)) continue;
      Pending p{0, 0, 0, 0, 0, -1, 0, false};
      const unsigned char type = d->d_type;
      if (type == DT_DIR) {
        p.folder = true;
      } else if (type == DT_REG || type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
      add_text(p, name);
      entries_.push_back(p);
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [this](const Pending& a, const Pending& b) {
                       if (a.folder != b.folder) return a.folder;
                       return key(a) < key(b);
                     });
    uint32_t kept = 0;
    for (const auto& p : entries_) kept += p.error == 0;
    uint32_t at = kept ? tree_.append_children(index, kept) : 0;
    for (const auto& p : entries_) {
      const std::string_view name(scratch_.data() + p.name_offset, p.name_length);
      if (p.error != 0) {
        if (at_root) note_skipped_root_entry(p, name);
        continue;
      }
      if (p.folder) {
        tree_.set_node(at, CatalogTree::Kind::Folder, name, 0);
        ++folders_;
        if (p.raw >= 0) disk_names_.emplace(at, std::move(raw_[p.raw]));
      } else {
        tree_.set_node(at, CatalogTree::Kind::File, name, p.size);
        ++files_;
      }
      ++at;
    }
    return true;
  }

  // Descends depth first below the root (already read) until every folder
  // is read. Holds one descriptor per level.
  void descend(DIR* root_dir, int base_depth) {
    const auto& r = tree_.root();
    stack_.push_back({root_dir, r.first_child, r.first_child + r.child_count, base_depth});
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const auto& nodes = tree_.nodes();
      while (top.next < top.end && nodes[top.next].kind != CatalogTree::Kind::Folder) ++top.next;
      if (top.next == top.end) {
        ::closedir(top.dir);
        stack_.pop_back();
        continue;
      }
      const uint32_t child = top.next++;
      const int depth = top.depth + 1;
      if (depth - base_depth > kMaxTreeDepth) continue;
      auto mended = disk_names_.find(child);
      if (mended != disk_names_.end()) {
        name_buf_ = std::move(mended->second);
        disk_names_.erase(mended);
      } else {
        // Copied: reading the child grows the name arena.
        name_buf_.assign(tree_.name(nodes[child]));
      }
      const int parent_fd = ::dirfd(top.dir);
      const int fd = ::openat(parent_fd, name_buf_.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;  // unreadable, vanished or replaced: stays empty
      DIR* dir = ::fdopendir(fd);
      if (!dir) {
        ::close(fd);
        continue;
      }
      if (!read_folder(dir, child, false)) {
        ::closedir(dir);
        continue;
      }
      const auto& n = tree_.nodes()[child];
      stack_.push_back({dir, n.first_child, n.first_child + n.child_count, depth});
    }
  }

  int64_t files() const { return files_; }
  int64_t folders() const { return folders_; }
  int64_t skipped() const { return skipped_; }
  int listing_error() const { return listing_error_; }

 private:
  std::string_view key(const Pending& p) const {
    return {scratch_.data() + p.key_offset, p.key_length};
  }

  void add_text(Pending& p, std::string_view name) {
    p.name_offset = static_cast<uint32_t>(scratch_.size());
    bool ascii = true, has_upper = false;
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      else if (c >= 'A' && c <= 'Z') has_upper = true;
    }
    if (ascii || is_valid_utf8(name)) {
      scratch_.append(name);
    } else {
      // Not UTF-8 (possible on Linux): the catalog shows U+FFFD, while the
      // on-disk name is kept for opening the folder.
      append_sanitized_utf8(scratch_, name);
      p.raw = static_cast<int32_t>(raw_.size());
      raw_.emplace_back(name);
    }
    p.name_length = static_cast<uint32_t>(scratch_.size() - p.name_offset);
    if (ascii && !has_upper) {
      p.key_offset = p.name_offset;
      p.key_length = p.name_length;
      return;
    }
    std::string lowered = unicode_lower({scratch_.data() + p.name_offset, p.name_length});
    p.key_offset = static_cast<uint32_t>(scratch_.size());
    p.key_length = static_cast<uint32_t>(lowered.size());
    scratch_.append(lowered);
  }

  void note_skipped_root_entry(const Pending& p, std::string_view name) {
    ++skipped_;
    if (skipped_ > 3) return;
    std::string path = root_path_;
    if (path.empty() || path.back() != '/') path += '/';
    if (p.raw >= 0) path += sanitize_utf8(raw_[p.raw]);
    else path += name;
    log_error_details(strfmt("Catalog scan skipped root entry due to error: %s", path.c_str()),
                      std::system_error(p.error, std::generic_category(), path).what());
  }

  CatalogTree& tree_;
  const bool include_hidden_;
  const std::string& root_path_;
  std::vector<Frame> stack_;
  // Per folder being read (reused, so capacity is kept across folders).
  std::vector<Pending> entries_;
  std::string scratch_;
  std::vector<std::string> raw_;
  // On-disk names of folders whose catalog names were mended, by node.
  std::unordered_map<uint32_t, std::string> disk_names_;
  std::string name_buf_;
  int64_t files_ = 0;
  int64_t folders_ = 1;
  int64_t skipped_ = 0;
  int listing_error_ = 0;
};

std::string root_name(const std::string& folder) {
  std::string_view p = folder;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return sanitize_utf8(last.empty() ? std::string_view(folder) : last);
}

}  // namespace

BuildResult build_tree(const std::string& folder, bool include_hidden, int depth) {
  auto tree = std::make_shared<CatalogTree>();
  tree->add_root(root_name(folder));
  BuildResult result;
  const bool at_root = depth == 0;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    if (at_root)
      log_error_details(strfmt("Catalog scan failed listing root folder: %s", folder.c_str()),
                        std::system_error(error, std::generic_category(), folder).what());
    tree->finish();
    result.tree = std::move(tree);
    return result;
  }
  Walker walker(*tree, include_hidden, folder);
  if (!walker.read_folder(dir, 0, at_root)) {
    ::closedir(dir);
    if (at_root)
      log_error_details(
          strfmt("Catalog scan failed listing root folder: %s", folder.c_str()),
          std::system_error(walker.listing_error(), std::generic_category(), folder).what());
    tree->finish();
    result.tree = std::move(tree);
    return result;
  }
  walker.descend(dir, depth);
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
