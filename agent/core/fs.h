// File helpers for the files the service owns.
//
// write_file_atomic() is the one way state files are written: the data goes
// to a temporary file beside the target, is flushed to disk, and is renamed
// over the target, so a reader (or a crash) sees either the old or the new
// file, never a torn one. Concurrent writers of one path each use their own
// temporary file; the last rename wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// Throws std::system_error on failure; the target is then unchanged and the
// temporary file removed. `mode` applies to the new file (e.g. 0600 for
// files that may hold secrets).
void write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Whole file, or nullopt when it does not exist. Throws on other errors.
std::optional<std::string> read_file(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

// mkdir -p; throws std::system_error on failure.
void make_dirs(const std::string& path);

// The folder that holds the running program (its real path resolved).
std::string program_dir();
std::string home_dir();
std::string host_name();

}  // namespace lumora
