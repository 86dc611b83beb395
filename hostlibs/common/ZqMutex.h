// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis understands (-Wthread-safety): a member declared
// ZQ_GUARDED_BY(mutex_) may be touched only with mutex_ held, and a
// function declared ZQ_REQUIRES(mutex_) may be called only with it held.
// The compiler checks both; other compilers ignore the annotations.
//
// Internal to the host libraries; not installed.
#ifndef ZQ_HOSTLIBS_COMMON_ZQMUTEX_H_
#define ZQ_HOSTLIBS_COMMON_ZQMUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZQ_THREAD_ANNOTATION(x)
#endif

#define ZQ_CAPABILITY(name) ZQ_THREAD_ANNOTATION(capability(name))
#define ZQ_SCOPED_CAPABILITY ZQ_THREAD_ANNOTATION(scoped_lockable)
#define ZQ_GUARDED_BY(mu) ZQ_THREAD_ANNOTATION(guarded_by(mu))
#define ZQ_PT_GUARDED_BY(mu) ZQ_THREAD_ANNOTATION(pt_guarded_by(mu))
#define ZQ_REQUIRES(...) ZQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZQ_EXCLUDES(...) ZQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZQ_ACQUIRE(...) ZQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZQ_RELEASE(...) ZQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZQ_TRY_ACQUIRE(...) ZQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZQ_ACQUIRED_AFTER(...) ZQ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZQ_ASSERT_HELD(...) ZQ_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))
#define ZQ_NO_THREAD_SAFETY_ANALYSIS ZQ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zq {

class CondVar;

// std::mutex with annotated operations. Not copyable.
class ZQ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ZQ_ACQUIRE() { mu_.lock(); }
  void Unlock() ZQ_RELEASE() { mu_.unlock(); }
  bool TryLock() ZQ_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the mutex (a fork handler, a
  // callback run under the lock); checks nothing at run time.
  void AssertHeld() ZQ_ASSERT_HELD() {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock() and Lock() let go of it and take it
// again inside the scope.
class ZQ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ZQ_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ZQ_RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ZQ_RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() ZQ_ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// A condition variable bound to one Mutex, which the caller holds around
// every wait. (The analysis cannot tie the mutex held to the one bound
// here, so the waits carry no annotation.)
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed first (the mutex is held again either
  // way).
  template <class Clock, class Duration>
  bool WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  template <class Rep, class Period>
  bool WaitFor(const std::chrono::duration<Rep, Period>& timeout) {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace zq

#endif  // ZQ_HOSTLIBS_COMMON_ZQMUTEX_H_
