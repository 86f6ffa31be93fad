/*
 * Lists mounted volumes, decides whether a drive path is available and reads how full a volume is.
 * Paths are first normalised as text and then matched, component by component, against the volume
 * roots; only the availability test goes on to ask the file system whether the matched folder is a
 * mount point. Listings take names from a folder or from the mount table, sort them by lower-cased
 * name and turn them into JSON rows, with a set of paths already taken that drops duplicates
 * across roots. The configured roots are the one piece of changeable shared state and are read and
 * replaced under g_roots_lock. Disk usage starts from statvfs, and on macOS the figures of two
 * command-line tools are preferred to it.
 */
#include "agent/catalog/volumes.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <system_error>
#include <unordered_set>

#include "agent/base/text.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/platform/mounts.h"

namespace lumora {

namespace {


// Lexical normal form of an absolute path: "." and ".." removed.
std::string lexical_absolute(const std::string& path) {
  // Works on the text alone: "/a/./b/../c" becomes "/a/c". A relative path is put below the
  // current folder; if that cannot be read, it is treated as lying below "/".
  std::string base = path;
  if (base.empty() || base[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) base = std::string(cwd) + "/" + base;
  }
  // Holds views into `base`, so `base` must not change from here on.
  std::vector<std::string_view> out;
  for (auto piece : path_pieces(base)) {
    if (piece == ".") continue;
    if (piece == "..") {
      // A ".." at the top has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(piece);
  }
  std::string result;
  for (auto piece : out) {
    result += '/';
    result += piece;
  }
  return result.empty() ? "/" : result;
}

// `path` is absolute and resolved. Its parent folder is named from the text,
// not looked up through "<path>/..": that lookup needs search permission on
// the volume root, and a volume the user may not open is still mounted.
bool is_mount_point(const std::string& path) {
  struct stat self, parent;
  if (::lstat(path.c_str(), &self) != 0) return false;
  // lstat does not follow links, so a link under a volume root is seen as a link and does not
  // count as a mount point, wherever it leads.
  if (S_ISLNK(self.st_mode)) return false;
  // "/Volumes/X" is cut to "/Volumes"; for "/X" the slash is at position 0 and the parent is "/".
  const size_t cut = path.find_last_of('/');
  const std::string parent_path = cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
  if (::lstat(parent_path.c_str(), &parent) != 0) return false;
  // A mounted file system has another device number than the folder around it. The inode test
  // covers "/", which is its own parent: same device and same inode.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Guards g_configured_roots. An empty list there means that nothing is configured and the
// machine's default applies.
std::mutex g_roots_lock;
std::vector<std::string> g_configured_roots;

// /Volumes first, then the other roots; none repeated.
std::vector<std::string> mount_root_candidates() {
  // /Volumes is a candidate even when the configured roots leave it out, so paths below it still
  // get the mount check.
  std::vector<std::string> roots{kVolumesFolder};
  // volume_roots() returns a copy, so moving strings out of it leaves the configured list
  // untouched.
  for (std::string& r : volume_roots())
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(std::move(r));
  return roots;
}

// "<root>/<first component below it>" for the first root `path` (normalised;
// its components compared as written) lies below, or "".
std::string mount_root_below(const std::string& path) {
  const auto pieces = path_pieces(path);
  for (const std::string& root : mount_root_candidates()) {
    const auto root_pieces = path_pieces(root);
    // A path that is the root itself or shorter is not below it. This check also keeps std::equal
    // and the index below within `pieces`.
    if (pieces.size() <= root_pieces.size()) continue;
    // Whole components are compared, so "/VolumesX/a" does not match "/Volumes". With root
    // "/media/u", the path "/media/u/Disk/clips" yields component 2, "Disk", and so
    // "/media/u/Disk". The first matching root wins, which makes the order of the roots matter
    // when one lies inside another.
    if (std::equal(root_pieces.begin(), root_pieces.end(), pieces.begin()))
      return (root == "/" ? "" : root) + "/" + std::string(pieces[root_pieces.size()]);
  }
  return {};
}

// Compares text exactly, so `path` must already be normalised.
bool is_volume_root(const std::string& path) {
  const auto roots = mount_root_candidates();
  return std::find(roots.begin(), roots.end(), path) != roots.end();
}

// A name mended to valid UTF-8, with its lower-cased form kept beside it so that sorting need not
// work it out at each comparison.
struct Entry {
  std::string name;
  std::string key;
};

// Rows for entry names below `root`, visible ones only, duplicates by
// lower-cased path dropped, in the order given.
void append_rows(const std::string& root_in, const std::vector<Entry>& entries, std::vector<Json>& rows,
                 std::unordered_set<std::string>& taken) {
  const std::string root = normalize_volume_path(root_in);
  for (const auto& e : entries) {
    std::string trimmed = trim(e.name);
    if (trimmed.starts_with('.')) continue;
    std::string path = normalize_volume_path(root + "/" + e.name);
    // A name made of blanks disappears in the trimming: "/Volumes/" plus blanks comes back as
    // "/Volumes", which would list the root as a volume.
    if (path.empty() || path == root) continue;
    // `taken` belongs to the caller and may span several roots; the first entry with a given
    // lower-cased path stays and later ones are dropped.
    if (!taken.insert(unicode_lower(path)).second) continue;
    Json row = Json::object();
    row["name"] = normalize_volume_name(trimmed, path);
    row["path"] = path;
    rows.push_back(std::move(row));
  }
}

Entry entry_named(std::string_view raw) {
  // Rows end up as JSON, and a strict dump throws on invalid UTF-8. The key is made before the
  // name is moved from.
  std::string name = sanitize_utf8(raw);
  std::string key = unicode_lower(name);
  return {std::move(name), std::move(key)};
}

// The sort is stable, so "Disk" and "DISK", which share a key, keep the order they came in, and
// that decides which one append_rows keeps.
void sort_by_key(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

std::optional<int64_t> parse_count(const std::string& digits) {
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
  // ERANGE catches what exceeds 64 bits; the comparison catches values that fit unsigned but not
  // int64_t. Callers pass text matched by \d+, so sign and empty input do not arise.
  if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

std::string volume_value_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // The replace handler writes a substitute for invalid UTF-8, where the default one would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string normalize_volume_path(std::string_view value) {
  std::string text = trim(value);
  if (text.empty()) return text;
  // Just the exact text "/" keeps its slash; "//" ends up empty, so callers must be ready for an
  // empty result.
  if (text != "/") {
    while (!text.empty() && text.back() == '/') text.pop_back();
  }
  return utf8_prefix(text, kMaxVolumePathLength);
}

std::string volume_path_basename(std::string_view value) {
  return std::string(last_path_component(normalize_volume_path(value)));
}

std::string normalize_volume_name(std::string_view value, std::string_view fallback_path) {
  std::string name = collapse_white_space(value);
  if (!name.empty()) return utf8_prefix(name, kMaxVolumeNameLength);
  // For a blank name and the path "/Volumes/Card/" this gives "Card".
  std::string base = volume_path_basename(fallback_path);
  if (base.empty()) base = "Mounted volume";
  return utf8_prefix(base, kMaxVolumeNameLength);
}

std::vector<std::string> default_volume_roots(bool volumes_folder_lists_volumes, bool volumes_folder_exists,
                                              const std::string& user) {
  if (volumes_folder_lists_volumes) return {kVolumesFolder};
  std::vector<std::string> roots;
  if (volumes_folder_exists) roots.push_back(kVolumesFolder);
  // The user name becomes one path component. An empty one would make "/media/" a root, and one
  // with a slash would point at a deeper folder.
  if (!user.empty() && user.find('/') == std::string::npos) {
    roots.push_back("/media/" + user);
    roots.push_back("/run/media/" + user);
  }
  // Keeps the result from being empty when there is neither a /Volumes folder nor a usable user
  // name.
  if (roots.empty()) roots.push_back(kVolumesFolder);
  return roots;
}

void set_volume_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> kept;
  for (const std::string& r : roots) {
    std::string path = normalize_volume_path(r);
    // Testing after normalisation drops relative entries, blank ones and "//" together. The first
    // of equal entries keeps its place, since order decides which root matches first.
    if (path.starts_with('/') && std::find(kept.begin(), kept.end(), path) == kept.end())
      kept.push_back(std::move(path));
  }
  // The list is built before the lock is taken, so readers wait only for a move.
  std::lock_guard<std::mutex> hold(g_roots_lock);
  g_configured_roots = std::move(kept);
}

std::vector<std::string> volume_roots() {
  {
    std::lock_guard<std::mutex> hold(g_roots_lock);
    if (!g_configured_roots.empty()) return g_configured_roots;
  }
  // Worked out anew on each call and outside the lock, so a /Volumes folder that appears later is
  // noticed without a restart.
  return default_volume_roots(volumes_folder_lists_volumes(), is_directory(kVolumesFolder), user_name());
}

std::string volume_mount_root(std::string_view value) {
  return mount_root_below(normalize_volume_path(value));
}

// "/Volumes/X/clips/" gives "/Volumes/X", and so does any other path on that volume, so the
// results can be compared as keys. The root test comes first because "/Volumes" itself would
// otherwise be returned as a plain absolute path.
std::string normalize_mounted_volume_key(std::string_view value) {
  std::string path = normalize_volume_path(value);
  if (path.empty() || is_volume_root(path)) return {};
  std::string root = volume_mount_root(path);
  if (!root.empty()) return root;
  return path.starts_with('/') ? path : std::string();
}

bool volume_path_is_available(std::string_view value) {
  std::string text = trim(value);
  if (text.empty()) return false;
  std::string path = expand_home(text, home_dir());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::string resolved;
  // Links are resolved before the root is looked up, so a link elsewhere that leads into
  // /Volumes/X is judged by the state of X. With a null buffer realpath allocates the result,
  // which must be freed here.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  } else {
    resolved = lexical_absolute(path);
  }
  const std::string root = mount_root_below(resolved);
  // Outside the volume roots it is enough that the path exists. Below one, a plain folder left at
  // /Volumes/X has the same device number as /Volumes, so is_mount_point turns it down.
  return root.empty() || is_mount_point(root);
}

std::vector<Json> list_mounted_volumes(const std::string& volumes_root) {
  std::vector<Json> rows;
  struct stat st;
  // A missing folder is an ordinary case and gives an empty list without a log entry; a folder
  // that exists but cannot be opened is logged.
  if (::stat(volumes_root.c_str(), &st) != 0) return rows;
  DIR* dir = ::opendir(volumes_root.c_str());
  if (!dir) {
    log_error_details(strfmt("Failed listing %s.", volumes_root.c_str()),
                      std::system_error(errno, std::generic_category(), volumes_root).what());
    return rows;
  }
  std::vector<Entry> entries;
  while (dirent* d = ::readdir(dir)) {
    std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    entries.push_back(entry_named(n));
  }
  ::closedir(dir);
  // readdir gives entries in no particular order.
  sort_by_key(entries);
  std::unordered_set<std::string> taken;
  append_rows(volumes_root, entries, rows, taken);
  return rows;
}

std::vector<Json> list_volumes_under_roots(const std::vector<std::string>& roots,
                                           const std::vector<std::string>& mount_points,
                                           bool volumes_folder_lists_volumes) {
  std::vector<Json> rows;
  std::unordered_set<std::string> taken;
  for (const std::string& root_in : roots) {
    const std::string root = normalize_volume_path(root_in);
    if (!root.starts_with('/')) continue;
    if (root == kVolumesFolder && volumes_folder_lists_volumes) {
      for (Json& row : list_mounted_volumes(root)) {
        // list_mounted_volumes drops duplicates with a set of its own, so its paths are entered
        // here too, to be known to the other roots.
        if (taken.insert(unicode_lower(row.value("path", ""))).second) rows.push_back(std::move(row));
      }
      continue;
    }
    // The closing slash keeps root "/media/u" from matching "/media/u2/Disk".
    const std::string prefix = root == "/" ? "/" : root + "/";
    std::vector<Entry> entries;
    for (const std::string& point : mount_points) {
      if (point.size() <= prefix.size() || !point.starts_with(prefix)) continue;
      std::string_view name = std::string_view(point).substr(prefix.size());
      // A slash left in the name means the mount lies deeper, such as "Disk/sub", and is not a
      // direct child of the root.
      if (name.find('/') == std::string_view::npos) entries.push_back(entry_named(name));
    }
    sort_by_key(entries);
    append_rows(root, entries, rows, taken);
  }
  // Rows were sorted per root so far; this merges them by displayed name, and rows with equal
  // names stay in the order of their roots.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return unicode_lower(a.value("name", "")) < unicode_lower(b.value("name", ""));
  });
  return rows;
}

std::vector<Json> list_system_volumes() {
  return list_volumes_under_roots(volume_roots(), mount_points(), volumes_folder_lists_volumes());
}

DiskUsage statvfs_usage_bytes(const std::string& path) {
  struct statvfs s;
  if (::statvfs(path.c_str(), &s) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read usage of " + path);
  // f_blocks, f_bfree and f_bavail are counted in units of f_frsize, not f_bsize.
  const int64_t frag = static_cast<int64_t>(s.f_frsize);
  DiskUsage u;
  u.total = static_cast<int64_t>(s.f_blocks) * frag;
  u.free = static_cast<int64_t>(s.f_bavail) * frag;
  // Used space is based on f_bfree, free space on f_bavail, so the two need not add up to the
  // total. With 1000 blocks, 300 free and 250 available, 700 are used, 250 are free and 50 are
  // reserved.
  u.used = (static_cast<int64_t>(s.f_blocks) - static_cast<int64_t>(s.f_bfree)) * frag;
  return u;
}

DiskUsage disk_usage_from_tools(const std::string& path, const DiskUsage& fallback,
                                const CommandRunner& run) {
  auto info = run({"diskutil", "info", path});
  // No result, a timeout, a non-zero exit status and output that does not parse all lead on to df.
  if (info && !info->timed_out && info->exit_status == 0) {
    if (auto u = parse_diskutil_usage_bytes(info->out)) return *u;
  }
  auto df = run({"df", "-kP", path});
  if (!df || df->timed_out || df->exit_status != 0) return fallback;
  if (auto u = parse_df_disk_usage_bytes(df->out)) return *u;
  return fallback;
}

DiskUsage disk_usage_bytes(const std::string& path) {
  // Runs first on macOS too: a path that is gone throws here, before a tool is started.
  DiskUsage fallback = statvfs_usage_bytes(path);
#ifdef __APPLE__
  return disk_usage_from_tools(path, fallback, [](const std::vector<std::string>& argv) {
    try {
      return run_command(argv, std::chrono::seconds(30));
    } catch (const std::exception&) {
      // An exception becomes an empty result, which disk_usage_from_tools treats as a failed tool.
      return std::optional<CommandResult>();
    }
  });
#else
  return fallback;
#endif
}

std::optional<DiskUsage> parse_diskutil_usage_bytes(std::string_view text) {
  // "Volume Free Space: 1.0 KB (1000 Bytes)" gives the key "volume free space" and the value 1000;
  // lines without a byte figure at the end are passed over.
  static const std::regex line_re(R"(^\s*([^:]+):\s+.*\((\d+)\s+Bytes\)\s*$)");
  static const char* const total_keys[] = {"total size", "volume total space",
                                           "container total space", "capacity"};
  static const char* const free_keys[] = {"free space", "volume free space",
                                          "container free space", "available"};
  std::optional<int64_t> total, free;
  for (const auto& line : split_lines(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    std::string key = ascii_lower(collapse_white_space(m[1].str()));
    auto value = parse_count(m[2].str());
    if (!value) continue;
    auto is_one_of = [&](const char* const* keys) {
      // The bound is the length of both key lists; it must change if a key is added to them.
      for (int i = 0; i < 4; ++i)
        if (key == keys[i]) return true;
      return false;
    };
    if (!total && is_one_of(total_keys)) total = value;
    else if (!free && is_one_of(free_keys)) free = value;
  }
  if (!total || !free) return std::nullopt;
  // The clamp matters when the two figures disagree: a total of 1000 with 1200 free gives 0 used,
  // not -200.
  return DiskUsage{*total, std::max<int64_t>(0, *total - *free), *free};
}

std::optional<DiskUsage> parse_df_disk_usage_bytes(std::string_view text) {
  // "/dev/disk4s1 1000 400 600 40% /Volumes/X" gives 1000, 400 and 600 blocks, so 1024000, 409600
  // and 614400 bytes.
  static const std::regex row_re(R"(^\S+\s+(\d+)\s+(\d+)\s+(\d+)\s+)");
  std::vector<std::string> lines;
  for (auto& line : split_lines(text)) {
    std::string t = trim(line);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  // A lone line can be no more than the header.
  if (lines.size() < 2) return std::nullopt;
  std::smatch m;
  // The match refers into lines.back(), so `lines` must stay unchanged while `m` is in use.
  if (!std::regex_search(lines.back(), m, row_re, std::regex_constants::match_continuous))
    return std::nullopt;
  auto total = parse_count(m[1].str()), used = parse_count(m[2].str()),
       avail = parse_count(m[3].str());
  if (!total || !used || !avail) return std::nullopt;
  constexpr int64_t kBlock = 1024;
  // Checked before multiplying, because signed overflow is undefined and could not be detected
  // afterwards.
  if (*total > INT64_MAX / kBlock || *used > INT64_MAX / kBlock || *avail > INT64_MAX / kBlock)
    return std::nullopt;
  return DiskUsage{*total * kBlock, *used * kBlock, *avail * kBlock};
}

}  // namespace lumora
