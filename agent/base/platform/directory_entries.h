// Listing an open folder with as few system calls as the system allows.
//
// The walker lists about a hundred thousand folders per scan, so the three
// calls that opening a stdio-style folder stream adds to each (a status
// check, a flags check and a close-on-exec flag, all on a descriptor that
// was opened as a folder and close-on-exec already) are a sixth of a scan's
// system calls. On Linux the entries are read with getdents64 into a buffer
// the caller keeps from folder to folder; elsewhere through readdir on a
// duplicate of the descriptor.
#pragma once

#include <string_view>
#include <vector>

namespace lumora {

class DirectoryEntries {
 public:
  // Lists the folder `fd`, opened and not read from yet. The descriptor is
  // not taken: the caller closes it, and may openat() or fstatat() through
  // it meanwhile. `buffer` holds the entries read so far; the caller passes
  // the same one to the next listing.
  DirectoryEntries(int fd, std::vector<char>& buffer);
  ~DirectoryEntries();
  DirectoryEntries(const DirectoryEntries&) = delete;
  DirectoryEntries& operator=(const DirectoryEntries&) = delete;

  // The next entry other than "." and "..": its name, valid until the next
  // call (name.data() is a C string, for fstatat() and openat()), and its
  // DT_* type (DT_UNKNOWN when the file system does not say). False at the
  // end of the folder, or when reading failed: error() is then the errno.
  bool next(std::string_view& name, unsigned char& type);
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
#if defined(__linux__)
  std::vector<char>& buffer_;
  size_t filled_ = 0;
  size_t at_ = 0;
#else
  void* dir_ = nullptr;  // DIR*
#endif
};

}  // namespace lumora
