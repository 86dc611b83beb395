// A readers/writer lock that clang's thread safety analysis understands,
// beside ZqMutex.h's: many threads may hold it shared at once (readers do
// not wait for each other, nor wake each other), one holds it exclusive.
// A member declared ZQ_GUARDED_BY(mutex_) may be read with the lock held
// either way and written only with it held exclusive.
//
// Writers are preferred where the platform lets us choose (glibc): once a
// thread waits for the exclusive lock, new readers wait behind it, so that
// a steady stream of readers cannot keep it out. Not recursive: a thread
// that holds the lock shared must not take it again.
//
// Internal to the host libraries; not installed.
#ifndef ZQ_HOSTLIBS_COMMON_ZQSHAREDMUTEX_H_
#define ZQ_HOSTLIBS_COMMON_ZQSHAREDMUTEX_H_

#include "ZqMutex.h"

#if defined(__GLIBC__)
#include <pthread.h>

#include <cstdlib>
#else
#include <shared_mutex>
#endif

#define ZQ_ACQUIRE_SHARED(...) ZQ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZQ_RELEASE_SHARED(...) ZQ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZQ_REQUIRES_SHARED(...) ZQ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

namespace zq {

class ZQ_CAPABILITY("mutex") SharedMutex {
 public:
#if defined(__GLIBC__)
  SharedMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (pthread_rwlock_init(&rw_, &attributes) != 0) std::abort();
    pthread_rwlockattr_destroy(&attributes);
  }
  ~SharedMutex() { pthread_rwlock_destroy(&rw_); }

  void Lock() ZQ_ACQUIRE() { pthread_rwlock_wrlock(&rw_); }
  void Unlock() ZQ_RELEASE() { pthread_rwlock_unlock(&rw_); }
  void LockShared() ZQ_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw_); }
  void UnlockShared() ZQ_RELEASE_SHARED() { pthread_rwlock_unlock(&rw_); }
#else
  SharedMutex() = default;

  void Lock() ZQ_ACQUIRE() { rw_.lock(); }
  void Unlock() ZQ_RELEASE() { rw_.unlock(); }
  void LockShared() ZQ_ACQUIRE_SHARED() { rw_.lock_shared(); }
  void UnlockShared() ZQ_RELEASE_SHARED() { rw_.unlock_shared(); }
#endif
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

 private:
#if defined(__GLIBC__)
  pthread_rwlock_t rw_;
#else
  std::shared_mutex rw_;
#endif
};

// Holds a SharedMutex exclusive for its scope.
class ZQ_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ZQ_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() ZQ_RELEASE() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex shared for its scope.
class ZQ_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ZQ_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->LockShared(); }
  ~ReaderLock() ZQ_RELEASE() { mu_->UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

}  // namespace zq

#endif  // ZQ_HOSTLIBS_COMMON_ZQSHAREDMUTEX_H_
