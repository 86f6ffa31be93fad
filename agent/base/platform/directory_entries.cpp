#include "agent/base/platform/directory_entries.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace lumora {

namespace {

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

}  // namespace

#if defined(__linux__)

namespace {

// The record getdents64 writes (the C library declares none for it).
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Big enough for most folders in one call; a call costs the same whatever
// the size.
constexpr size_t kListingBufferBytes = 64 * 1024;

}  // namespace

DirectoryEntries::DirectoryEntries(int fd, std::vector<char>& buffer) : fd_(fd), buffer_(buffer) {
  if (buffer_.size() < kListingBufferBytes) buffer_.resize(kListingBufferBytes);
}

DirectoryEntries::~DirectoryEntries() = default;

bool DirectoryEntries::next(std::string_view& name, unsigned char& type) {
  for (;;) {
    if (at_ == filled_) {
      const long n = ::syscall(SYS_getdents64, fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        error_ = errno ? errno : EIO;
        return false;
      }
      if (n == 0) return false;
      filled_ = static_cast<size_t>(n);
      at_ = 0;
    }
    const auto* d = reinterpret_cast<const LinuxDirent64*>(buffer_.data() + at_);
    at_ += d->d_reclen;
    if (is_dot_or_dot_dot(d->d_name)) continue;
    name = d->d_name;
    type = d->d_type;
    return true;
  }
}

#else

DirectoryEntries::DirectoryEntries(int fd, std::vector<char>&) : fd_(fd) {
  // fdopendir() takes the descriptor it is given; the caller keeps its own.
  const int copy = ::dup(fd_);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    error_ = errno ? errno : EIO;
    if (copy >= 0) ::close(copy);
    return;
  }
  ::rewinddir(dir);  // the copy shares the caller's offset
  dir_ = dir;
}

DirectoryEntries::~DirectoryEntries() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

bool DirectoryEntries::next(std::string_view& name, unsigned char& type) {
  if (!dir_) return false;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(static_cast<DIR*>(dir_));
    if (!d) {
      error_ = errno;
      return false;
    }
    if (is_dot_or_dot_dot(d->d_name)) continue;
    name = d->d_name;
    type = d->d_type;
    return true;
  }
}

#endif

}  // namespace lumora
