// A mutex and its guards that the compiler's thread-safety analysis understands (libstdc++'s
// std::mutex carries no attributes). Same cost and behaviour as std::mutex and its guards; any
// thread. Never hold one across a co_await or a host callback.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "util/sync/thread_annotations.h"

namespace nv {

class NV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NV_ACQUIRE() { m_.lock(); }
  void unlock() NV_RELEASE() { m_.unlock(); }
  bool try_lock() NV_TRY_ACQUIRE(true) { return m_.try_lock(); }

  // Tells the analysis this mutex is held where it cannot see the lock being taken: in a
  // callback that its caller runs under the lock (a wait list's readiness check). Checks
  // nothing at run time.
  void assert_held() const NV_ASSERT_CAPABILITY(this) {}

  // The std::mutex itself, for a std::condition_variable wait (see UniqueLock).
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope.
class NV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() NV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for its scope, may let it go early and take it again, and lends its
// std::unique_lock to a std::condition_variable wait (which gives the lock back before it
// returns, so the analysis may go on treating it as held).
class NV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) NV_ACQUIRE(mu) : lock_(mu.native()) {}
  ~UniqueLock() NV_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() NV_ACQUIRE() { lock_.lock(); }
  void unlock() NV_RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A reader-writer mutex the analysis understands: data NV_GUARDED_BY it is read under a
// ReaderLock and written under a WriterLock.
class NV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() NV_ACQUIRE() { m_.lock(); }
  void unlock() NV_RELEASE() { m_.unlock(); }
  void lock_shared() NV_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() NV_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex exclusively for its scope.
class NV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) NV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() NV_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared (with other readers) for its scope.
class NV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) NV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() NV_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace nv
