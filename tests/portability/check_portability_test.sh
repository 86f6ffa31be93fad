#!/usr/bin/env bash
# The portability check on the real tree, and on small planted trees: each
# case is one source, and which pass must refuse it ("calls", "compile",
# both, or "no" when it must pass).
set -uo pipefail
check="$1/scripts/check-portability"
failures=0

if ! out=$("$check" "$1" 2>&1); then
  echo "the tree itself is not portable:"; echo "$out"; failures=1
fi

# Each case: file | source text (printf format) | refused by
cases=(
  'agent/catalog/spawn_helper.cpp|#include <fcntl.h>\n#include <unistd.h>\nint f(int* p) { return pipe2(p, O_CLOEXEC); }\n|calls compile'
  'broker/x.cpp|#include <sys/socket.h>\nint f(int s) { return (int)send(s, "x", 1, MSG_NOSIGNAL); }\n|calls'
  'agent/http/x.cpp|#include <sys/epoll.h>\nint f() { return 0; }\n|calls'
  'agent/core/x.cpp|#include <pthread.h>\nvoid f() { pthread_setname_np(pthread_self(), "x"); }\n|calls compile'
  'menubar/core/x.cpp|#include <string>\nstd::string f() { return "/proc/self/exe"; }\n|calls'
  'agent/base/x.cpp|#include <signal.h>\nint f(sigset_t* s) { return sigtimedwait(s, nullptr, nullptr); }\n|calls'
  'agent/base/x.h|#include <string.h>\ninline char* f(char* b) { return strerror_r(1, b, 8) == 0 ? b : nullptr; }\n|calls'
  'agent/catalog/x.cpp|#include <unistd.h>\nchar* f() { return get_current_dir_name(); }\n|calls compile'
  'agent/catalog/x.cpp|#include <stdlib.h>\nint f() { return static_cast<int>(qsort_r == nullptr); }\n|compile'
  'agent/base/platform/x.cpp|#include <fcntl.h>\n#include <unistd.h>\n#if defined(__APPLE__)\nint f(int* p) { return pipe(p); }\n#elif defined(__linux__)\nint f(int* p) { return pipe2(p, O_CLOEXEC); }\n#endif\n|no'
  'agent/base/platform/x.cpp|#include <fcntl.h>\n#include <unistd.h>\n#if defined(__APPLE__)\nint f(int* p) { return pipe2(p, O_CLOEXEC); }\n#endif\n|calls'
  'agent/catalog/x.cpp|#include <fcntl.h>\n#if defined(__linux__)\n#include <unistd.h>\nint f(int* p) { return pipe2(p, O_CLOEXEC); }\n#endif\n|calls compile'
  'agent/catalog/x.cpp|// pipe2 and MSG_NOSIGNAL are named in a comment only\nint f() { return 0; }\n|no'
  'agent/core/x.cpp|struct __attribute__((capability("mutex"))) M { void lock() __attribute__((acquire_capability())); void unlock() __attribute__((release_capability())); };\nstruct S { M mu; int n __attribute__((guarded_by(mu))) = 0; int f() { return n; } };\n|compile'
  'agent/core/x.cpp|struct __attribute__((capability("mutex"))) M { void lock() __attribute__((acquire_capability())); void unlock() __attribute__((release_capability())); };\nstruct S { M mu; int n __attribute__((guarded_by(mu))) = 0; int f() { mu.lock(); int v = n; mu.unlock(); return v; } };\n|no'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file text refused <<<"$c"
  tree=$(mktemp -d)
  mkdir -p "$tree/$(dirname "$file")"
  # shellcheck disable=SC2059
  printf "$text" >"$tree/$file"
  calls=no compile=no
  "$check" --calls-only "$tree" "$file" >"$tree/calls.out" 2>&1 || calls=yes
  if "$check" "$tree" "$file" >"$tree/all.out" 2>&1; then
    all=no
  else
    all=yes
    # Refused by the compile pass: a clang error beyond the call list.
    grep -q ': error:' "$tree/all.out" && compile=yes
  fi
  got=""
  [[ $calls == yes ]] && got+="calls "
  [[ $compile == yes ]] && got+="compile "
  got=${got% }
  [[ -z $got ]] && got=no
  if [[ $got != "$refused" || ($refused != no && $all != yes) ]]; then
    echo "FAIL: $file: refused by '$got', expected '$refused'"; cat "$tree/all.out"
    failures=1
  elif [[ $calls == yes ]] && ! grep -q "^$file:[0-9]*: " "$tree/calls.out"; then
    echo "FAIL: the refusal does not name $file and its line:"; cat "$tree/calls.out"
    failures=1
  fi
  rm -rf "$tree"
done
((failures == 0)) && echo "portability check: ${#cases[@]} planted cases as expected"
exit $failures
