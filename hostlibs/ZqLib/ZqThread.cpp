// ZqThread on a pool of reused worker threads, with bounded concurrency.
//
// A ZqThread holds no thread: Start() hands the runner pointer to a worker
// thread, so that the object that owns the ZqThread may delete it (and
// itself) from inside Run(). state_ is 0 until Start() handed the runner
// over and 1 afterwards; reserved_ stays 0.
//
// Admission. At most target runners (the number of cores, at least 2) are
// admitted at once: handed to a worker and running for less than the stall
// time, a few milliseconds that follow the typical run time (see
// kStallFactor). Start() admits its runner at once while fewer than target
// are admitted and none waits; otherwise the runner waits in a FIFO queue.
// A worker whose runner finished takes the queue's first runner, while
// there is room, before it parks. A runner that has run for the stall time
// no longer counts against target: it is most likely blocked (on a server
// that accepts a connection and never answers, on a disk), not using a
// core. The monitor thread, started when a runner is first queued, waits
// without a time-out while nothing is queued; while runners are queued, it
// waits until the oldest admitted runner reaches the stall time, stops
// counting it, and admits queued runners into the room. So a runner never
// waits behind blocked runners for long, every blocked runner keeps a
// thread of its own, and no more than target runners compete for the cores
// and the host libraries' locks at once (more only while none of the
// runners finishes: see kMaxBoost).
//
// Workers. A worker is a detached thread that runs one runner at a time and
// then parks: it waits, for at most kIdleMs, to be handed the next runner,
// and ends when none came. A runner goes to the worker that parked last (its
// caches are the warmest); a new worker is made only when none is parked. At
// most kMaxIdle workers park at once; a worker that finishes its runner
// while that many are parked ends at once. A parked worker holds no runner
// and does not count in ActiveCount(); a queued runner does. A worker that
// has just parked first watches for its next runner for a few tens of
// microseconds (at most two workers at a time), then sleeps on a condition
// variable until it is handed a runner or its idle time is over.
//
// When no thread can be made (the system is out of threads or memory for a
// stack), Start() tries once more after a short pause and, failing again,
// runs the runner on the calling thread before it returns: the runner's
// work is done and its owner deletes itself all the same, later than the
// caller expected but never lost. The monitor does the same with a queued
// runner, on its own thread. The host log notes it (the monitor once until
// it makes a thread again).
//
// The pool's state is made on the heap at its first use and never
// destroyed: parked workers and the monitor wait on it while the process
// runs its static destructors and until the process ends.
#include "ZqThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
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
#include "ZqMutex.h"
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
// time starts at once, without a sleeping thread to wake.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinning = 2;
// When an admitted runner no longer counts against the target: once it has
// run for kStallFactor times the typical run time of the runners that
// finished lately, within [kMinStallMs, kMaxStallMs]. A fixed time would
// not do: jobs that compute and read the local cache slow one another down
// when the host libraries serialise them, and each one deemed blocked lets
// one more in, which slows them all further. The typical run time follows
// a longer run at once (half the way) and a shorter one slowly (a
// sixteenth), so that it keeps up when jobs slow down; a run counts as at
// most kMaxStallMs, so that runners that were blocked for seconds do not
// hold it up. It is at its highest when the first runner is queued after
// none were (a burst begins: its runners may take far longer than those that
// ran alone before them), and falls from there as they finish.
constexpr int kMinStallMs = 2;
constexpr int kMaxStallMs = 10;
constexpr int kStallFactor = 4;
constexpr Clock::duration kHighestTypicalRun =
    Clock::duration(std::chrono::milliseconds(kMaxStallMs)) / kStallFactor;

// While runners are queued and no runner at all finishes for kBoostAfter
// stall times, those queued are most likely to block as well (a burst of
// jobs that all wait on a server that does not answer): from then on each
// stall time lets twice as many in at once as before, up to kMaxBoost times
// the target, so that such a burst is through in a few stall times, not in
// one for every target of its runners. Jobs that are only slow (a cold
// cache, a loaded machine) still finish now and then, but may go a stall
// time or two without one: a shorter wait would take them for blocked. The
// first runner to finish, or the queue running empty, ends the boost.
constexpr int kMaxBoost = 64;
constexpr int kBoostAfter = 4;

// The default number of runners admitted at once: one a core.
int DefaultTarget() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::min(std::max(cores, 2u), 1024u));
}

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

struct Worker;

struct Pool {
  Pool() { parked.reserve(kMaxIdle); }

  zq::Mutex mutex;
  // Signalled when active or workers falls.
  zq::CondVar changed{&mutex};
  // Wakes the monitor: the queue is no longer empty, or there may be room
  // for a queued runner that the monitor has to admit.
  zq::CondVar monitorWake{&mutex};
  int active ZQ_GUARDED_BY(mutex) = 0;       // runners handed over (queued included), not finished
  int workers ZQ_GUARDED_BY(mutex) = 0;      // worker threads: running a runner or parked
  int peakWorkers ZQ_GUARDED_BY(mutex) = 0;  // the most workers at once (ZqThreadPeakWorkerCount)
  std::vector<Worker*> parked ZQ_GUARDED_BY(mutex);  // the last parked at the back
  std::deque<ThreadRunner*> queued ZQ_GUARDED_BY(mutex);  // the first to admit at the front
  // The admitted workers, linked from the one admitted first (the first to
  // reach the stall time) to the one admitted last, and their number.
  Worker* oldest ZQ_GUARDED_BY(mutex) = nullptr;
  Worker* newest ZQ_GUARDED_BY(mutex) = nullptr;
  int admitted ZQ_GUARDED_BY(mutex) = 0;
  int target ZQ_GUARDED_BY(mutex) = DefaultTarget();
  // The stall time set by a test (ZqThreadSetConcurrency), or negative, and
  // the typical run time (see kStallFactor).
  Clock::duration fixedStall ZQ_GUARDED_BY(mutex) = Clock::duration(-1);
  Clock::duration typicalRun ZQ_GUARDED_BY(mutex) = kHighestTypicalRun;
  // How many times target runners are admitted at once (see kMaxBoost),
  // since when, and when a runner last finished on a worker.
  int boost ZQ_GUARDED_BY(mutex) = 1;
  Clock::time_point boostedAt ZQ_GUARDED_BY(mutex);
  Clock::time_point lastFinish ZQ_GUARDED_BY(mutex);
  bool monitorRuns ZQ_GUARDED_BY(mutex) = false;
  int maxIdle ZQ_GUARDED_BY(mutex) = kMaxIdle;
  int idleMs ZQ_GUARDED_BY(mutex) = kIdleMs;
};

Pool& ThePool();

// One worker thread. Made with its first runner; freed by its own thread
// when it ends.
struct Worker {
  explicit Worker(ThreadRunner* first) : runner(first) {}

  zq::CondVar wake{&ThePool().mutex};
  // The runner handed over, nullptr while none waits. Written under the
  // pool's lock; read without it by a spinning worker.
  std::atomic<ThreadRunner*> runner;
  // Set (with the worker out of the parked list) to end it.
  bool leave ZQ_GUARDED_BY(ThePool().mutex) = false;
  Clock::time_point parkedAt ZQ_GUARDED_BY(ThePool().mutex);
  // Whether the worker's runner counts against the target, since when, and
  // the worker's neighbours in the pool's list of admitted workers.
  bool admitted ZQ_GUARDED_BY(ThePool().mutex) = false;
  Clock::time_point admittedAt ZQ_GUARDED_BY(ThePool().mutex);
  Worker* older ZQ_GUARDED_BY(ThePool().mutex) = nullptr;
  Worker* newer ZQ_GUARDED_BY(ThePool().mutex) = nullptr;
};

// Waits on one of the pool's condition variables, all of which are bound to
// the pool's mutex. (zq::CondVar's own annotation names its member, which
// the analysis cannot tie to ThePool().mutex: the rule is checked here, at
// the call.) WaitUntil is false when the deadline passed first.
void Wait(zq::CondVar& condition) ZQ_REQUIRES(ThePool().mutex) ZQ_NO_THREAD_SAFETY_ANALYSIS {
  condition.Wait();
}
bool WaitUntil(zq::CondVar& condition, Clock::time_point deadline) ZQ_REQUIRES(ThePool().mutex)
    ZQ_NO_THREAD_SAFETY_ANALYSIS {
  return condition.WaitUntil(deadline);
}

// The worker that this thread is; nullptr on other threads.
thread_local Worker* t_worker = nullptr;
// Whether this thread is the monitor.
thread_local bool t_isMonitor = false;
// How many runners are running on this thread (more than one when a runner
// that runs on the calling thread starts another that does too).
thread_local int t_running = 0;

#if !defined(_WIN32)
Pool* g_pool = nullptr;  // set once, before the fork handlers are registered

// A child process has only the thread that forked: the parked workers, the
// monitor, the other running runners and the queued ones (which are the
// parent's to run) are gone. The pool's lock is held across the fork, so
// that the child's copy of the state is whole.
void LockPoolBeforeFork() ZQ_NO_THREAD_SAFETY_ANALYSIS { g_pool->mutex.Lock(); }
void UnlockPoolInParent() ZQ_NO_THREAD_SAFETY_ANALYSIS { g_pool->mutex.Unlock(); }
void ForgetWorkersInChild() ZQ_NO_THREAD_SAFETY_ANALYSIS {
  Pool& pool = *g_pool;
  // The workers' objects stay as they are (their threads never run here);
  // the queued runners are dropped unrun.
  pool.parked.clear();
  pool.queued.clear();
  pool.oldest = nullptr;
  pool.newest = nullptr;
  pool.admitted = 0;
  if (t_worker != nullptr && t_worker->admitted) {
    t_worker->older = nullptr;
    t_worker->newer = nullptr;
    pool.oldest = t_worker;
    pool.newest = t_worker;
    pool.admitted = 1;
  }
  pool.workers = t_worker != nullptr ? 1 : 0;
  pool.peakWorkers = pool.workers;
  pool.active = t_running;
  pool.monitorRuns = t_isMonitor;
  g_spinning.store(0);
  pool.mutex.Unlock();
}
#endif

Pool& ThePool() {
  static Pool* pool = [] {
    Pool* made = new Pool;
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
  ++t_running;
  try {
    runner->Run();
#if defined(__GLIBCXX__) && !defined(_WIN32)
  } catch (abi::__forced_unwind&) {
    --t_running;
    FreeRunner(runner);
    throw;
#endif
  } catch (const std::exception& error) {
    ZqHostLog("ZqThread::Run", "a thread's runner ended with an exception: %s", error.what());
  } catch (...) {
    ZqHostLog("ZqThread::Run", "a thread's runner ended with an exception of unknown type");
  }
  --t_running;
  FreeRunner(runner);
}

// Runs a runner that no thread could be made for on this thread.
void RunHere(ThreadRunner* runner) ZQ_EXCLUDES(ThePool().mutex) {
  RunOnceAndFree(runner);
  zq::MutexLock lock(&ThePool().mutex);
  --ThePool().active;
  ThePool().changed.SignalAll();
}

// Counts the worker's runner against the target from now on. (Callers read
// the clock before they take the lock, where they can.)
void Admit(Worker* worker, Clock::time_point now) ZQ_REQUIRES(ThePool().mutex) {
  worker->admitted = true;
  worker->admittedAt = now;
  worker->older = ThePool().newest;
  worker->newer = nullptr;
  if (ThePool().newest != nullptr) {
    ThePool().newest->newer = worker;
  } else {
    ThePool().oldest = worker;
  }
  ThePool().newest = worker;
  ++ThePool().admitted;
}

// The worker's runner no longer counts against the target (it finished or
// is deemed blocked). The caller wakes the monitor where that is needed.
void Unadmit(Worker* worker) ZQ_REQUIRES(ThePool().mutex) {
  if (!worker->admitted) return;
  worker->admitted = false;
  if (worker->older != nullptr) {
    worker->older->newer = worker->newer;
  } else {
    ThePool().oldest = worker->newer;
  }
  if (worker->newer != nullptr) {
    worker->newer->older = worker->older;
  } else {
    ThePool().newest = worker->older;
  }
  worker->older = nullptr;
  worker->newer = nullptr;
  --ThePool().admitted;
}

// How long an admitted runner runs before it is deemed blocked.
Clock::duration StallTime() ZQ_REQUIRES(ThePool().mutex) {
  if (ThePool().fixedStall >= Clock::duration::zero()) return ThePool().fixedStall;
  const Clock::duration least = std::chrono::milliseconds(kMinStallMs);
  const Clock::duration most = std::chrono::milliseconds(kMaxStallMs);
  return std::min(std::max(ThePool().typicalRun * kStallFactor, least), most);
}

// Notes the run time of a runner that finished.
void NoteRunTime(Clock::duration ran) ZQ_REQUIRES(ThePool().mutex) {
  ran = std::min<Clock::duration>(ran, std::chrono::milliseconds(kMaxStallMs));
  Clock::duration& typical = ThePool().typicalRun;
  typical += ran > typical ? (ran - typical) / 2 : (ran - typical) / 16;
}

// How many runners may be admitted at once now.
int Room() ZQ_REQUIRES(ThePool().mutex) { return ThePool().target * ThePool().boost; }

// Whether a runner handed over now has to wait in the queue.
bool MustQueue() ZQ_REQUIRES(ThePool().mutex) {
  return !ThePool().queued.empty() || ThePool().admitted >= Room();
}

// Takes the queue's first runner.
ThreadRunner* PopQueued() ZQ_REQUIRES(ThePool().mutex) {
  ThreadRunner* runner = ThePool().queued.front();
  ThePool().queued.pop_front();
  if (ThePool().queued.empty()) ThePool().boost = 1;
  return runner;
}

// A slot of the target came free other than by a worker that takes the next
// queued runner itself: the monitor admits one.
void RoomMade() ZQ_REQUIRES(ThePool().mutex) {
  if (!ThePool().queued.empty()) ThePool().monitorWake.Signal();
}

void MonitorMain();

#if defined(_WIN32)
unsigned __stdcall MonitorProc(void*) {
  MonitorMain();
  return 0;
}
#endif

// Starts the monitor thread unless it runs. False when no thread came about.
bool EnsureMonitor() ZQ_REQUIRES(ThePool().mutex) {
  if (ThePool().monitorRuns) return true;
#if defined(_WIN32)
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, &MonitorProc, nullptr, 0, nullptr);
  if (handle == 0) return false;
  CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
  try {
    std::thread(MonitorMain).detach();
  } catch (...) {
    return false;
  }
#endif
  ThePool().monitorRuns = true;
  return true;
}

// Queues the runner. False when it cannot wait there (no memory, no
// monitor): the caller admits it beyond the target.
bool Enqueue(ThreadRunner* runner) ZQ_REQUIRES(ThePool().mutex) {
  if (!EnsureMonitor()) return false;
  try {
    ThePool().queued.push_back(runner);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // While runners are queued the monitor watches the admitted ones; it
  // only sleeps without a deadline on an empty queue.
  if (ThePool().queued.size() == 1) {
    ThePool().monitorWake.Signal();
    // A burst begins: until its runners finish, their run time is unknown
    // (often far longer than that of runners that ran alone before).
    ThePool().typicalRun = std::max(ThePool().typicalRun, kHighestTypicalRun);
  }
  return true;
}

// Hands the runner to the worker that parked last, admitted. False when
// none is parked.
bool HandToParked(ThreadRunner* runner, Clock::time_point now) ZQ_REQUIRES(ThePool().mutex) {
  if (ThePool().parked.empty()) return false;
  // The worker cannot end before it sees the runner: it checks for one
  // under the lock before it leaves the parked list.
  Worker* worker = ThePool().parked.back();
  ThePool().parked.pop_back();
  Admit(worker, now);
  // A sleeping worker looks for the runner only once the lock is free; a
  // spinning one takes it at once, and it is stored last, so that the
  // worker does not finish the runner and then wait for the lock that this
  // thread still holds.
  worker->wake.Signal();
  worker->runner.store(runner, std::memory_order_release);
  return true;
}

void WorkerMain(Worker* worker) ZQ_EXCLUDES(ThePool().mutex);

#if defined(_WIN32)
unsigned __stdcall WorkerProc(void* worker) {
  WorkerMain(static_cast<Worker*>(worker));
  return 0;
}
#endif

// Starts a detached worker thread with its first runner. Returns false
// when no thread came about.
bool StartWorkerThread(Worker* worker) {
  if (TakeInjectedFailure()) return false;
#if defined(_WIN32)
  // A thread whose handle is closed at once is the Windows form of a
  // detached thread; std::thread's detach() on winpthreads now and then
  // loses a thread (it never runs) when many start at the same time.
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, &WorkerProc, worker, 0, nullptr);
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

// Gives the runner, admitted, to a parked worker or to a new worker thread
// (made with the lock let go). False when no thread could be made; nothing
// then counts the runner but active.
bool Launch(ThreadRunner* runner, Clock::time_point now) ZQ_REQUIRES(ThePool().mutex) {
  if (HandToParked(runner, now)) return true;
  // The plain operator new, which a host may replace together with its
  // operator delete: the worker is freed with delete.
  Worker* worker = nullptr;
  try {
    worker = new Worker(runner);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++ThePool().workers;
  ThePool().peakWorkers = std::max(ThePool().peakWorkers, ThePool().workers);
  Admit(worker, now);
  ThePool().mutex.Unlock();
  const bool started = StartWorkerThread(worker);
  ThePool().mutex.Lock();
  if (started) return true;
  Unadmit(worker);
  RoomMade();
  --ThePool().workers;
  ThePool().changed.SignalAll();
  delete worker;
  return false;
}

// Queues the runner or launches it. False when it had to be launched and
// no thread could be made.
bool Place(ThreadRunner* runner, Clock::time_point now) ZQ_REQUIRES(ThePool().mutex) {
  if (MustQueue() && Enqueue(runner)) return true;
  return Launch(runner, now);
}

// The monitor's body (see the head of this file).
void MonitorMain() ZQ_EXCLUDES(ThePool().mutex) {
  t_isMonitor = true;
  bool failureLogged = false;
  zq::MutexLock lock(&ThePool().mutex);
  for (;;) {
    if (ThePool().queued.empty()) {
      Wait(ThePool().monitorWake);
      continue;
    }
    if (ThePool().admitted < Room()) {
      ThreadRunner* runner = PopQueued();
      if (Launch(runner, Clock::now())) {
        failureLogged = false;
        continue;
      }
      ThePool().mutex.Unlock();
      std::this_thread::sleep_for(kRetryPause);
      ThePool().mutex.Lock();
      // Taken from the queue, the runner is admitted now, with room or not.
      if (Launch(runner, Clock::now())) {
        failureLogged = false;
        continue;
      }
      ThePool().mutex.Unlock();
      if (!failureLogged) {
        ZqHostLog("ZqThread::Start",
                  "could not create a thread, twice; running queued runners on the monitor thread");
        failureLogged = true;
      }
      RunHere(runner);
      ThePool().mutex.Lock();
      continue;
    }
    Worker* oldest = ThePool().oldest;
    if (oldest == nullptr) {  // not while the target is at least 1
      Wait(ThePool().monitorWake);
      continue;
    }
    const Clock::duration stallTime = StallTime();
    const Clock::time_point stalled = oldest->admittedAt + stallTime;
    const Clock::time_point now = Clock::now();
    if (now >= stalled) {
      Unadmit(oldest);
      if (ThePool().lastFinish + kBoostAfter * stallTime <= now &&
          ThePool().boostedAt + stallTime <= now && ThePool().boost < kMaxBoost) {
        ThePool().boost *= 2;
        ThePool().boostedAt = now;
      }
      continue;
    }
    WaitUntil(ThePool().monitorWake, stalled);
  }
}

// Called by a worker whose runner finished, with its runner's end counted:
// the queue's first runner when there is room for it (the worker is then
// admitted with it), else nullptr.
ThreadRunner* TakeQueued(Worker* worker, Clock::time_point now) ZQ_REQUIRES(ThePool().mutex) {
  if (ThePool().queued.empty() || ThePool().admitted >= Room()) return nullptr;
  ThreadRunner* runner = PopQueued();
  Admit(worker, now);
  return runner;
}

// Parks the worker; false when there is no room (the worker then no longer
// counts as one and is to end).
bool Park(Worker* worker, Clock::time_point now) ZQ_REQUIRES(ThePool().mutex) {
  bool parked = false;
  if (static_cast<int>(ThePool().parked.size()) < ThePool().maxIdle) {
    try {
      ThePool().parked.push_back(worker);
      parked = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!parked) {
    --ThePool().workers;
    ThePool().changed.SignalAll();
    return false;
  }
  worker->parkedAt = now;
  return true;
}

// Waits, parked, for the next runner. Returns it, or nullptr when the
// worker is to end (its idle time ran out, or it was told to leave); it
// then no longer counts as a worker.
ThreadRunner* WaitParked(Worker* worker) ZQ_REQUIRES(ThePool().mutex) {
  while (worker->runner.load() == nullptr && !worker->leave) {
    // The limits may change while the worker waits (ZqThreadSetIdleLimits
    // wakes every parked worker): the deadline is read afresh each time.
    const auto deadline = worker->parkedAt + std::chrono::milliseconds(ThePool().idleMs);
    if (!WaitUntil(worker->wake, deadline) && worker->runner.load() == nullptr &&
        !worker->leave) {
      std::vector<Worker*>& parked = ThePool().parked;
      parked.erase(std::find(parked.begin(), parked.end(), worker));
      worker->leave = true;
    }
  }
  ThreadRunner* runner = worker->runner.exchange(nullptr);
  if (runner == nullptr) {
    --ThePool().workers;
    ThePool().changed.SignalAll();
  }
  return runner;
}

// The body of every worker thread.
void WorkerMain(Worker* worker) ZQ_EXCLUDES(ThePool().mutex) {
  t_worker = worker;
  ThreadRunner* runner = worker->runner.exchange(nullptr);
  while (runner != nullptr) {
#if defined(__GLIBCXX__) && !defined(_WIN32)
    try {
      RunOnceAndFree(runner);
    } catch (abi::__forced_unwind&) {
      {
        zq::MutexLock lock(&ThePool().mutex);
        --ThePool().active;
        Unadmit(worker);
        RoomMade();
        --ThePool().workers;
        ThePool().changed.SignalAll();
      }
      t_worker = nullptr;
      delete worker;
      throw;
    }
#else
    RunOnceAndFree(runner);
#endif
    const Clock::time_point finished = Clock::now();
    ThePool().mutex.Lock();
    // The runner's end and the worker's next step (the next queued runner,
    // or parking) are one step, so that a caller that sees ActiveCount()
    // reach 0 finds the worker parked.
    --ThePool().active;
    NoteRunTime(finished - worker->admittedAt);
    ThePool().lastFinish = finished;
    ThePool().boost = 1;
    Unadmit(worker);
    ThePool().changed.SignalAll();
    runner = TakeQueued(worker, finished);
    if (runner == nullptr) {
      if (!Park(worker, finished)) {
        ThePool().mutex.Unlock();
        break;
      }
      ThePool().mutex.Unlock();
      if (SpinForRunner(worker->runner)) {
        // The runner was handed over with the worker out of the parked
        // list; the lock is not needed to take it, and waiting for it here
        // (the hand-over holds it a moment longer) would put this thread
        // to sleep.
        runner = worker->runner.exchange(nullptr);
        continue;
      }
      ThePool().mutex.Lock();
      runner = WaitParked(worker);
    }
    ThePool().mutex.Unlock();
  }
  t_worker = nullptr;
  delete worker;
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
  const Clock::time_point now = Clock::now();
  {
    zq::MutexLock lock(&ThePool().mutex);
    if (state_ != 0 || runner_ == nullptr) return;
    runner = runner_;
    state_ = 1;
    ++ThePool().active;
    // From here on this object may be deleted at any moment (the runner's
    // owner deletes itself inside Run()): only the local copy of the runner
    // pointer is used.
    if (Place(runner, now)) return;
  }
  std::this_thread::sleep_for(kRetryPause);
  bool placed = false;
  {
    zq::MutexLock lock(&ThePool().mutex);
    placed = Place(runner, Clock::now());
  }
  if (placed) {
    ZqHostLog("ZqThread::Start", "could not create a thread; the second attempt did");
    return;
  }
  ZqHostLog("ZqThread::Start",
            "could not create a thread, twice; running the runner on the calling thread");
  RunHere(runner);
}

int ZqThread::ActiveCount() {
  zq::MutexLock lock(&ThePool().mutex);
  return ThePool().active;
}

bool ZqThread::WaitForIdle(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  zq::MutexLock lock(&ThePool().mutex);
  while (ThePool().active != 0) {
    if (!WaitUntil(ThePool().changed, deadline)) return ThePool().active == 0;
  }
  return true;
}

void ZqThreadFailNextCreations(int count) { g_failCreations.store(count > 0 ? count : 0); }

void ZqThreadSetIdleLimits(int maxIdle, int idleMs) {
  zq::MutexLock lock(&ThePool().mutex);
  std::vector<Worker*>& parked = ThePool().parked;
  ThePool().maxIdle = maxIdle >= 0 ? maxIdle : kMaxIdle;
  ThePool().idleMs = idleMs >= 0 ? idleMs : kIdleMs;
  // The workers parked longest leave first.
  const std::size_t keep = static_cast<std::size_t>(ThePool().maxIdle);
  const std::size_t extra = parked.size() > keep ? parked.size() - keep : 0;
  for (std::size_t i = 0; i < extra; ++i) parked[i]->leave = true;
  // Every parked worker looks again: those told to leave end, the others
  // wait to their new deadline.
  for (Worker* worker : parked) worker->wake.Signal();
  parked.erase(parked.begin(), parked.begin() + static_cast<std::ptrdiff_t>(extra));
}

void ZqThreadSetConcurrency(int target, int stallMs) {
  zq::MutexLock lock(&ThePool().mutex);
  ThePool().target = target >= 0 ? std::max(target, 1) : DefaultTarget();
  ThePool().fixedStall =
      stallMs >= 0 ? Clock::duration(std::chrono::milliseconds(stallMs)) : Clock::duration(-1);
  // Room or stalls may have come about at once.
  ThePool().monitorWake.Signal();
}

int ZqThreadWorkerCount() {
  zq::MutexLock lock(&ThePool().mutex);
  return ThePool().workers;
}

int ZqThreadPeakWorkerCount() {
  zq::MutexLock lock(&ThePool().mutex);
  return ThePool().peakWorkers;
}

void ZqThreadResetPeakWorkerCount() {
  zq::MutexLock lock(&ThePool().mutex);
  ThePool().peakWorkers = ThePool().workers;
}

bool ZqThreadWaitForWorkers(int count, int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  zq::MutexLock lock(&ThePool().mutex);
  while (ThePool().workers > count) {
    if (!WaitUntil(ThePool().changed, deadline)) return ThePool().workers <= count;
  }
  return true;
}
