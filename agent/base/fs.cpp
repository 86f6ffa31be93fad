/*
 * Reads, replaces and cleans up files, and answers questions about paths, the user and the host. A
 * replacement passes through two owners: StagingFile holds the open temporary file until finish()
 * has synced and closed it, then StagedFile holds its name until commit() renames it. Whichever
 * owner is destroyed early removes the file, so an exception before the rename leaves the target
 * alone. Threads share the counter in the temporary names and the cached user entry.
 */
#include "agent/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/base/platform/program_path.h"

namespace lumora {

namespace {

// errno must still be that of the failed call, so callers that clean up first save and restore it.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Written by StagingFile and parsed by temporary_file_writer(): a change here or in the
// "<pid>-<n>" after it must be made in both.
constexpr std::string_view kTemporaryMark = ".tmp-";

}  // namespace

namespace {

// The temporary file of a StagedFile, open for writing; removed unless
// finish()ed.
class StagingFile {
 public:
  StagingFile(const std::string& target, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    // The process id tells processes apart and the counter tells threads and successive files
    // apart; O_EXCL turns a name that is already taken into an error.
    tmp_ = target + std::string(kTemporaryMark) + std::to_string(getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ < 0) throw_errno("cannot create " + tmp_);
    // The umask may have narrowed the mode; state the intended one exactly.
    if (::fchmod(fd_, mode) != 0) fail("cannot set mode of " + tmp_);
  }
  ~StagingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return tmp_; }

  // Cleans up by itself because the constructor calls it too, and an object whose constructor
  // throws gets no destructor call. close() and unlink() may change errno, hence the saved copy.
  [[noreturn]] void fail(const std::string& what) {
    int saved = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
    tmp_.clear();
    errno = saved;
    throw_errno(what);
  }
  // Flushes and closes the file; returns its path, now the caller's.
  std::string finish() {
    // The content must reach the disk before commit() renames the file, or a crash could leave the
    // target's name on incomplete data.
    if (::fsync(fd_) != 0) fail("cannot sync " + tmp_);
    // fd_ is given up before close(), so that neither fail() nor the destructor closes the same
    // number again after another thread may have been given it.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("cannot close " + tmp_);
    return std::exchange(tmp_, std::string());
  }

 private:
  std::string tmp_;
  int fd_ = -1;
};

}  // namespace

StagedFile::StagedFile(std::string path, std::string_view data, unsigned mode)
    : path_(std::move(path)) {
  StagingFile file(path_, mode);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file.fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      file.fail("cannot write " + file.path());
    }
    // write() may take fewer bytes than asked; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  staged_ = file.finish();
}

StagedFile::StagedFile(std::string path, const std::function<void(int fd)>& fill, unsigned mode)
    : path_(std::move(path)) {
  StagingFile file(path_, mode);
  // `fill` must leave the descriptor open, since finish() still syncs and closes it.
  fill(file.fd());
  staged_ = file.finish();
}

// staged_ is emptied explicitly: otherwise the moved-from object's destructor could remove the
// file that now belongs to this one.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), staged_(std::exchange(other.staged_, std::string())) {}

StagedFile::~StagedFile() {
  if (!staged_.empty()) ::unlink(staged_.c_str());
}

void StagedFile::commit() {
  // A failed rename clears staged_ as well, so another try needs a new StagedFile.
  if (staged_.empty()) throw std::logic_error("staged file already used: " + path_);
  if (::rename(staged_.c_str(), path_.c_str()) != 0) {
    int saved = errno;
    ::unlink(staged_.c_str());
    staged_.clear();
    errno = saved;
    throw_errno("cannot replace " + path_);
  }
  staged_.clear();
  // Make the rename itself durable.
  int dfd = ::open(parent_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  StagedFile(path, data, mode).commit();
}

// "drives.json.tmp-4321-7" gives 4321. The last mark in the name counts, something must stand
// before it, and both numbers must be there: ".tmp-1-2" and "a.tmp-12-" give nullopt.
std::optional<pid_t> temporary_file_writer(std::string_view name) {
  const size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTemporaryMark.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view s) {
    // 18 digits fit a long long, so std::stoll below cannot overflow and throw.
    return s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  const long long pid = std::stoll(std::string(rest.substr(0, dash)));
  // 0 must not get through: kill(0, 0) would ask about the caller's own process group instead of
  // one process.
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// kill() with signal 0 sends nothing and reports whether the process exists. ESRCH alone means it
// is gone; EPERM, for instance, means it runs under another user, so the file stays.
std::vector<std::string> remove_stale_temporary_files(const std::string& dir) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return removed;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    const std::optional<pid_t> writer = temporary_file_writer(name);
    if (!writer) continue;
    // A writer that still runs (this process, or another one on the same
    // folder) keeps its file.
    if (*writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat() does not follow links, so a symbolic link with such a name is left in place.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot open " + path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("cannot read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed here; without the self-assignment check this would
    // close the very one to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OwnedFd();
    throw_errno("cannot open " + path);
  }
  return OwnedFd(fd);
}

// stat() follows links, so a dangling symbolic link counts as missing.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::system_error(ec, "cannot create " + path);
}

std::string program_dir() {
  std::string exe = program_path();
  return exe.empty() ? "." : parent_of(exe);
}

namespace {

// The password-file entry of the running user, read with the reentrant call
// (scans and requests ask from several threads at once). Empty when unknown.
struct UserEntry {
  std::string name;
  std::string home;
};

UserEntry read_user_entry(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when it has no figure. From 16384 bytes, six doublings reach 1 MiB, the
  // last size tried.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return {};
  // pw_name and pw_dir point into `buffer`, so they are copied before it goes away.
  return {found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

// read_user_entry of the running user, read once per user id: the volume
// checks ask for every drive of a listing.
UserEntry current_user_entry() {
  static std::mutex mu;
  static std::optional<std::pair<uid_t, UserEntry>> kept;  // guarded by mu
  const uid_t uid = ::getuid();
  {
    std::lock_guard<std::mutex> hold(mu);
    if (kept && kept->first == uid) return kept->second;
  }
  // Looked up without the lock: two threads may both read the entry at first, and the later one
  // stores it again. An entry without a name is not kept, so the next call tries again.
  UserEntry entry = read_user_entry(uid);
  if (!entry.name.empty()) {
    std::lock_guard<std::mutex> hold(mu);
    kept.emplace(uid, entry);
  }
  return entry;
}

}  // namespace

// The environment comes first here, while user_name() asks the user database first.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (std::string home = current_user_entry().home; !home.empty()) return home;
  return "/";
}

std::string user_name() {
  if (std::string name = current_user_entry().name; !name.empty()) return name;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return "";
}

std::string expand_home(std::string_view path, std::string_view home) {
  // With home "/home/u", "~/x" keeps its "/x" and becomes "/home/u/x".
  if (path == "~" || path.starts_with("~/")) return std::string(home).append(path.substr(1));
  return std::string(path);
}

std::string_view last_path_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string host_name() {
  char buf[256] = {0};
  // The last byte is held back and stays 0, so the name ends in a NUL even when cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace lumora
