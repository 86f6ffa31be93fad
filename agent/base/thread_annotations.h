// Clang's thread-safety attributes behind short macros, and mutexes that
// carry them.
//
// A member marked GUARDED_BY(mu) may be touched only while `mu` is held; a
// function marked REQUIRES(mu) is called with `mu` held, one marked
// EXCLUDES(mu) without it. `clang -Wthread-safety` checks these at compile
// time (scripts/check-portability runs it over the agent); other compilers
// see empty macros.
//
// std::mutex carries no attributes in libstdc++, so the locks that the
// analysis should see are `Mutex` / `RecursiveMutex` with `MutexLock` (a
// scoped lock) or `UniqueMutexLock` (one that a condition variable may
// release while it waits).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LUMORA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LUMORA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LUMORA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LUMORA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LUMORA_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) LUMORA_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LUMORA_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LUMORA_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LUMORA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LUMORA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LUMORA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LUMORA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LUMORA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LUMORA_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) LUMORA_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LUMORA_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace lumora {

// A std::mutex or std::recursive_mutex the analysis can see. The analysis
// does not follow re-entry: a function that may run with a RecursiveMutex
// already held takes it again through a lock as usual, and one that must be
// called with it held says REQUIRES.
template <class M>
class CAPABILITY("mutex") AnnotatedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For code that knows the mutex is held where the analysis cannot see it.
  void assert_held() const ASSERT_CAPABILITY(this) {}
  M& native() { return mu_; }

 private:
  M mu_;
};
using Mutex = AnnotatedMutex<std::mutex>;
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;

// Holds a Mutex or RecursiveMutex for its scope.
template <class M>
class SCOPED_CAPABILITY MutexLockOf {
 public:
  explicit MutexLockOf(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLockOf() RELEASE() { mu_.unlock(); }
  MutexLockOf(const MutexLockOf&) = delete;
  MutexLockOf& operator=(const MutexLockOf&) = delete;

 private:
  M& mu_;
};
using MutexLock = MutexLockOf<Mutex>;
using RecursiveMutexLock = MutexLockOf<RecursiveMutex>;

// Holds a Mutex for its scope as a std::unique_lock, for waits on a
// std::condition_variable (which release and take it back inside).
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~UniqueMutexLock() RELEASE() {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;
  // For condition_variable::wait / wait_for / wait_until.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace lumora
