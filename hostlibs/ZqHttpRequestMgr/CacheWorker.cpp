#include "CacheWorker.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace cachedb {
namespace {

// The one worker of the process, for the fork handlers.
CacheWorker* g_worker = nullptr;

}  // namespace

CacheWorker::CacheWorker(Runner* runner) : runner_(runner) {
  g_worker = this;
#if !defined(_WIN32)
  pthread_atfork(&CacheWorker::BeforeFork, &CacheWorker::AfterForkInParent,
                 &CacheWorker::AfterForkInChild);
#endif
}

void CacheWorker::Post(unsigned work) {
  zq::MutexLock lock(&mutex_);
  if (stopped_) return;
  if ((pending_ & work) == work && running_) return;
  pending_ |= work;
  StartLocked();
  wake_.Signal();
}

void CacheWorker::PostBy(unsigned work, Clock::time_point deadline) {
  zq::MutexLock lock(&mutex_);
  if (stopped_) return;
  if ((pending_ & work) == work && running_) return;
  if (later_ != 0 && deadline_ <= deadline) {
    later_ |= work;
    if (running_) return;
  } else {
    later_ |= work;
    deadline_ = deadline;
  }
  StartLocked();
  wake_.Signal();
}

void CacheWorker::Stop() {
  zq::MutexLock lock(&mutex_);
  stopped_ = true;
  pending_ = 0;
  later_ = 0;
  wake_.Signal();
}

// The thread is a native one, started detached: it holds no state object
// of its own, and a failure to make it is an answer, not an exception.
// (On Windows a thread whose handle is closed at once: std::thread's
// detach() on winpthreads now and then loses a thread that many start at
// the same time.) Without a thread the work stays pending for the next
// post.
#if defined(_WIN32)
unsigned __stdcall CacheWorker::ThreadMain(void* worker) {
  static_cast<CacheWorker*>(worker)->Loop();
  return 0;
}
#else
void* CacheWorker::ThreadMain(void* worker) {
  static_cast<CacheWorker*>(worker)->Loop();
  return nullptr;
}
#endif

void CacheWorker::StartLocked() {
  if (running_) return;
#if defined(_WIN32)
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, &CacheWorker::ThreadMain, this, 0, nullptr);
  if (handle == 0) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, &CacheWorker::ThreadMain, this);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return;
#endif
  running_ = true;
}

void CacheWorker::Loop() {
  zq::MutexLock lock(&mutex_);
  for (;;) {
    if (stopped_) {
      // Stopped at exit: the thread sleeps until the process ends. A thread
      // that ended now would tear its own state down while the process
      // runs its exit handlers, and the runtime it needs for that may be
      // gone by then.
      wake_.Wait();
      continue;
    }
    if (later_ != 0 && Clock::now() >= deadline_) {
      pending_ |= later_;
      later_ = 0;
    }
    if (pending_ == 0) {
      idle_.SignalAll();
      if (later_ != 0) {
        wake_.WaitUntil(deadline_);
      } else {
        wake_.Wait();
      }
      continue;
    }
    const unsigned work = pending_;
    pending_ = 0;
    // Work posted later than this (a due deadline taken with it included)
    // runs once more.
    if (later_ & work) later_ &= ~work;
    busy_ = true;
    lock.Unlock();
    runner_->RunWork(work);
    lock.Lock();
    busy_ = false;
  }
}

bool CacheWorker::WaitIdle(Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  zq::MutexLock lock(&mutex_);
  while (running_ && (pending_ != 0 || busy_)) {
    if (!idle_.WaitUntil(deadline) && Clock::now() >= deadline) return false;
  }
  return true;
}

// A fork copies the mutex in whatever state it is in, but not the thread:
// the mutex is held across the fork, so that it is consistent on both
// sides, and the child starts a thread of its own when work is posted.
void CacheWorker::BeforeFork() ZQ_NO_THREAD_SAFETY_ANALYSIS {
  if (g_worker) g_worker->mutex_.Lock();
}

void CacheWorker::AfterForkInParent() ZQ_NO_THREAD_SAFETY_ANALYSIS {
  if (g_worker) g_worker->mutex_.Unlock();
}

void CacheWorker::AfterForkInChild() ZQ_NO_THREAD_SAFETY_ANALYSIS {
  if (!g_worker) return;
  g_worker->running_ = false;
  g_worker->pending_ |= g_worker->later_;
  g_worker->later_ = 0;
  g_worker->mutex_.Unlock();
}

}  // namespace cachedb
