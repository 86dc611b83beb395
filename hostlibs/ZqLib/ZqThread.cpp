// ZqThread on std::thread.
//
// A ZqThread holds no std::thread: Start() copies the runner pointer into
// the new thread's closure and detaches the thread, so that the object that
// owns the ZqThread may delete it (and itself) from inside Run(). state_ is
// 0 until Start() handed the runner over and 1 afterwards; reserved_ stays 0.
//
// When no thread can be made (the system is out of threads or memory for a
// stack), Start() tries once more after a short pause and, failing again,
// runs the runner on the calling thread before it returns: the runner's
// work is done and its owner deletes itself all the same, later than the
// caller expected but never lost. The host log notes it.
#include "ZqThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#elif defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "ZqLog.h"
#include "ZqThreadTesting.h"

namespace {

// The pause before the second attempt to create a thread.
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// Creation attempts still to fail (ZqThreadFailNextCreations).
std::atomic<int> g_failCreations{0};

bool TakeInjectedFailure() {
  int left = g_failCreations.load();
  while (left > 0) {
    if (g_failCreations.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// The number of threads started and not yet finished. Never destroyed: a
// detached thread may still be leaving its closure while the process runs
// its static destructors.
struct ActiveThreads {
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;  // GUARDED_BY(mutex)
};

ActiveThreads& Active() {
  static ActiveThreads* active = new ActiveThreads;
  return *active;
}

// Serialises the check and hand-over in Start() between threads that start
// the same ZqThread at once.
std::mutex& StartMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// ThreadRunner has no virtual destructor: runner types are trivially
// destructible, so only their memory is released, with the global operator
// that matches the new expression that made them.
void FreeRunner(ThreadRunner* runner) { ::operator delete(static_cast<void*>(runner)); }

void ThreadFinished() {
  ActiveThreads& active = Active();
  std::lock_guard<std::mutex> lock(active.mutex);
  --active.active;
  active.idle.notify_all();
}

// The body of every thread: runs the runner once, never lets an exception
// end the process, then frees the runner.
void RunAndFree(ThreadRunner* runner) {
  try {
    runner->Run();
#if defined(__GLIBCXX__) && !defined(_WIN32)
  } catch (abi::__forced_unwind&) {
    // Thread cancellation must go on unwinding.
    FreeRunner(runner);
    ThreadFinished();
    throw;
#endif
  } catch (const std::exception& error) {
    ZqHostLog("ZqThread::Run", "a thread's runner ended with an exception: %s", error.what());
  } catch (...) {
    ZqHostLog("ZqThread::Run", "a thread's runner ended with an exception of unknown type");
  }
  FreeRunner(runner);
  ThreadFinished();
}

#if defined(_WIN32)
unsigned __stdcall ThreadProc(void* runner) {
  RunAndFree(static_cast<ThreadRunner*>(runner));
  return 0;
}
#endif

// Starts a detached thread that runs and frees runner. Returns false when
// no thread came about.
bool StartDetached(ThreadRunner* runner) {
  if (TakeInjectedFailure()) return false;
#if defined(_WIN32)
  // A thread whose handle is closed at once is the Windows form of a
  // detached thread; std::thread's detach() on winpthreads now and then
  // loses a thread (it never runs) when many start at the same time.
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadProc, runner, 0, nullptr);
  if (handle == 0) return false;
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return true;
#else
  try {
    std::thread(RunAndFree, runner).detach();
    return true;
  } catch (...) {
    return false;
  }
#endif
}

}  // namespace

ZqThread::ZqThread(ThreadRunner* runner) : runner_(runner), state_(0), reserved_(0) {}

ZqThread::~ZqThread() {
  // May run on this thread's own thread (the owner deletes itself inside
  // Run()): never waits. Once started, the runner belongs to the thread.
  if (state_ == 0 && runner_ != nullptr) FreeRunner(runner_);
}

void ZqThread::Start() {
  ThreadRunner* runner = nullptr;
  {
    std::lock_guard<std::mutex> lock(StartMutex());
    if (state_ != 0 || runner_ == nullptr) return;
    runner = runner_;
    state_ = 1;
  }
  {
    ActiveThreads& active = Active();
    std::lock_guard<std::mutex> lock(active.mutex);
    ++active.active;
  }
  // From here on this object may be deleted at any moment (the runner's
  // owner deletes itself inside Run()): only the local copy of the runner
  // pointer is used, and no lock is held while the runner may run.
  if (StartDetached(runner)) return;
  std::this_thread::sleep_for(kRetryPause);
  if (StartDetached(runner)) {
    ZqHostLog("ZqThread::Start", "could not create a thread; the second attempt did");
    return;
  }
  ZqHostLog("ZqThread::Start",
            "could not create a thread, twice; running the runner on the calling thread");
  RunAndFree(runner);
}

int ZqThread::ActiveCount() {
  ActiveThreads& active = Active();
  std::lock_guard<std::mutex> lock(active.mutex);
  return active.active;
}

bool ZqThread::WaitForIdle(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  ActiveThreads& active = Active();
  std::unique_lock<std::mutex> lock(active.mutex);
  return active.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&active] { return active.active == 0; });
}

void ZqThreadFailNextCreations(int count) { g_failCreations.store(count > 0 ? count : 0); }
