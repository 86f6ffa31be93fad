/*
 * Reads files one by one, computes the wanted hashes and judges each file against its recorded
 * values and size. plan_verify() turns a history into a list of files to check; run_hash_job()
 * walks such a list with one shared buffer, and hash_one() opens, reads and compares a single
 * file. A bad file becomes a result and the job goes on, a cancel ends it early with the results
 * so far, and a shortage of descriptors or memory is thrown.
 */
#include "agent/mhl/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lumora::mhl {

namespace {

bool is_resource_error(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS; }

int default_open(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging. O_NOFOLLOW makes a symbolic
  // link fail with ELOOP, which hash_one() words on its own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  return fd >= 0 ? fd : -errno;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Hashes one file into `r`; false when the job was cancelled meanwhile.
bool hash_one(const std::string& full, const HashJobFile& f, std::vector<char>& buffer, HashJobProgress* progress,
              const HashJobOptions& options, FileResult& r) {
  const int fd = options.open_file ? options.open_file(full) : default_open(full);
  if (fd < 0) {
    const int e = -fd;
    if (is_resource_error(e)) throw ResourceLimit("cannot open " + full + ": " + std::strerror(e));
    // ENOTDIR means a folder on the path is now something else, so the file is not there either.
    if (e == ENOENT || e == ENOTDIR) {
      r.outcome = FileOutcome::Missing;
    } else {
      r.outcome = FileOutcome::Failed;
      r.reason = e == ELOOP ? "unreadable: a symbolic link" : std::string("unreadable: ") + std::strerror(e);
    }
    return true;
  }
  FdCloser closer{fd};
  struct stat st;
  // Asked of the open descriptor, not the path, so the object checked is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.outcome = FileOutcome::Failed;
    r.reason = "unreadable: not a regular file";
    return true;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  MultiHasher hasher(f.formats);
  for (;;) {
    if (progress && progress->cancel.load(std::memory_order_relaxed)) return false;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (is_resource_error(e)) throw ResourceLimit("cannot read " + full + ": " + std::strerror(e));
      r.outcome = FileOutcome::Failed;
      r.reason = std::string("unreadable: ") + std::strerror(e);
      return true;
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(n));
    r.bytes += n;
    if (progress) {
      progress->bytes_done.fetch_add(n, std::memory_order_relaxed);
      if (progress->after_chunk) progress->after_chunk();
    }
  }
  r.computed = hasher.finish();
  bool compared = false;
  for (auto format : f.formats.list()) {
    const std::string& want = value_of(f.expected, format);
    if (want.empty()) continue;
    compared = true;
    if (want != value_of(r.computed, format)) {
      r.outcome = FileOutcome::Failed;
      r.reason = std::string(hash_format_name(format)) + " differs";
      return true;
    }
  }
  // Runs after the hashes, so a hash difference is the reason given when both are wrong. It also
  // fails a file with nothing to compare, which would otherwise come out Hashed.
  if (f.size >= 0 && !f.size_is_estimate && r.bytes != f.size) {
    r.outcome = FileOutcome::Failed;
    r.reason = "size is " + std::to_string(r.bytes) + ", not " + std::to_string(f.size);
    return true;
  }
  r.outcome = compared ? FileOutcome::Verified : FileOutcome::Hashed;
  return true;
}

}  // namespace

std::vector<HashJobFile> plan_verify(const History& history) {
  std::vector<HashJobFile> out;
  out.reserve(history.files.size());
  for (const auto& [path, known] : history.files) {
    HashJobFile f;
    f.path = path;
    f.size = known.size;
    f.expected = known.hashes.expand();
    out.push_back(std::move(f));
  }
  return out;
}

HashJobResult run_hash_job(const std::string& root, const std::vector<HashJobFile>& files,
                           HashJobProgress* progress, const HashJobOptions& options) {
  HashJobResult out;
  if (progress) {
    int64_t total = 0;
    // An unknown size of -1 counts as 0, so it cannot pull the total down.
    for (const auto& f : files) total += f.size > 0 ? f.size : 0;
    progress->bytes_total.store(total, std::memory_order_relaxed);
    progress->files_total.store(static_cast<int64_t>(files.size()), std::memory_order_relaxed);
  }
  // A buffer of 0 would make read() return 0, which hash_one() takes for the end of the file, so
  // the default size steps in.
  std::vector<char> buffer(options.buffer_bytes > 0 ? options.buffer_bytes : HashJobOptions{}.buffer_bytes);
  out.files.reserve(files.size());
  for (const auto& given : files) {
    if (progress && progress->cancel.load(std::memory_order_relaxed)) {
      out.cancelled = true;
      break;
    }
    // Copied because the formats of the expected values are added to it.
    HashJobFile f = given;
    for (auto format : kAllHashFormats)
      if (!value_of(f.expected, format).empty()) f.formats.add(format);
    FileResult r;
    r.path = f.path;
    // On a cancel in mid-file `r` is dropped, while its bytes stay in bytes_done.
    if (!hash_one(root + "/" + f.path, f, buffer, progress, options, r)) {
      out.cancelled = true;
      break;
    }
    switch (r.outcome) {
      case FileOutcome::Verified: ++out.verified; break;
      case FileOutcome::Failed: ++out.failed; break;
      case FileOutcome::Missing: ++out.missing; break;
      case FileOutcome::Hashed: ++out.hashed; break;
    }
    out.files.push_back(std::move(r));
    if (progress) progress->files_done.fetch_add(1, std::memory_order_relaxed);
  }
  return out;
}

}  // namespace lumora::mhl
