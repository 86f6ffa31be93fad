// Child processes and the descriptors they must not inherit.
//
// Every descriptor the service opens for a child is close-on-exec from the
// moment it exists, so a program started by another thread at the same time
// never holds a pipe end open (which would keep a reader waiting for an end
// of file that never comes).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace lumora {

// A pipe whose two ends are close-on-exec (and non-blocking when asked).
// Returns false with errno set.
bool open_cloexec_pipe(int fds[2], bool nonblocking = false);

// A connected pair of local stream sockets, both close-on-exec; writing to
// one whose peer is gone fails with EPIPE instead of raising SIGPIPE.
// Returns false with errno set.
bool open_cloexec_socket_pair(int fds[2]);

// A new file made from `pattern` (a path ending in "XXXXXX", replaced in
// place by the name chosen), opened for reading and writing and
// close-on-exec. Returns the descriptor, or -1 with errno set.
int open_cloexec_temp_file(std::string& pattern);

// posix_spawn (or posix_spawnp when `search_path`) with the given file
// actions and attributes; `attr` must be initialised. The child inherits
// only the descriptors the file actions give it. Returns 0 or an errno value.
int spawn_child(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                posix_spawnattr_t* attr, const std::vector<char*>& argv, bool search_path);

}  // namespace lumora
