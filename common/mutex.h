// A mutex whose contract the compiler checks: data says which mutex guards it
// (GUARDED_BY), a function says which mutex its caller must hold (REQUIRES), and clang's
// -Wthread-safety (on in every clang build) reports each access that breaks it. Other
// compilers read the annotations as nothing.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VESK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VESK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) VESK_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY VESK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(m) VESK_THREAD_ATTRIBUTE(guarded_by(m))
#define REQUIRES(...) VESK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VESK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VESK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VESK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

namespace vesk {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex from its construction to the end of its scope, or to Unlock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : l_(m.m_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { l_.unlock(); }
  void Lock() ACQUIRE() { l_.lock(); }
  // Waits for a notification of cv: the mutex is given up while waiting and held again on
  // return, which may also come without one. The caller loops on its condition, so that
  // the condition is read where the compiler sees the mutex held.
  void Wait(std::condition_variable& cv) { cv.wait(l_); }

 private:
  std::unique_lock<std::mutex> l_;
};

}  // namespace vesk
