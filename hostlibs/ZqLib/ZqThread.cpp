// ZqThread on a pool of reused worker threads, with bounded concurrency.
//
// A ZqThread holds no thread: Start() hands the runner pointer to a worker
// thread, so that the object that owns the ZqThread may delete it (and
// itself) from inside Run(). state_ is 0 until Start() handed the runner
// over and 1 afterwards; reserved_ stays 0.
//
// Admission. At most target runners (the number of cores, at least 2)
// count at once; which ones count is the admission policy's business
// (ZqThreadAdmission.h): a runner counts from its admission until it
// finishes, except while it waits inside a blocking hint (ZqBlocking.h) or
// once it has run for the stall time without one (it is most likely
// blocked on something that gave no hint). Start() admits its runner at
// once while fewer than target count and none waits; otherwise the runner
// waits in a FIFO queue. A worker whose runner finished takes the queue's
// first runner, while there is room, before it parks; a runner that begins
// a hint launches the queue's first runner into the room it made, from its
// own thread, so that a burst of runners that all block gets its threads
// from as many threads at once. The monitor thread, started when a runner
// is first queued, waits without a time-out while nothing is queued; while
// runners are queued, it admits them into room made otherwise (a larger
// target, a failed launch) and waits until the runner that began to count
// first reaches the stall time. So a runner never waits behind blocked
// runners for long (behind hinted ones not at all), every blocked runner
// keeps a thread of its own, and no more than target runners compete for
// the cores and the host libraries' locks at once (more only while runners
// come back from their hints, or while none finishes: see the boost).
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
// variable until it is handed a runner or its idle time is over. A worker
// that is no longer in the parked list and holds no runner is to end.
//
// When no thread can be made (the system is out of threads or memory for a
// stack), Start() tries once more after a short pause and, failing again,
// runs the runner on the calling thread before it returns: the runner's
// work is done and its owner deletes itself all the same, later than the
// caller expected but never lost. The monitor does the same with a queued
// runner, on its own thread. The host log notes it (the monitor once until
// it makes a thread again).
//
// The pool is made on the heap at its first use and never destroyed: parked
// workers and the monitor wait on it while the process runs its static
// destructors and until the process ends. All of its state is guarded by
// its one mutex.
#include "ZqThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

#include "ZqBlocking.h"
#include "ZqLog.h"
#include "ZqMutex.h"
#include "ZqThreadAdmission.h"
#include "ZqThreadTesting.h"

namespace {

using zqthread::Admission;
using zqthread::AdmissionSlot;
using zqthread::Clock;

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

// ThreadRunner has no virtual destructor: runner types are trivially
// destructible, so only their memory is released, with the global operator
// that matches the new expression that made them.
void FreeRunner(ThreadRunner* runner) { ::operator delete(static_cast<void*>(runner)); }

// How many runners are running on this thread (more than one when a runner
// that runs on the calling thread starts another that does too).
thread_local int t_running = 0;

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

// One worker thread. Made with its first runner; freed by its own thread
// when it ends.
struct Worker {
  Worker(zq::Mutex* poolMutex, ThreadRunner* first) : wake(poolMutex), runner(first) {}

  // Bound to the pool's mutex.
  zq::CondVar wake;
  // The runner handed over, nullptr while none waits. Written under the
  // pool's lock; read without it by a spinning worker.
  std::atomic<ThreadRunner*> runner;
  // Its place in the pool's admission, which alone touches it (under the
  // pool's lock).
  AdmissionSlot slot;
};

// The worker that this thread is; nullptr on other threads.
thread_local Worker* t_worker = nullptr;
// Whether this thread is the monitor.
thread_local bool t_isMonitor = false;

class Pool {
 public:
  // The one pool of the process.
  static Pool& Instance();

  // ZqThread::Start on the thread's runner_ and state_ (read and set under
  // the pool's lock).
  void Start(ThreadRunner* const* runnerField, std::intptr_t* stateField) ZQ_EXCLUDES(mutex_);
  int ActiveCount() ZQ_EXCLUDES(mutex_);
  bool WaitForIdle(int timeoutMs) ZQ_EXCLUDES(mutex_);

  // The blocking hint of the runner on the worker's thread. BeginBlocking
  // is false when the runner was inside a hint already.
  bool BeginBlocking(Worker* worker) ZQ_EXCLUDES(mutex_);
  void EndBlocking(Worker* worker) ZQ_EXCLUDES(mutex_);

  // The test hooks (ZqThreadTesting.h).
  void SetIdleLimits(int maxIdle, int idleMs) ZQ_EXCLUDES(mutex_);
  void SetConcurrency(int target, int stallMs) ZQ_EXCLUDES(mutex_);
  int WorkerCount() ZQ_EXCLUDES(mutex_);
  int PeakWorkerCount() ZQ_EXCLUDES(mutex_);
  void ResetPeakWorkerCount() ZQ_EXCLUDES(mutex_);
  bool WaitForWorkers(int count, int timeoutMs) ZQ_EXCLUDES(mutex_);
  int CountingRunners() ZQ_EXCLUDES(mutex_);
  int QueuedRunners() ZQ_EXCLUDES(mutex_);

  // The bodies of the worker threads and of the monitor.
  void RunWorker(Worker* worker) ZQ_EXCLUDES(mutex_);
  void RunMonitor() ZQ_EXCLUDES(mutex_);

 private:
  // A parked worker and since when it waits.
  struct Parked {
    Worker* worker;
    Clock::time_point since;
  };

  Pool();

#if !defined(_WIN32)
  // The fork handlers (see ForgetWorkersInChild).
  static void LockBeforeFork() ZQ_ACQUIRE(instance_->mutex_);
  static void UnlockInParent() ZQ_RELEASE(instance_->mutex_);
  static void ForgetWorkersInChild() ZQ_RELEASE(instance_->mutex_);
  void ResetInChild() ZQ_RELEASE(mutex_);
#endif

  void RunHere(ThreadRunner* runner) ZQ_EXCLUDES(mutex_);
  void RoomMade() ZQ_REQUIRES(mutex_);
  bool EnsureMonitor() ZQ_REQUIRES(mutex_);
  bool Enqueue(ThreadRunner* runner) ZQ_REQUIRES(mutex_);
  bool HandToParked(ThreadRunner* runner, Clock::time_point now) ZQ_REQUIRES(mutex_);
  bool Launch(ThreadRunner* runner, Clock::time_point now) ZQ_REQUIRES(mutex_);
  bool Place(ThreadRunner* runner, Clock::time_point now) ZQ_REQUIRES(mutex_);
  ThreadRunner* TakeQueued(Worker* worker, Clock::time_point now) ZQ_REQUIRES(mutex_);
  bool Park(Worker* worker, Clock::time_point now) ZQ_REQUIRES(mutex_);
  ThreadRunner* WaitParked(Worker* worker) ZQ_REQUIRES(mutex_);
  std::vector<Parked>::iterator FindParked(const Worker* worker) ZQ_REQUIRES(mutex_);

  // Set once, before the fork handlers are registered; never freed.
  static Pool* instance_;

  zq::Mutex mutex_;
  // Signalled when active_ or workers_ falls.
  zq::CondVar changed_{&mutex_};
  // Wakes the monitor: the queue is no longer empty, or there may be room
  // for a queued runner that the monitor has to admit.
  zq::CondVar monitorWake_{&mutex_};
  Admission admission_ ZQ_GUARDED_BY(mutex_);
  int active_ ZQ_GUARDED_BY(mutex_) = 0;       // runners handed over (queued too), not finished
  int workers_ ZQ_GUARDED_BY(mutex_) = 0;      // worker threads: running a runner or parked
  int peakWorkers_ ZQ_GUARDED_BY(mutex_) = 0;  // the most workers at once
  std::vector<Parked> parked_ ZQ_GUARDED_BY(mutex_);  // the last parked at the back
  bool monitorRuns_ ZQ_GUARDED_BY(mutex_) = false;
  int maxIdle_ ZQ_GUARDED_BY(mutex_) = kMaxIdle;
  int idleMs_ ZQ_GUARDED_BY(mutex_) = kIdleMs;
};

Pool* Pool::instance_ = nullptr;

Pool::Pool() : admission_(DefaultTarget()) { parked_.reserve(kMaxIdle); }

Pool& Pool::Instance() {
  static Pool* pool = [] {
    Pool* made = new Pool;
    instance_ = made;
#if !defined(_WIN32)
    pthread_atfork(&LockBeforeFork, &UnlockInParent, &ForgetWorkersInChild);
#endif
    return made;
  }();
  return *pool;
}

#if !defined(_WIN32)
// A child process has only the thread that forked: the parked workers, the
// monitor, the other running runners and the queued ones (which are the
// parent's to run) are gone. The pool's lock is held across the fork, so
// that the child's copy of the state is whole.
void Pool::LockBeforeFork() { instance_->mutex_.Lock(); }
void Pool::UnlockInParent() { instance_->mutex_.Unlock(); }
void Pool::ForgetWorkersInChild() { instance_->ResetInChild(); }
void Pool::ResetInChild() {
  // The workers' objects stay as they are (their threads never run here);
  // the queued runners are dropped unrun. The forking thread's own runner
  // counts as it did (inside a hint or not).
  parked_.clear();
  admission_.ForgetAllBut(t_worker != nullptr ? &t_worker->slot : nullptr);
  workers_ = t_worker != nullptr ? 1 : 0;
  peakWorkers_ = workers_;
  active_ = t_running;
  monitorRuns_ = t_isMonitor;
  g_spinning.store(0);
  mutex_.Unlock();
}
#endif

// Runs a runner that no thread could be made for on this thread.
void Pool::RunHere(ThreadRunner* runner) {
  RunOnceAndFree(runner);
  zq::MutexLock lock(&mutex_);
  --active_;
  changed_.SignalAll();
}

// Room came about other than by a worker that takes the next queued runner
// itself: the monitor admits one.
void Pool::RoomMade() {
  if (admission_.queued() != 0) monitorWake_.Signal();
}

void MonitorMain() { Pool::Instance().RunMonitor(); }

#if defined(_WIN32)
unsigned __stdcall MonitorProc(void*) {
  MonitorMain();
  return 0;
}
#endif

// Starts the monitor thread unless it runs. False when no thread came about.
bool Pool::EnsureMonitor() {
  if (monitorRuns_) return true;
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
  monitorRuns_ = true;
  return true;
}

// Queues the runner. False when it cannot wait there (no memory, no
// monitor): the caller admits it beyond the target.
bool Pool::Enqueue(ThreadRunner* runner) {
  if (!EnsureMonitor()) return false;
  try {
    admission_.Enqueue(runner);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // While runners are queued the monitor watches the counting ones; it
  // only sleeps without a deadline on an empty queue.
  if (admission_.queued() == 1) monitorWake_.Signal();
  return true;
}

// Hands the runner to the worker that parked last, admitted. False when
// none is parked.
bool Pool::HandToParked(ThreadRunner* runner, Clock::time_point now) {
  if (parked_.empty()) return false;
  // The worker cannot end before it sees the runner: it checks for one
  // under the lock before it leaves the parked list.
  Worker* worker = parked_.back().worker;
  parked_.pop_back();
  admission_.Admit(&worker->slot, now);
  // A sleeping worker looks for the runner only once the lock is free; a
  // spinning one takes it at once, and it is stored last, so that the
  // worker does not finish the runner and then wait for the lock that this
  // thread still holds.
  worker->wake.Signal();
  worker->runner.store(runner, std::memory_order_release);
  return true;
}

void WorkerMain(Worker* worker) { Pool::Instance().RunWorker(worker); }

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
// then counts the runner but active_.
bool Pool::Launch(ThreadRunner* runner, Clock::time_point now) {
  if (HandToParked(runner, now)) return true;
  // The plain operator new, which a host may replace together with its
  // operator delete: the worker is freed with delete.
  Worker* worker = nullptr;
  try {
    worker = new Worker(&mutex_, runner);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++workers_;
  peakWorkers_ = std::max(peakWorkers_, workers_);
  admission_.Admit(&worker->slot, now);
  mutex_.Unlock();
  const bool started = StartWorkerThread(worker);
  mutex_.Lock();
  if (started) return true;
  admission_.Withdraw(&worker->slot);
  RoomMade();
  --workers_;
  changed_.SignalAll();
  delete worker;
  return false;
}

// Queues the runner or launches it. False when it had to be launched and
// no thread could be made.
bool Pool::Place(ThreadRunner* runner, Clock::time_point now) {
  if (admission_.MustQueue() && Enqueue(runner)) return true;
  return Launch(runner, now);
}

// The monitor's body (see the head of this file).
void Pool::RunMonitor() {
  t_isMonitor = true;
  bool failureLogged = false;
  zq::MutexLock lock(&mutex_);
  for (;;) {
    if (admission_.queued() == 0) {
      monitorWake_.Wait();
      continue;
    }
    if (admission_.CanAdmitQueued()) {
      ThreadRunner* runner = admission_.PopQueued();
      if (Launch(runner, Clock::now())) {
        failureLogged = false;
        continue;
      }
      lock.Unlock();
      std::this_thread::sleep_for(kRetryPause);
      lock.Lock();
      // Taken from the queue, the runner is admitted now, with room or not.
      if (Launch(runner, Clock::now())) {
        failureLogged = false;
        continue;
      }
      lock.Unlock();
      if (!failureLogged) {
        ZqHostLog("ZqThread::Start",
                  "could not create a thread, twice; running queued runners on the monitor thread");
        failureLogged = true;
      }
      RunHere(runner);
      lock.Lock();
      continue;
    }
    const Clock::time_point stall = admission_.NextStall();
    if (stall == Clock::time_point::max()) {  // none counts: not while there is no room
      monitorWake_.Wait();
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= stall) {
      admission_.Tick(now);
      continue;
    }
    monitorWake_.WaitUntil(stall);
  }
}

// Called by a worker whose runner finished, with its runner's end counted:
// the queue's first runner when there is room for it (the worker is then
// admitted with it), else nullptr.
ThreadRunner* Pool::TakeQueued(Worker* worker, Clock::time_point now) {
  if (!admission_.CanAdmitQueued()) return nullptr;
  ThreadRunner* runner = admission_.PopQueued();
  admission_.Admit(&worker->slot, now);
  return runner;
}

// Parks the worker; false when there is no room (the worker then no longer
// counts as one and is to end).
bool Pool::Park(Worker* worker, Clock::time_point now) {
  bool parked = false;
  if (static_cast<int>(parked_.size()) < maxIdle_) {
    try {
      parked_.push_back(Parked{worker, now});
      parked = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!parked) {
    --workers_;
    changed_.SignalAll();
  }
  return parked;
}

std::vector<Pool::Parked>::iterator Pool::FindParked(const Worker* worker) {
  return std::find_if(parked_.begin(), parked_.end(),
                      [worker](const Parked& entry) { return entry.worker == worker; });
}

// Waits, parked, for the next runner. Returns it, or nullptr when the
// worker is to end (its idle time ran out, or it was taken out of the
// parked list); it then no longer counts as a worker.
ThreadRunner* Pool::WaitParked(Worker* worker) {
  while (worker->runner.load() == nullptr) {
    const auto entry = FindParked(worker);
    if (entry == parked_.end()) break;  // told to leave
    // The limits may change while the worker waits (SetIdleLimits wakes
    // every parked worker): the deadline is read afresh each time.
    const auto deadline = entry->since + std::chrono::milliseconds(idleMs_);
    if (!worker->wake.WaitUntil(deadline) && worker->runner.load() == nullptr) {
      const auto expired = FindParked(worker);
      if (expired != parked_.end()) parked_.erase(expired);
    }
  }
  ThreadRunner* runner = worker->runner.exchange(nullptr);
  if (runner == nullptr) {
    --workers_;
    changed_.SignalAll();
  }
  return runner;
}

// The body of every worker thread.
void Pool::RunWorker(Worker* worker) {
  t_worker = worker;
  ThreadRunner* runner = worker->runner.exchange(nullptr);
  while (runner != nullptr) {
#if defined(__GLIBCXX__) && !defined(_WIN32)
    try {
      RunOnceAndFree(runner);
    } catch (abi::__forced_unwind&) {
      {
        zq::MutexLock lock(&mutex_);
        --active_;
        admission_.Withdraw(&worker->slot);
        RoomMade();
        --workers_;
        changed_.SignalAll();
      }
      t_worker = nullptr;
      delete worker;
      throw;
    }
#else
    RunOnceAndFree(runner);
#endif
    const Clock::time_point finished = Clock::now();
    mutex_.Lock();
    // The runner's end and the worker's next step (the next queued runner,
    // or parking) are one step, so that a caller that sees ActiveCount()
    // reach 0 finds the worker parked.
    --active_;
    admission_.Finish(&worker->slot, finished);
    changed_.SignalAll();
    runner = TakeQueued(worker, finished);
    if (runner == nullptr) {
      if (!Park(worker, finished)) {
        mutex_.Unlock();
        break;
      }
      mutex_.Unlock();
      if (SpinForRunner(worker->runner)) {
        // The runner was handed over with the worker out of the parked
        // list; the lock is not needed to take it, and waiting for it here
        // (the hand-over holds it a moment longer) would put this thread
        // to sleep.
        runner = worker->runner.exchange(nullptr);
        continue;
      }
      mutex_.Lock();
      runner = WaitParked(worker);
    }
    mutex_.Unlock();
  }
  t_worker = nullptr;
  delete worker;
}

void Pool::Start(ThreadRunner* const* runnerField, std::intptr_t* stateField) {
  ThreadRunner* runner = nullptr;
  const Clock::time_point now = Clock::now();
  {
    zq::MutexLock lock(&mutex_);
    if (*stateField != 0 || *runnerField == nullptr) return;
    runner = *runnerField;
    *stateField = 1;
    ++active_;
    // From here on the ZqThread may be deleted at any moment (the runner's
    // owner deletes itself inside Run()): only the local copy of the runner
    // pointer is used.
    if (Place(runner, now)) return;
  }
  std::this_thread::sleep_for(kRetryPause);
  bool placed = false;
  {
    zq::MutexLock lock(&mutex_);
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

bool Pool::BeginBlocking(Worker* worker) {
  const Clock::time_point now = Clock::now();
  zq::MutexLock lock(&mutex_);
  if (!admission_.BeginBlocking(&worker->slot, now)) return false;
  if (!admission_.CanAdmitQueued()) return true;
  // The room this runner made goes to the queue's first runner at once.
  ThreadRunner* next = admission_.PopQueued();
  if (Launch(next, now)) return true;
  // No thread came about: the monitor tries again, as with any queued
  // runner; with no room in the queue either, the runner runs here, before
  // this one blocks.
  try {
    admission_.Requeue(next);
    monitorWake_.Signal();
    return true;
  } catch (const std::bad_alloc&) {
  }
  lock.Unlock();
  RunHere(next);
  return true;
}

void Pool::EndBlocking(Worker* worker) {
  const Clock::time_point now = Clock::now();
  zq::MutexLock lock(&mutex_);
  const bool wasNone = admission_.counting() == 0;
  admission_.EndBlocking(&worker->slot, now);
  // The monitor waits for the first to reach the stall time; with none
  // counting before, it may wait for nothing.
  if (wasNone && admission_.queued() != 0) monitorWake_.Signal();
}

int Pool::ActiveCount() {
  zq::MutexLock lock(&mutex_);
  return active_;
}

bool Pool::WaitForIdle(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  zq::MutexLock lock(&mutex_);
  while (active_ != 0) {
    if (!changed_.WaitUntil(deadline)) return active_ == 0;
  }
  return true;
}

void Pool::SetIdleLimits(int maxIdle, int idleMs) {
  zq::MutexLock lock(&mutex_);
  maxIdle_ = maxIdle >= 0 ? maxIdle : kMaxIdle;
  idleMs_ = idleMs >= 0 ? idleMs : kIdleMs;
  // The workers parked longest leave first: out of the parked list and
  // holding no runner, they end once they look again.
  const std::size_t keep = static_cast<std::size_t>(maxIdle_);
  const std::size_t extra = parked_.size() > keep ? parked_.size() - keep : 0;
  // Every parked worker looks again: those told to leave end, the others
  // wait to their new deadline.
  for (const Parked& entry : parked_) entry.worker->wake.Signal();
  parked_.erase(parked_.begin(), parked_.begin() + static_cast<std::ptrdiff_t>(extra));
}

void Pool::SetConcurrency(int target, int stallMs) {
  zq::MutexLock lock(&mutex_);
  admission_.SetTarget(target >= 0 ? target : DefaultTarget());
  admission_.SetFixedStall(stallMs >= 0 ? Clock::duration(std::chrono::milliseconds(stallMs))
                                        : Clock::duration(-1));
  // Room or stalls may have come about at once.
  monitorWake_.Signal();
}

int Pool::WorkerCount() {
  zq::MutexLock lock(&mutex_);
  return workers_;
}

int Pool::PeakWorkerCount() {
  zq::MutexLock lock(&mutex_);
  return peakWorkers_;
}

void Pool::ResetPeakWorkerCount() {
  zq::MutexLock lock(&mutex_);
  peakWorkers_ = workers_;
}

bool Pool::WaitForWorkers(int count, int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  zq::MutexLock lock(&mutex_);
  while (workers_ > count) {
    if (!changed_.WaitUntil(deadline)) return workers_ <= count;
  }
  return true;
}

int Pool::CountingRunners() {
  zq::MutexLock lock(&mutex_);
  return admission_.counting();
}

int Pool::QueuedRunners() {
  zq::MutexLock lock(&mutex_);
  return static_cast<int>(admission_.queued());
}

}  // namespace

ZqThread::ZqThread(ThreadRunner* runner) : runner_(runner), state_(0), reserved_(0) {}

ZqThread::~ZqThread() {
  // May run on this thread's own thread (the owner deletes itself inside
  // Run()): never waits. Once started, the runner belongs to the thread.
  if (state_ == 0 && runner_ != nullptr) FreeRunner(runner_);
}

void ZqThread::Start() { Pool::Instance().Start(&runner_, &state_); }

int ZqThread::ActiveCount() { return Pool::Instance().ActiveCount(); }

bool ZqThread::WaitForIdle(int timeoutMs) { return Pool::Instance().WaitForIdle(timeoutMs); }

ZqBlockingScope::ZqBlockingScope() : worker_(nullptr) {
  Worker* worker = t_worker;
  if (worker != nullptr && Pool::Instance().BeginBlocking(worker)) worker_ = worker;
}

ZqBlockingScope::~ZqBlockingScope() {
  if (worker_ != nullptr) Pool::Instance().EndBlocking(static_cast<Worker*>(worker_));
}

void ZqThreadFailNextCreations(int count) { g_failCreations.store(count > 0 ? count : 0); }

void ZqThreadSetIdleLimits(int maxIdle, int idleMs) {
  Pool::Instance().SetIdleLimits(maxIdle, idleMs);
}

void ZqThreadSetConcurrency(int target, int stallMs) {
  Pool::Instance().SetConcurrency(target, stallMs);
}

int ZqThreadWorkerCount() { return Pool::Instance().WorkerCount(); }

int ZqThreadPeakWorkerCount() { return Pool::Instance().PeakWorkerCount(); }

void ZqThreadResetPeakWorkerCount() { Pool::Instance().ResetPeakWorkerCount(); }

bool ZqThreadWaitForWorkers(int count, int timeoutMs) {
  return Pool::Instance().WaitForWorkers(count, timeoutMs);
}

int ZqThreadCountingRunners() { return Pool::Instance().CountingRunners(); }

int ZqThreadQueuedRunners() { return Pool::Instance().QueuedRunners(); }
