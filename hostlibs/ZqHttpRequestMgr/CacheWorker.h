// The file cache's background thread: the work that no caller should wait
// for (the queued recency, checkpoints of the write-ahead log, the removal
// of expired entries, settings that could not be stored at once).
//
// Work is posted as bits; the thread runs what was posted, at once or once
// a deadline passes (PostBy), and sleeps without a time-out while nothing
// is pending. The thread starts with the first post and again after a
// fork (in the child, with the first post there). It is never joined and
// never ends: at exit Stop() tells it to take nothing more, and it sleeps,
// or finishes what it is doing and then sleeps, until the process ends.
//
// Safe for concurrent use.
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_CACHEWORKER_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_CACHEWORKER_H_

#include <chrono>
#include <cstdint>

#include "ZqMutex.h"

namespace cachedb {

class CacheWorker {
 public:
  enum Work : unsigned {
    kRecency = 1u << 0,
    kCheckpoint = 1u << 1,
    kExpired = 1u << 2,
    kSettings = 1u << 3,
  };
  using Clock = std::chrono::steady_clock;

  // What runs the work, on the worker's thread.
  class Runner {
   public:
    virtual void RunWork(unsigned work) = 0;

   protected:
    ~Runner() = default;
  };

  // runner outlives the worker (both are never destroyed).
  explicit CacheWorker(Runner* runner);
  CacheWorker(const CacheWorker&) = delete;
  CacheWorker& operator=(const CacheWorker&) = delete;

  // Runs work soon.
  void Post(unsigned work) ZQ_EXCLUDES(mutex_);
  // Runs work by the deadline (or sooner, with other work); an earlier
  // deadline of the same work stands.
  void PostBy(unsigned work, Clock::time_point deadline) ZQ_EXCLUDES(mutex_);
  // Takes no more work (at exit).
  void Stop() ZQ_EXCLUDES(mutex_);
  // Waits until no work is pending or running (work posted for a later
  // deadline does not count); false when timeout passed first.
  bool WaitIdle(Clock::duration timeout) ZQ_EXCLUDES(mutex_);

 private:
  void StartLocked() ZQ_REQUIRES(mutex_);
  void Loop() ZQ_EXCLUDES(mutex_);
#if defined(_WIN32)
  static unsigned __stdcall ThreadMain(void* worker);
#else
  static void* ThreadMain(void* worker);
#endif
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  Runner* const runner_;
  zq::Mutex mutex_;
  zq::CondVar wake_{&mutex_};
  zq::CondVar idle_{&mutex_};  // the thread ran its work and found none pending
  bool busy_ ZQ_GUARDED_BY(mutex_) = false;  // work is running
  unsigned pending_ ZQ_GUARDED_BY(mutex_) = 0;
  unsigned later_ ZQ_GUARDED_BY(mutex_) = 0;  // work due at deadline_
  Clock::time_point deadline_ ZQ_GUARDED_BY(mutex_);
  bool running_ ZQ_GUARDED_BY(mutex_) = false;  // the thread exists (in this process)
  bool stopped_ ZQ_GUARDED_BY(mutex_) = false;
};

}  // namespace cachedb

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_CACHEWORKER_H_
