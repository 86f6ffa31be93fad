/*
 * Builds the surroundings that integration tests run in: tmpfs volumes inside a private mount
 * namespace, small media files made by ffmpeg, and forked children with reduced rights or few
 * descriptors. A sandbox first mounts a tmpfs over its folder, then one more for each volume, and
 * keeps the mounted paths so that its destructor can undo them. The media helpers share one cache
 * folder, where an existing file is returned without running ffmpeg. The child runners fork, apply
 * their restriction, run the callback and send its text back through a pipe, so the restriction
 * never reaches the test process.
 */
#include "tests/support/volumes.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "agent/base/own_limits.h"
#include "agent/base/process.h"

namespace lumora::testing {

namespace {

// Takes the error code from errno at the throw, so call it directly after the system call that
// failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Processes in the same mount namespace see the same inode number here, so comparing two results
// tells whether they share one. 0 stands for "could not be read".
ino_t mount_ns_inode(const char* proc_path) {
  struct stat st;
  if (::stat(proc_path, &st) != 0) return 0;
  return st.st_ino;
}

void mount_tmpfs(const std::string& target, uint64_t size_bytes) {
  std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    fail("cannot mount tmpfs at " + target);
}

// Replaces every character that is not a letter or digit, so "Apple ProRes 422 HQ" becomes
// "Apple_ProRes_422_HQ" and a slash cannot add a folder level.
std::string safe_file_part(const std::string& text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Runs ffmpeg once per output file; concurrent test processes each write a
// temporary file and the first rename wins.
std::string generate_media(const std::string& file_name, std::vector<std::string> args) {
  const std::string dir = media_cache_dir();
  const std::string target = dir + "/" + file_name;
  // The name alone is the cache key: changed arguments under an old name still return the old
  // file.
  if (std::filesystem::exists(target)) return target;
  std::filesystem::create_directories(dir);
  const std::string ext = std::filesystem::path(file_name).extension().string();
  // The extension is repeated at the end, as in "dnxhr_lb.mxf.tmp-123.mxf", because ffmpeg picks
  // the container from the output name. Being in the target's folder keeps the rename within one
  // file system.
  const std::string tmp = target + ".tmp-" + std::to_string(::getpid()) + ext;
  std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(tmp);
  auto result = run_command(argv, std::chrono::seconds(120));
  if (!result || result->exit_status != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("ffmpeg failed for " + file_name + ": " +
                             (result ? result->err : std::string("ffmpeg not found")));
  }
  // The target name appears only once the file is complete, so the existence check above never
  // finds a half-written one.
  std::filesystem::rename(tmp, target);
  return target;
}

}  // namespace

std::string VolumeSandbox::unavailable_reason() {
  if (::geteuid() != 0) return "needs root";
  // A process still in init's mount namespace would mount over the host's own folders, so it is
  // turned away.
  ino_t self = mount_ns_inode("/proc/self/ns/mnt");
  ino_t init = mount_ns_inode("/proc/1/ns/mnt");
  if (self == 0 || self == init) return "needs a private mount namespace (ROOT_NS)";
  return {};
}

VolumeSandbox::VolumeSandbox(std::string folder) : folder_(std::move(folder)) {
  std::string why = unavailable_reason();
  if (!why.empty()) throw std::runtime_error("VolumeSandbox " + why);
  // The folder is created on the real file system when missing (it stays
  // empty there); the tmpfs over it lives only in this namespace.
  if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + folder_);
  // Keep our mounts from propagating anywhere, whatever the parent set up.
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  // 16 MiB for what is written directly in the folder, mount points included; each volume gets its
  // own size.
  mount_tmpfs(folder_, 16ull << 20);
}

VolumeSandbox::~VolumeSandbox() {
  // Reverse order unmounts a volume nested in another before the one that holds it. MNT_DETACH
  // lets this work even while files are open.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  ::umount2(folder_.c_str(), MNT_DETACH);
}

std::string VolumeSandbox::mount_volume(const std::string& name, uint64_t size_bytes) {
  const std::string path = folder_ + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::system_error(ec, "cannot create " + path);
  mount_tmpfs(path, size_bytes);
  // Recorded only after the mount succeeded, so the destructor has no unmounted path to deal with.
  mounted_.push_back(path);
  return path;
}

void VolumeSandbox::eject_volume(const std::string& name, bool leave_folder) {
  const std::string path = folder_ + "/" + name;
  if (::umount2(path.c_str(), MNT_DETACH) != 0) fail("cannot unmount " + path);
  std::erase(mounted_, path);
  // Only the last folder goes: for the name "a/b", "a" stays.
  if (!leave_folder) ::rmdir(path.c_str());
}

// Creates a single level, so folders above it in `name` must exist. One that is already there,
// such as one kept by eject_volume, is accepted.
std::string VolumeSandbox::add_ejected_folder(const std::string& name) {
  const std::string path = folder_ + "/" + name;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + path);
  return path;
}

void make_test_dirs(const std::string& path) { std::filesystem::create_directories(path); }

void write_test_file(const std::string& path, uint64_t size, bool sparse) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path);
  if (sparse) {
    // Growing the just emptied file sets its length without writing data; reads of the hole give
    // zeros.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      fail("cannot size " + path);
    }
  } else {
    std::string zeros(64 * 1024, '\0');
    uint64_t left = size;
    while (left) {
      // For example, 150000 bytes are written as 65536, 65536 and 18928. A short write counts as a
      // failure.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      if (::write(fd, zeros.data(), n) != static_cast<ssize_t>(n)) {
        ::close(fd);
        fail("cannot write " + path);
      }
      left -= n;
    }
  }
  ::close(fd);
}

void copy_test_file(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string media_cache_dir() {
  const char* bin = std::getenv("LUMORA_BINARY_DIR");
  // An empty variable is treated like an unset one.
  if (bin && *bin) return std::string(bin) + "/test-media";
  return "/tmp/lumora-test-media";
}

// Both tools must run and exit with 0; an exception from run_command also gives false.
bool have_ffmpeg() {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    try {
      auto r = run_command({tool, "-version"}, std::chrono::seconds(30));
      if (!r || r->exit_status != 0) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::string generate_test_media(const std::string& file_name, std::vector<std::string> args) {
  return generate_media(file_name, std::move(args));
}

// The encoder text is part of the file name, so a file cached for one tag is not returned for
// another.
std::string prores_mov(const std::string& encoder) {
  return generate_media("prores_" + safe_file_part(encoder) + ".mov",
                        {"-i", "testsrc=size=64x64:rate=1", "-frames:v", "1", "-c:v", "prores_ks",
                         "-profile:v", "3", "-metadata:s:v:0", "encoder=" + encoder});
}

std::string dnxhd_mxf() {
  return generate_media("dnxhr_lb.mxf",
                        {"-i", "testsrc=size=1280x720:rate=25", "-frames:v", "1", "-c:v", "dnxhd",
                         "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p"});
}

std::string plain_mov() {
  // The bitexact flags keep library version numbers out of the file.
  return generate_media("mpeg4_plain.mov", {"-i", "testsrc=size=64x64:rate=1", "-frames:v", "1",
                                            "-c:v", "mpeg4", "-fflags", "+bitexact",
                                            "-flags:v", "+bitexact"});
}

void fill_volume(const std::string& folder) {
  const std::string path = folder + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path);
  const std::string chunk(64 * 1024, 'x');
  // Large writes first, then single bytes for what is left.
  for (size_t size : {chunk.size(), size_t{1}}) {
    // A partial write counts as progress; each pass ends at the first write that fails.
    while (::write(fd, chunk.data(), size) > 0) {
    }
  }
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (error != ENOSPC) throw std::runtime_error("filling " + folder + " ended with " + std::strerror(error));
}

namespace {

// Runs `fn` in a forked child once `prepare` (in the child) returned "" and
// returns what `fn` returned; throws std::runtime_error with `what` and
// the child's text when the child fails.
std::string run_in_child(const char* what, const std::function<std::string()>& prepare,
                         const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  // The child leaves through _exit, so destructors of objects copied from the parent, such as a
  // VolumeSandbox, do not run a second time. Code 2 means `prepare` refused and 3 that `fn` threw;
  // the pipe then carries the reason.
  if (pid == 0) {
    ::close(fds[0]);
    int code = 0;
    std::string out = prepare();
    if (!out.empty()) {
      code = 2;
    } else {
      try {
        out = fn();
      } catch (const std::exception& e) {
        out = e.what();
        code = 3;
      }
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  // Reads to end of file before waiting: a child with more text than the pipe holds would
  // otherwise block in write while the parent blocks in waitpid. End of file comes only because
  // the parent has closed its own write end.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(std::string(what) + " child failed: " + out);
  return out;
}

}  // namespace

std::string run_unprivileged(const std::function<std::string()>& fn) {
  return run_in_child("unprivileged", [] {
    // Groups go first and the user last, since the right to change groups is lost with root.
    // Setting real, effective and saved ids together leaves no way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      return std::string("cannot drop privileges");
    return std::string();
  }, fn);
}

std::string run_with_open_file_limit(rlim_t limit, bool room, const std::function<std::string()>& fn,
                                     const std::function<void()>& warm_up) {
  return run_in_child("open-file limit", [limit, room, &warm_up] {
    // The sanitizers' first look at a polymorphic type needs descriptors
    // of its own: what `fn` meets, and the exceptions a limit brings, are
    // looked at first.
    if (warm_up) warm_up();
    // Throws and reads one exception of each kind, so that both types have been met before
    // descriptors become scarce.
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0) throw ServiceUnavailableError("warm-up");
        throw std::system_error(EMFILE, std::generic_category(), "warm-up");
      } catch (const std::exception& e) {
        if (!*e.what()) return std::string("no text");
      }
    }
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("getrlimit failed");
    // Only the soft limit changes; a value above the hard limit makes setrlimit fail, which is
    // reported as a child failure.
    rl.rlim_cur = limit;
    if (room) {
      // dup returns the lowest free number, and the limit is one above the highest number allowed.
      // With 3 free and `limit` 5 the soft limit becomes 8, so new descriptors can take numbers 3
      // to 7 where not already in use.
      const int lowest_free = ::dup(0);
      ::close(lowest_free);
      rl.rlim_cur = static_cast<rlim_t>(lowest_free) + limit;
    }
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0 ? std::string() : std::string("setrlimit failed");
  }, fn);
}

}  // namespace lumora::testing
