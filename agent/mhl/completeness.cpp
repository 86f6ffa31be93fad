/*
 * Compares the files a history lists with those in a catalog tree, by path and size only. A
 * recursive walk turns the tree into paths relative to a chosen folder, and the listing functions
 * filter what it visits. folder_files gathers the files, nested managed folders and ignore
 * patterns that own_files and check_completeness both need, and is_own_file applies the same
 * ownership rule for both. check_completeness then matches the two sides through hash tables of
 * normalized paths, whose keys are views into strings that must stay put until it returns.
 */
#include "agent/mhl/completeness.h"

#include <fnmatch.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace lumora::mhl {

namespace {

using Node = CatalogTree::Node;

// Descends one path component at a time from the root; "" gives the root itself. A component that
// is absent or names a file gives null.
const Node* find_folder(const CatalogTree& tree, std::string_view path) {
  if (tree.empty()) return nullptr;
  const Node* node = &tree.root();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    const Node* next = nullptr;
    for (const auto& child : tree.children(*node))
      if (child.kind == CatalogTree::Kind::Folder && tree.name(child) == part) {
        next = &child;
        break;
      }
    if (!next) return nullptr;
    node = next;
    start = end + 1;
  }
  return node;
}

// Depth first, children in tree order; `visit(node, path)`.
template <typename Visit>
void walk(const CatalogTree& tree, const Node& folder, std::string& path, Visit&& visit) {
  for (const auto& child : tree.children(folder)) {
    // One string serves the whole walk: it grows by a name, then is cut back to this length for
    // the next sibling. Visitors must therefore copy the path if they keep it.
    const size_t mark = path.size();
    if (!path.empty()) path += '/';
    path += tree.name(child);
    visit(child, path);
    if (child.kind == CatalogTree::Kind::Folder) walk(tree, child, path, visit);
    path.resize(mark);
  }
}

// Strictly below: a folder is not under itself. The slash test keeps "Day10/a.mov" out of "Day1",
// since the character after the first four is '0'.
bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.substr(0, folder.size()) == folder;
}

// `path` is taken to be a file's, so its last component is never a folder. "cache/" thus matches
// "A/cache/x.mov" but not a file "A/cache".
bool matches(const std::string& pattern, std::string_view path) {
  std::string p = pattern;
  const bool folders_only = !p.empty() && p.back() == '/';
  if (folders_only) p.pop_back();
  if (p.empty()) return false;
  // The closing slash is already gone, so "cache/" is still tried on each component. A leading
  // slash ties the pattern to the top: "/tmp" matches "tmp/x" but not "A/tmp/x".
  if (p.find('/') != std::string::npos) {
    // The whole path of the file, or of any folder above it.
    if (p.front() == '/') p.erase(0, 1);
    // For "A/B/c.mov" this tries "A", then "A/B", so a match on a folder covers everything below
    // it. FNM_PATHNAME keeps a wildcard from crossing a slash.
    for (size_t end = path.find('/'); end != std::string_view::npos; end = path.find('/', end + 1))
      if (::fnmatch(p.c_str(), std::string(path.substr(0, end)).c_str(), FNM_PATHNAME) == 0) return true;
    return !folders_only && ::fnmatch(p.c_str(), std::string(path).c_str(), FNM_PATHNAME) == 0;
  }
  // Each component; a folder-only pattern never matches the last one (a file).
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    if (!(folders_only && last)) {
      const std::string part(path.substr(start, end - start));
      if (::fnmatch(p.c_str(), part.c_str(), 0) == 0) return true;
    }
    if (last) break;
    start = end + 1;
  }
  return false;
}

// One excluded component is enough: a file inside a hidden folder is invisible whatever its own
// name.
bool visible(std::string_view path, bool include_hidden) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (!should_include(path.substr(start, end - start), include_hidden)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> find_managed_folders(const CatalogTree& tree) {
  std::vector<std::string> out;
  if (tree.empty()) return out;
  auto holds_history = [&](const Node& folder) {
    for (const auto& c : tree.children(folder))
      if (c.kind == CatalogTree::Kind::Folder && tree.name(c) == kHistoryFolderName) return true;
    return false;
  };
  // walk visits only what lies below the folder it is given, so the root is tested separately.
  if (holds_history(tree.root())) out.emplace_back();
  std::string path;
  walk(tree, tree.root(), path, [&](const Node& n, const std::string& p) {
    if (n.kind == CatalogTree::Kind::Folder && tree.name(n) != kHistoryFolderName && holds_history(n))
      out.push_back(p);
  });
  return out;
}

std::vector<TreeFile> files_under(const CatalogTree& tree, std::string_view folder_path) {
  std::vector<TreeFile> out;
  const Node* folder = find_folder(tree, folder_path);
  if (!folder) return out;
  std::string path;
  walk(tree, *folder, path, [&](const Node& n, const std::string& p) {
    if (n.kind == CatalogTree::Kind::File) out.push_back({p, n.size_bytes});
  });
  return out;
}

bool is_own_file(std::string_view path, const std::vector<std::string>& nested,
                 const std::vector<std::string>& ignore_patterns) {
  // A file that itself bears the history folder's name is not below it and passes this test.
  if (under(path, kHistoryFolderName)) return false;
  for (const auto& n : nested)
    if (under(path, n)) return false;
  for (const auto& pattern : ignore_patterns)
    if (matches(pattern, path)) return false;
  return true;
}

namespace {

// Every file below the history's folder (paths relative to it) and the
// nested managed folders: those referenced and those holding "ascmhl".
struct FolderFiles {
  std::vector<TreeFile> files;
  std::vector<std::string> nested;
  // Borrowed: folder_files points it at the newest generation's patterns, or at a static empty
  // list when there is none. Use it only while the history lives unchanged.
  const std::vector<std::string>* patterns = nullptr;
};

FolderFiles folder_files(const CatalogTree& tree, const History& history) {
  static const std::vector<std::string> kNoPatterns;
  FolderFiles out;
  // A set, because a nested folder may be both referenced by the history and found by the walk.
  std::set<std::string> nested(history.nested.begin(), history.nested.end());
  if (const Node* folder = find_folder(tree, history.path)) {
    std::string path;
    walk(tree, *folder, path, [&](const Node& n, const std::string& p) {
      if (n.kind == CatalogTree::Kind::File) {
        out.files.push_back({p, n.size_bytes});
      } else if (tree.name(n) == kHistoryFolderName) {
        const auto slash = p.rfind('/');
        // "B/ascmhl" makes "B" nested. Without a slash it is the history's own folder, which must
        // not count as nested.
        if (slash != std::string::npos) nested.insert(p.substr(0, slash));
      }
    });
  }
  out.nested.assign(nested.begin(), nested.end());
  out.patterns = history.newest() ? &history.newest()->ignore_patterns : &kNoPatterns;
  return out;
}

}  // namespace

std::vector<TreeFile> own_files(const CatalogTree& tree, const History& history) {
  FolderFiles all = folder_files(tree, history);
  std::erase_if(all.files, [&](const TreeFile& f) { return !is_own_file(f.path, all.nested, *all.patterns); });
  // A member of a local is not moved implicitly on return; without std::move the whole list would
  // be copied.
  return std::move(all.files);
}

namespace {

// Paths compare in Unicode normal form C: a name one system wrote
// decomposed and another composed is the same name. ASCII paths (most) are
// taken as they are; others are normalized into `storage`.
std::string_view comparable(std::string_view path, std::deque<std::string>& storage) {
  if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return path;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return path;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())));
  if (nfc->isNormalized(text, status) && U_SUCCESS(status)) return path;
  // The check above may have left an error here, and ICU calls do nothing when handed a failed
  // status.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normal = nfc->normalize(text, status);
  if (U_FAILURE(status)) return path;
  std::string out;
  normal.toUTF8String(out);
  // A deque leaves its elements in place when it grows at the end, so views returned earlier stay
  // valid; a vector could move short strings and leave them dangling.
  return storage.emplace_back(std::move(out));
}

}  // namespace

Completeness check_completeness(const CatalogTree& tree, const History& history, bool include_hidden) {
  Completeness out;
  const FolderFiles all = folder_files(tree, history);
  std::deque<std::string> storage;
  std::unordered_map<std::string_view, int64_t> present;
  present.reserve(all.files.size());
  // Where two files on the drive have the same normalized path, emplace keeps the first, and its
  // size is the one compared.
  for (const auto& f : all.files) present.emplace(comparable(f.path, storage), f.size);
  std::unordered_set<std::string_view> listed;
  listed.reserve(history.files.size());
  const auto& nested = all.nested;
  const auto& patterns = *all.patterns;

  for (const auto& [path, known] : history.files) {
    ++out.listed;
    const std::string_view key = comparable(path, storage);
    listed.insert(key);
    // The walk leaves such names out, so their absence from the tree proves nothing; without this
    // test they would be reported missing.
    if (!visible(path, include_hidden)) {
      ++out.unchecked;
      continue;
    }
    const auto found = present.find(key);
    // A negative recorded size skips the size comparison, so presence alone is enough. A file
    // listed with 100 bytes and found with 90 gives {path, 100, 90}.
    if (found == present.end()) out.missing.push_back(path);
    else if (known.size >= 0 && found->second != known.size)
      out.size_mismatch.push_back({path, known.size, found->second});
  }
  // Ownership and ignore patterns matter only for unlisted files; a listed file is checked above
  // even if a pattern matches it.
  for (const auto& f : all.files)
    if (!listed.count(comparable(f.path, storage)) && is_own_file(f.path, nested, patterns))
      out.unlisted.push_back(f.path);
  // Tree order need not be path order: "A-1.mov" sorts before "A/x.mov" because '-' precedes '/'.
  std::sort(out.unlisted.begin(), out.unlisted.end());
  return out;
}

}  // namespace lumora::mhl
