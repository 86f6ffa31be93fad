// File helpers for the files the service owns.
//
// write_file_atomic() is the one way state files are written: the data goes
// to a temporary file beside the target, is flushed to disk, and is renamed
// over the target, so a reader (or a crash) sees either the old or the new
// file, never a torn one. Concurrent writers of one path each use their own
// temporary file; the last rename wins.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// A new version of a file, written beside it and flushed to disk but not yet
// in place: commit() renames it over the target (and makes the rename
// durable); destroyed uncommitted, it is removed. The temporary file is named
// "<target>.tmp-<pid>-<n>", so leftovers of a process that died can be told
// apart from a live writer's (remove_stale_temporary_files()).
class StagedFile {
 public:
  // Throws std::system_error naming the file and the cause (for example
  // "No space left on device"); nothing is left behind then.
  StagedFile(std::string path, std::string_view data, unsigned mode = 0644);
  // The same with the content written by `fill` into the open temporary
  // file (for content made a piece at a time); what `fill` throws passes
  // to the caller, and nothing is left behind then.
  StagedFile(std::string path, const std::function<void(int fd)>& fill, unsigned mode = 0644);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();
  // Throws std::system_error when the rename fails (the target is then
  // unchanged); at most once.
  void commit();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string staged_;  // empty once committed or moved from
};

// Throws std::system_error on failure; the target is then unchanged and the
// temporary file removed. `mode` applies to the new file (e.g. 0600 for
// files that may hold secrets).
void write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// The process id in a temporary file name made by StagedFile, or nullopt
// when `name` is no such name.
std::optional<pid_t> temporary_file_writer(std::string_view name);
// Removes the temporary files in `dir` (not below it) whose writer no longer
// runs; returns their paths.
std::vector<std::string> remove_stale_temporary_files(const std::string& dir);

// Whole file, or nullopt when it does not exist. Throws on other errors.
std::optional<std::string> read_file(const std::string& path);

// An open file descriptor, closed with its owner; empty (-1) when none.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// `path` opened for reading; empty when it does not exist. Throws
// std::system_error on other errors.
OwnedFd open_for_reading(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

// mkdir -p; throws std::system_error on failure.
void make_dirs(const std::string& path);

// The folder that holds the running program (its real path resolved).
std::string program_dir();
std::string home_dir();
// The login name of the user the process runs as ($USER when the user
// database has no entry; "" when neither tells).
std::string user_name();

// `path` with a leading "~" (alone or before "/") replaced by `home`; any
// other path, "~user" forms included, as it is.
std::string expand_home(std::string_view path, std::string_view home);

// The last component of a path, trailing "/" not counting: "b" for "a/b"
// and "/a/b//"; "" for "", "/" and "//".
std::string_view last_path_component(std::string_view path);
std::string host_name();

}  // namespace lumora
