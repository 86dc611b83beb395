// Fake ZqLib: ZqThread with counters that tests wait on. The string
// utilities and the decompressor are the real ones, compiled in beside it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#endif

#include "FakeHost.h"
#include "ZqThread.h"

namespace {

struct ThreadCounters {
  std::mutex mutex;
  std::condition_variable idle;
  int started = 0;
  int finished = 0;
  int active = 0;
  int unstartedFreed = 0;
};

// Never destroyed: a detached thread may still be leaving its closure when
// the process runs its static destructors.
ThreadCounters& Counters() {
  static ThreadCounters* counters = new ThreadCounters;
  return *counters;
}

void FreeRunner(ThreadRunner* runner) {
  // ThreadRunner has no virtual destructor: runners are trivially
  // destructible, so only their memory is released.
  ::operator delete(static_cast<void*>(runner));
}

// The new thread's work.
void RunAndCountOut(ThreadRunner* runner) {
  runner->Run();
  FreeRunner(runner);
  ThreadCounters& c = Counters();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.finished;
  --c.active;
  c.idle.notify_all();
}

#if defined(_WIN32)
unsigned __stdcall ThreadProc(void* runner) {
  RunAndCountOut(static_cast<ThreadRunner*>(runner));
  return 0;
}
#endif

}  // namespace

ZqThread::ZqThread(ThreadRunner* runner) : runner_(runner), state_(0), reserved_(0) {}

ZqThread::~ZqThread() {
  // Runs on the thread's own thread when the job deletes itself inside
  // Run(): never waits. The runner is the thread's once Start handed it on.
  if (state_ == 0 && runner_ != nullptr) {
    FreeRunner(runner_);
    ThreadCounters& counters = Counters();
    std::lock_guard<std::mutex> lock(counters.mutex);
    ++counters.unstartedFreed;
  }
}

void ZqThread::Start() {
  if (state_ != 0 || runner_ == nullptr) return;
  ThreadRunner* runner = runner_;
  state_ = 1;
  ThreadCounters& counters = Counters();
  {
    std::lock_guard<std::mutex> lock(counters.mutex);
    ++counters.started;
    ++counters.active;
  }
  // From here on this object may be deleted at any moment: only the local
  // copy of the runner pointer travels into the thread.
#if defined(_WIN32)
  // A thread whose handle is closed at once, the Windows form of a detached
  // thread: std::thread's detach() on winpthreads now and then loses a
  // thread (it never runs) when many start at the same time.
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadProc, runner, 0, nullptr);
  if (handle != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
  } else {
#else
  try {
    std::thread(RunAndCountOut, runner).detach();
  } catch (const std::system_error&) {
#endif
    // No thread came about, so nothing can have run or deleted this object.
    state_ = 0;
    std::lock_guard<std::mutex> lock(counters.mutex);
    --counters.started;
    --counters.active;
    counters.idle.notify_all();
  }
}

int ZqThread::ActiveCount() { return fakehost::thread::ActiveCount(); }

bool ZqThread::WaitForIdle(int timeoutMs) { return fakehost::thread::WaitForIdle(timeoutMs); }

namespace fakehost {
namespace thread {

int StartedCount() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().started;
}

int FinishedCount() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().finished;
}

int ActiveCount() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().active;
}

bool WaitForIdle(int timeoutMs) {
  ThreadCounters& counters = Counters();
  std::unique_lock<std::mutex> lock(counters.mutex);
  return counters.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&counters] { return counters.active == 0; });
}

int UnstartedRunnersFreed() {
  std::lock_guard<std::mutex> lock(Counters().mutex);
  return Counters().unstartedFreed;
}

void Reset() {
  ThreadCounters& counters = Counters();
  std::lock_guard<std::mutex> lock(counters.mutex);
  counters.started = counters.active;
  counters.finished = 0;
  counters.unstartedFreed = 0;
}

}  // namespace thread
}  // namespace fakehost
