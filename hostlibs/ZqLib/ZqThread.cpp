// ZqThread on a pool of reused worker threads.
//
// A ZqThread holds no thread: Start() hands the runner pointer to a worker
// thread, so that the object that owns the ZqThread may delete it (and
// itself) from inside Run(). state_ is 0 until Start() handed the runner
// over and 1 afterwards; reserved_ stays 0.
//
// Workers. A worker is a detached thread that runs one runner, frees it,
// and then parks: it waits, for at most kIdleMs, for Start() to hand it the
// next runner, and ends when none came. Start() gives its runner to the
// worker that parked last (its caches are the warmest) and creates a new
// worker only when none is parked. At most kMaxIdle workers park at once; a
// worker that finishes its runner while that many are parked ends at once.
// A parked worker holds no runner and does not count in ActiveCount(). A
// worker that has just parked first watches for its next runner for a few
// tens of microseconds (at most two workers at a time), then sleeps on a
// condition variable until Start() wakes it or its idle time is over.
//
// When no thread can be made (the system is out of threads or memory for a
// stack), Start() tries once more after a short pause and, failing again,
// runs the runner on the calling thread before it returns: the runner's
// work is done and its owner deletes itself all the same, later than the
// caller expected but never lost. The host log notes it.
//
// The pool's state is made on the heap at its first use and never
// destroyed: parked workers wait on it while the process runs its static
// destructors and until the process ends.
#include "ZqThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#endif

#include "ZqLog.h"
#include "ZqThreadTesting.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pause before the second attempt to create a thread.
constexpr auto kRetryPause = std::chrono::milliseconds(10);
// How long a parked worker waits for its next runner.
constexpr int kIdleMs = 5000;
// How many workers may be parked at once.
constexpr int kMaxIdle = 16;
// How long a worker that just parked watches for the next runner before it
// sleeps, and how many may watch at once: a runner handed over within that
// time starts at once, without a sleeping thread to wake (which costs about
// half as much as making a thread).
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinning = 2;

// Workers that watch for their next runner now.
std::atomic<int> g_spinning{0};

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Watches a worker's runner slot for at most kSpin, unless kMaxSpinning
// workers watch theirs already. Returns true when a runner came.
bool SpinForRunner(const std::atomic<ThreadRunner*>& runner) {
  int spinning = g_spinning.load(std::memory_order_relaxed);
  do {
    if (spinning >= kMaxSpinning) return false;
  } while (!g_spinning.compare_exchange_weak(spinning, spinning + 1, std::memory_order_relaxed));
  const auto until = Clock::now() + kSpin;
  bool came = false;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (runner.load(std::memory_order_acquire) != nullptr) {
        came = true;
        break;
      }
      CpuRelax();
    }
    if (came || Clock::now() >= until) break;
  }
  g_spinning.fetch_sub(1, std::memory_order_relaxed);
  return came;
}

// Creation attempts still to fail (ZqThreadFailNextCreations).
std::atomic<int> g_failCreations{0};

bool TakeInjectedFailure() {
  int left = g_failCreations.load();
  while (left > 0) {
    if (g_failCreations.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// One worker thread. Made by Start() with its first runner; freed by its
// own thread when it ends.
struct Worker {
  explicit Worker(ThreadRunner* first) : runner(first) {}

  std::condition_variable wake;
  // The runner handed over, nullptr while none waits. Written under the
  // pool's lock; read without it by a spinning worker.
  std::atomic<ThreadRunner*> runner;
  bool leave = false;    // set (with the worker out of the parked list) to end it
  Clock::time_point parkedAt;
};

struct Pool {
  std::mutex mutex;
  // Signalled when active or workers falls.
  std::condition_variable changed;
  int active = 0;                // runners handed over and not yet finished and freed
  int workers = 0;               // worker threads: running a runner or parked
  std::vector<Worker*> parked;   // the parked workers, the last parked at the back
  int maxIdle = kMaxIdle;
  int idleMs = kIdleMs;
};
// Every member of Pool is guarded by Pool::mutex, as are the runner, leave
// and parkedAt of a parked worker.

#if !defined(_WIN32)
// Whether this thread is a worker (it may fork inside a runner).
thread_local bool t_isWorker = false;

Pool* g_pool = nullptr;  // set once, before the fork handlers are registered

// A child process has only the thread that forked: the parked workers are
// gone, and Start() must not hand them runners. The pool's lock is held
// across the fork, so that the child's copy of the state is whole.
void LockPoolBeforeFork() { g_pool->mutex.lock(); }
void UnlockPoolInParent() { g_pool->mutex.unlock(); }
void ForgetWorkersInChild() {
  // The workers' objects stay as they are (their threads never run here).
  g_pool->parked.clear();
  g_pool->workers = t_isWorker ? 1 : 0;
  g_spinning.store(0);
  g_pool->mutex.unlock();
}
#endif

Pool& ThePool() {
  static Pool* pool = [] {
    Pool* made = new Pool;
    made->parked.reserve(kMaxIdle);
#if !defined(_WIN32)
    g_pool = made;
    pthread_atfork(&LockPoolBeforeFork, &UnlockPoolInParent, &ForgetWorkersInChild);
#endif
    return made;
  }();
  return *pool;
}

// ThreadRunner has no virtual destructor: runner types are trivially
// destructible, so only their memory is released, with the global operator
// that matches the new expression that made them.
void FreeRunner(ThreadRunner* runner) { ::operator delete(static_cast<void*>(runner)); }

// Runs the runner once, never lets an exception end the process, then
// frees the runner. Thread cancellation (glibc's forced unwind) frees the
// runner and goes on unwinding.
void RunOnceAndFree(ThreadRunner* runner) {
  try {
    runner->Run();
#if defined(__GLIBCXX__) && !defined(_WIN32)
  } catch (abi::__forced_unwind&) {
    FreeRunner(runner);
    throw;
#endif
  } catch (const std::exception& error) {
    ZqHostLog("ZqThread::Run", "a thread's runner ended with an exception: %s", error.what());
  } catch (...) {
    ZqHostLog("ZqThread::Run", "a thread's runner ended with an exception of unknown type");
  }
  FreeRunner(runner);
}

// A runner that ran outside a worker (on the calling thread) is done.
void RunnerFinished(Pool& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  --pool.active;
  pool.changed.notify_all();
}

// Called with the lock held by a worker whose runner finished: parks the
// worker and waits for the next runner. Returns that runner, or nullptr
// when the worker is to end (no room to park, its idle time ran out, or it
// was told to leave); it then no longer counts as a worker.
ThreadRunner* ParkAndWait(Pool& pool, Worker* worker, std::unique_lock<std::mutex>& lock) {
  if (static_cast<int>(pool.parked.size()) >= pool.maxIdle) {
    --pool.workers;
    pool.changed.notify_all();
    return nullptr;
  }
  worker->parkedAt = Clock::now();
  try {
    pool.parked.push_back(worker);
  } catch (const std::bad_alloc&) {
    --pool.workers;
    pool.changed.notify_all();
    return nullptr;
  }
  lock.unlock();
  if (SpinForRunner(worker->runner)) {
    // Start() took the worker out of the parked list before it handed the
    // runner over; the lock is not needed to take it, and waiting for it
    // here (Start() holds it a moment longer) would put this thread to
    // sleep.
    return worker->runner.exchange(nullptr);
  }
  lock.lock();
  while (worker->runner == nullptr && !worker->leave) {
    // The limits may change while the worker waits (ZqThreadSetIdleLimits
    // wakes every parked worker): the deadline is read afresh each time.
    const auto deadline = worker->parkedAt + std::chrono::milliseconds(pool.idleMs);
    if (worker->wake.wait_until(lock, deadline) == std::cv_status::timeout &&
        worker->runner == nullptr && !worker->leave) {
      pool.parked.erase(std::find(pool.parked.begin(), pool.parked.end(), worker));
      worker->leave = true;
    }
  }
  ThreadRunner* runner = worker->runner.exchange(nullptr);
  if (runner == nullptr) {
    --pool.workers;
    pool.changed.notify_all();
  }
  return runner;
}

// The body of every worker thread.
void WorkerMain(Worker* worker) {
  Pool& pool = ThePool();
#if !defined(_WIN32)
  t_isWorker = true;
#endif
  ThreadRunner* runner = worker->runner.exchange(nullptr);
  while (runner != nullptr) {
#if defined(__GLIBCXX__) && !defined(_WIN32)
    try {
      RunOnceAndFree(runner);
    } catch (abi::__forced_unwind&) {
      {
        std::lock_guard<std::mutex> lock(pool.mutex);
        --pool.active;
        --pool.workers;
        pool.changed.notify_all();
      }
      delete worker;
      throw;
    }
#else
    RunOnceAndFree(runner);
#endif
    std::unique_lock<std::mutex> lock(pool.mutex);
    // The runner's end and the worker's parking are one step, so that a
    // caller that sees ActiveCount() reach 0 finds the worker parked.
    --pool.active;
    pool.changed.notify_all();
    runner = ParkAndWait(pool, worker, lock);
  }
  delete worker;
}

#if defined(_WIN32)
unsigned __stdcall ThreadProc(void* worker) {
  WorkerMain(static_cast<Worker*>(worker));
  return 0;
}
#endif

// Starts a detached worker thread with its first runner. Returns false
// when no thread came about.
bool StartWorker(Worker* worker) {
  if (TakeInjectedFailure()) return false;
#if defined(_WIN32)
  // A thread whose handle is closed at once is the Windows form of a
  // detached thread; std::thread's detach() on winpthreads now and then
  // loses a thread (it never runs) when many start at the same time.
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadProc, worker, 0, nullptr);
  if (handle == 0) return false;
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return true;
#else
  try {
    std::thread(WorkerMain, worker).detach();
    return true;
  } catch (...) {
    return false;
  }
#endif
}

bool StartNewWorker(Worker* worker) { return worker != nullptr && StartWorker(worker); }

}  // namespace

ZqThread::ZqThread(ThreadRunner* runner) : runner_(runner), state_(0), reserved_(0) {}

ZqThread::~ZqThread() {
  // May run on this thread's own thread (the owner deletes itself inside
  // Run()): never waits. Once started, the runner belongs to the thread.
  if (state_ == 0 && runner_ != nullptr) FreeRunner(runner_);
}

void ZqThread::Start() {
  Pool& pool = ThePool();
  ThreadRunner* runner = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (state_ != 0 || runner_ == nullptr) return;
    runner = runner_;
    state_ = 1;
    ++pool.active;
    if (!pool.parked.empty()) {
      // The worker cannot end before it sees the runner: it checks for one
      // under this lock before it leaves the parked list.
      Worker* worker = pool.parked.back();
      pool.parked.pop_back();
      worker->runner = runner;
      worker->wake.notify_one();
      return;
    }
    ++pool.workers;
  }
  // From here on this object may be deleted at any moment (the runner's
  // owner deletes itself inside Run()): only the local copy of the runner
  // pointer is used, and no lock is held while the runner may run.
  // The plain operator new, which a host may replace together with its
  // operator delete: the worker is freed with delete.
  Worker* worker = nullptr;
  try {
    worker = new Worker(runner);
  } catch (const std::bad_alloc&) {
  }
  if (StartNewWorker(worker)) return;
  std::this_thread::sleep_for(kRetryPause);
  if (StartNewWorker(worker)) {
    ZqHostLog("ZqThread::Start", "could not create a thread; the second attempt did");
    return;
  }
  delete worker;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    --pool.workers;
    pool.changed.notify_all();
  }
  ZqHostLog("ZqThread::Start",
            "could not create a thread, twice; running the runner on the calling thread");
  RunOnceAndFree(runner);
  RunnerFinished(pool);
}

int ZqThread::ActiveCount() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.active;
}

bool ZqThread::WaitForIdle(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> lock(pool.mutex);
  return pool.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&pool] { return pool.active == 0; });
}

void ZqThreadFailNextCreations(int count) { g_failCreations.store(count > 0 ? count : 0); }

void ZqThreadSetIdleLimits(int maxIdle, int idleMs) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.maxIdle = maxIdle >= 0 ? maxIdle : kMaxIdle;
  pool.idleMs = idleMs >= 0 ? idleMs : kIdleMs;
  // The workers parked longest leave first.
  const std::size_t keep = static_cast<std::size_t>(pool.maxIdle);
  const std::size_t extra = pool.parked.size() > keep ? pool.parked.size() - keep : 0;
  for (std::size_t i = 0; i < extra; ++i) pool.parked[i]->leave = true;
  // Every parked worker looks again: those told to leave end, the others
  // wait to their new deadline.
  for (Worker* worker : pool.parked) worker->wake.notify_one();
  pool.parked.erase(pool.parked.begin(), pool.parked.begin() + static_cast<std::ptrdiff_t>(extra));
}

int ZqThreadWorkerCount() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.workers;
}

bool ZqThreadWaitForWorkers(int count, int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> lock(pool.mutex);
  return pool.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&pool, count] { return pool.workers <= count; });
}
