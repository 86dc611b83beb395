// ZqThread: runs its runner once on a detached thread, survives its owner
// deleting it from inside Run(), frees the runner with ::operator delete,
// catches what Run() throws, counts running threads, runs the runner on
// the calling thread when no thread can be made, reuses parked worker
// threads, which end when their idle time runs out, and admits about as many
// runners at once as there are cores, the others queued in order but never
// behind runners that block: those inside a blocking hint at once, the
// others once they have run for the stall time.
#include "ZqThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/SilentServer.h"
#endif

#include "FilesAndLatches.h"
#include "ZqBlocking.h"
#include "ZqLog.h"
#include "ZqThreadTesting.h"

// --- Watching what ::operator delete frees --------------------------------
// The runner's type has no virtual destructor and ZqThread frees it with
// the global operator: the test program replaces that operator to see it.
// (A DLL on Windows calls its own runtime's operator, so there the check
// is skipped.)
namespace {

constexpr int kSlots = 1024;
std::atomic<void*> g_watched[kSlots];
std::atomic<int> g_freed[kSlots];
std::atomic<int> g_nextSlot{0};

void NoteFree(void* pointer) {
  if (pointer == nullptr) return;
  for (int i = 0; i < kSlots; ++i) {
    void* expected = pointer;
    if (g_watched[i].load(std::memory_order_relaxed) == pointer &&
        g_watched[i].compare_exchange_strong(expected, nullptr)) {
      g_freed[i].fetch_add(1);
      return;
    }
  }
}

// Returns the slot whose count says how often pointer was freed. Slots go
// round (a test watches fewer than kSlots pointers, all freed by its end),
// so that the tests may run repeatedly in one process.
int Watch(void* pointer) {
  const int slot = g_nextSlot.fetch_add(1) % kSlots;
  g_freed[slot] = 0;
  g_watched[slot] = pointer;
  return slot;
}

int FreedCount(int slot) { return g_freed[slot].load(); }

}  // namespace

// Kept out of line so that the compiler does not pair the free() below with
// the new expressions of this file.
#if defined(__GNUC__)
#define ZQ_TEST_NOINLINE __attribute__((noinline))
#else
#define ZQ_TEST_NOINLINE
#endif

ZQ_TEST_NOINLINE void* operator new(std::size_t size) {
  void* pointer = std::malloc(size != 0 ? size : 1);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}
ZQ_TEST_NOINLINE void operator delete(void* pointer) noexcept {
  NoteFree(pointer);
  std::free(pointer);
}
ZQ_TEST_NOINLINE void operator delete(void* pointer, std::size_t) noexcept {
  NoteFree(pointer);
  std::free(pointer);
}

namespace {

using testsupport::Gate;
using testsupport::Latch;

#if defined(_WIN32)
constexpr bool kCanWatchFrees = false;
#else
constexpr bool kCanWatchFrees = true;
#endif

// What a runner reports; the runner itself stays trivially destructible.
struct Report {
  std::atomic<int> runs{0};
  std::atomic<bool> otherThread{false};
  std::thread::id starter = std::this_thread::get_id();
  Gate ran;
};

class ReportingRunner : public ThreadRunner {
 public:
  ReportingRunner(Report* report, Gate* hold) : report_(report), hold_(hold) {}
  int Run() override {
    report_->otherThread = std::this_thread::get_id() != report_->starter;
    report_->runs.fetch_add(1);
    if (hold_ != nullptr) hold_->Wait();
    report_->ran.Open();
    return 7;
  }

 private:
  Report* report_;
  Gate* hold_;
};

enum class Throw { kStdException, kInt };

class ThrowingRunner : public ThreadRunner {
 public:
  explicit ThrowingRunner(Throw what) : what_(what) {}
  int Run() override {
    if (what_ == Throw::kStdException) throw std::runtime_error("runner failure 4711");
    throw 42;
  }

 private:
  Throw what_;
};

// A job in the shape of the song cache's: it owns its ZqThread, whose
// runner calls a member, and deletes itself at the end of that member.
class SelfDeletingJob {
 public:
  SelfDeletingJob(std::atomic<int>* destroyed, int* runnerSlot)
      : destroyed_(destroyed),
        runner_(new MemberFunctionRunner<SelfDeletingJob>(this, &SelfDeletingJob::RunJob)),
        thread_(runner_) {
    *runnerSlot = Watch(runner_);
  }
  ~SelfDeletingJob() { destroyed_->fetch_add(1); }

  void Start() { thread_.Start(); }

 private:
  int RunJob() {
    // Touch the members, as a real job does, before the end.
    values_.assign(64, 1);
    delete this;
    return 0;
  }

  std::atomic<int>* destroyed_;
  std::vector<int> values_;
  ThreadRunner* runner_;
  ZqThread thread_;
};

TEST(ZqThreadTest, RunsTheRunnerOnceOnAnotherThreadThenFreesIt) {
  Report report;
  auto* runner = new ReportingRunner(&report, nullptr);
  const int slot = Watch(runner);
  ZqThread thread(runner);
  EXPECT_EQ(0, report.runs.load()) << "the constructor starts nothing";
  thread.Start();
  ASSERT_TRUE(report.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, report.runs.load());
  EXPECT_TRUE(report.otherThread.load());
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(slot));
  }
}

TEST(ZqThreadTest, OwnerMayDeleteItselfFromInsideRun) {
  // Many at once, so that a Start() that touched its object after the
  // thread began would meet freed memory (caught by AddressSanitizer). The
  // second round finds parked workers and hands its jobs over to them.
  constexpr int kJobs = 64;
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> destroyed{0};
    std::vector<int> slots(kJobs);
    for (int i = 0; i < kJobs; ++i) (new SelfDeletingJob(&destroyed, &slots[i]))->Start();
    ASSERT_TRUE(ZqThread::WaitForIdle(30000));
    EXPECT_EQ(kJobs, destroyed.load()) << "round " << round;
    if (kCanWatchFrees) {
      for (int i = 0; i < kJobs; ++i) EXPECT_EQ(1, FreedCount(slots[i])) << "job " << i;
    }
    if (round == 0) {
      EXPECT_GT(ZqThreadWorkerCount(), 0) << "the first round's workers are parked";
    }
  }
}

TEST(ZqThreadTest, NeverStartedThreadFreesItsRunner) {
  Report report;
  auto* runner = new ReportingRunner(&report, nullptr);
  const int slot = Watch(runner);
  { ZqThread thread(runner); }
  EXPECT_EQ(0, report.runs.load());
  EXPECT_EQ(0, ZqThread::ActiveCount());
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(slot));
  }
}

TEST(ZqThreadTest, StartRunsOnceHoweverOftenAndFromWhereverItIsCalled) {
  Report report;
  Gate hold;
  auto* runner = new ReportingRunner(&report, &hold);
  const int slot = Watch(runner);
  ZqThread thread(runner);
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) starters.emplace_back([&thread] { thread.Start(); });
  for (auto& starter : starters) starter.join();
  thread.Start();
  hold.Open();
  ASSERT_TRUE(report.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, report.runs.load());
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(slot));
  }
}

TEST(ZqThreadTest, DestructorDoesNotWaitForTheThread) {
  Report report;
  Gate hold;
  auto* thread = new ZqThread(new ReportingRunner(&report, &hold));
  thread->Start();
  delete thread;  // would hang here if the destructor waited
  EXPECT_FALSE(report.ran.IsOpen());
  EXPECT_EQ(1, ZqThread::ActiveCount());
  hold.Open();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, report.runs.load());
}

TEST(ZqThreadTest, ActiveCountAndWaitForIdleFollowTheRunningThreads) {
  constexpr int kThreads = 4;
  Report reports[kThreads];
  Gate hold;
  std::vector<ZqThread*> threads;
  for (auto& report : reports) threads.push_back(new ZqThread(new ReportingRunner(&report, &hold)));
  EXPECT_EQ(0, ZqThread::ActiveCount());
  EXPECT_TRUE(ZqThread::WaitForIdle(0));
  for (ZqThread* thread : threads) thread->Start();
  EXPECT_EQ(kThreads, ZqThread::ActiveCount());
  EXPECT_FALSE(ZqThread::WaitForIdle(20));
  hold.Open();
  EXPECT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(0, ZqThread::ActiveCount());
  for (ZqThread* thread : threads) delete thread;
}

class ZqThreadExceptionTest : public ::testing::TestWithParam<Throw> {};

TEST_P(ZqThreadExceptionTest, ExceptionFromRunIsCaughtLoggedAndTheRunnerFreed) {
  testsupport::ScratchSubdirectory logs{"zqhostlibs"};
  YL_SetLogDirectory(logs.str().c_str());
  auto* runner = new ThrowingRunner(GetParam());
  const int slot = Watch(runner);
  ZqThread thread(runner);
  thread.Start();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(slot));
  }
  const std::string log = testsupport::ReadFile(logs / ZQ_HOST_LOG_FILE);
  EXPECT_NE(std::string::npos, log.find("ZqThread::Run"));
  EXPECT_NE(std::string::npos,
            log.find(GetParam() == Throw::kStdException ? "runner failure 4711" : "unknown type"))
      << log;
  YL_SetLogDirectory(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZqThreadExceptionTest,
                         ::testing::Values(Throw::kStdException, Throw::kInt));

// Waits until no runner runs and lets every parked worker go, the pool's
// limits back at their defaults: the next Start makes a thread.
::testing::AssertionResult NoWorkersLeft() {
  if (!ZqThread::WaitForIdle(30000)) return ::testing::AssertionFailure() << "runners still run";
  ZqThreadSetIdleLimits(0, -1);
  const bool gone = ZqThreadWaitForWorkers(0, 30000);
  ZqThreadSetIdleLimits(-1, -1);
  if (!gone) return ::testing::AssertionFailure() << "parked workers did not end";
  return ::testing::AssertionSuccess();
}

// Thread creation made to fail (ZqThreadFailNextCreations), with the host
// log in a scratch directory and no parked worker (which Start would use
// without creating a thread), also when the tests share one process.
class ZqThreadCreationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(NoWorkersLeft());
    YL_SetLogDirectory(logs_.str().c_str());
  }
  void TearDown() override {
    ZqThreadFailNextCreations(0);
    YL_SetLogDirectory(nullptr);
  }
  std::string HostLog() const { return testsupport::ReadFile(logs_ / ZQ_HOST_LOG_FILE); }

 private:
  testsupport::ScratchSubdirectory logs_{"zqhostlibs"};
};

TEST_F(ZqThreadCreationFailureTest, OneFailedCreationIsRetriedOnANewThread) {
  ZqThreadFailNextCreations(1);
  Report report;
  auto* runner = new ReportingRunner(&report, nullptr);
  const int slot = Watch(runner);
  ZqThread thread(runner);
  thread.Start();
  ASSERT_TRUE(report.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, report.runs.load());
  EXPECT_TRUE(report.otherThread.load());
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(slot));
  }
  EXPECT_NE(std::string::npos, HostLog().find("the second attempt did")) << HostLog();
}

TEST_F(ZqThreadCreationFailureTest, WithNoThreadTheRunnerRunsOnTheCallingThreadBeforeStartReturns) {
  ZqThreadFailNextCreations(2);
  Report report;
  auto* runner = new ReportingRunner(&report, nullptr);
  const int slot = Watch(runner);
  ZqThread thread(runner);
  thread.Start();
  EXPECT_EQ(1, report.runs.load());
  EXPECT_FALSE(report.otherThread.load());
  EXPECT_EQ(0, ZqThread::ActiveCount());
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(slot));
  }
  thread.Start();  // started once already: nothing more
  EXPECT_EQ(1, report.runs.load());
  const std::string log = HostLog();
  EXPECT_NE(std::string::npos, log.find("ZqThread::Start")) << log;
  EXPECT_NE(std::string::npos, log.find("running the runner on the calling thread")) << log;
}

TEST_F(ZqThreadCreationFailureTest, OwnerMayDeleteItselfFromARunOnTheCallingThread) {
  // Start() must not touch its object once the runner ran: the job and its
  // ZqThread are gone by then (AddressSanitizer would see the use).
  ZqThreadFailNextCreations(2);
  std::atomic<int> destroyed{0};
  int slot = 0;
  (new SelfDeletingJob(&destroyed, &slot))->Start();
  EXPECT_EQ(1, destroyed.load());
  EXPECT_EQ(0, ZqThread::ActiveCount());
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(slot));
  }
}

// --- Reused workers ----------------------------------------------------------
// Each test starts from no worker at all and sets the pool's limits; the
// defaults come back at the end.
class ZqThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(NoWorkersLeft());
  }
  void TearDown() override {
    ZqThreadFailNextCreations(0);
    ZqThreadSetIdleLimits(-1, -1);
    ZqThreadSetConcurrency(-1, -1);
  }
};

// Which runner of a test this thread has run last; 0 on a thread that ran
// none of them. A thread made anew starts at 0 even when it gets the id of
// a thread that ended.
thread_local int t_lastRunner = 0;

struct Visit {
  int before = -1;  // t_lastRunner when the runner began
  Gate ran;
};

class MarkingRunner : public ThreadRunner {
 public:
  MarkingRunner(Visit* visit, int mark) : visit_(visit), mark_(mark) {}
  int Run() override {
    visit_->before = t_lastRunner;
    t_lastRunner = mark_;
    visit_->ran.Open();
    return 0;
  }

 private:
  Visit* visit_;
  int mark_;
};

TEST_F(ZqThreadPoolTest, AWorkerRunsTheNextRunnerAfterItsFirstAndParkedDoesNotCountAsActive) {
  Visit first;
  Visit second;
  auto* firstRunner = new MarkingRunner(&first, 1);
  auto* secondRunner = new MarkingRunner(&second, 2);
  const int firstSlot = Watch(firstRunner);
  const int secondSlot = Watch(secondRunner);
  ZqThread firstThread(firstRunner);
  ZqThread secondThread(secondRunner);

  firstThread.Start();
  ASSERT_TRUE(first.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(0, first.before) << "the first runner has a thread of its own";
  EXPECT_EQ(0, ZqThread::ActiveCount());
  EXPECT_EQ(1, ZqThreadWorkerCount()) << "its worker waits for more";

  secondThread.Start();
  ASSERT_TRUE(second.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, second.before) << "the second runner ran on the first one's thread";
  EXPECT_EQ(1, ZqThreadWorkerCount());
  EXPECT_EQ(0, t_lastRunner) << "not on the test's thread";
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(firstSlot));
    EXPECT_EQ(1, FreedCount(secondSlot));
  }
}

TEST_F(ZqThreadPoolTest, AParkedWorkerEndsWhenItsIdleTimeRunsOutAndTheNextStartMakesANewOne) {
  ZqThreadSetIdleLimits(-1, 20);
  Visit first;
  ZqThread firstThread(new MarkingRunner(&first, 1));
  firstThread.Start();
  ASSERT_TRUE(first.ran.Wait());
  ASSERT_TRUE(ZqThreadWaitForWorkers(0, 30000)) << "the parked worker never ended";
  EXPECT_EQ(0, ZqThread::ActiveCount());

  // A long idle time again: the next worker must be a new thread and stay.
  ZqThreadSetIdleLimits(-1, -1);
  Visit second;
  ZqThread secondThread(new MarkingRunner(&second, 2));
  secondThread.Start();
  ASSERT_TRUE(second.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(0, second.before);
  EXPECT_EQ(1, ZqThreadWorkerCount());

  // A shorter idle time reaches a worker that is parked already.
  ZqThreadSetIdleLimits(-1, 0);
  EXPECT_TRUE(ZqThreadWaitForWorkers(0, 30000));
}

TEST_F(ZqThreadPoolTest, AtMostTheSetNumberOfWorkersStayParked) {
  // Six runners at once need six workers; when they are done, three stay.
  constexpr int kRunners = 6;
  ZqThreadSetIdleLimits(3, -1);
  ZqThreadSetConcurrency(kRunners, -1);
  Report reports[kRunners];
  Gate hold;
  std::vector<ZqThread*> threads;
  for (auto& report : reports) threads.push_back(new ZqThread(new ReportingRunner(&report, &hold)));
  for (ZqThread* thread : threads) thread->Start();
  EXPECT_EQ(kRunners, ZqThreadWorkerCount());
  hold.Open();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(3, ZqThreadWorkerCount());
  for (const auto& report : reports) EXPECT_EQ(1, report.runs.load());

  // Fewer allowed: the extra parked workers end; none allowed: all do.
  ZqThreadSetIdleLimits(1, -1);
  EXPECT_TRUE(ZqThreadWaitForWorkers(1, 30000));
  EXPECT_EQ(1, ZqThreadWorkerCount());
  ZqThreadSetIdleLimits(0, -1);
  EXPECT_TRUE(ZqThreadWaitForWorkers(0, 30000));
  for (ZqThread* thread : threads) delete thread;
}

// How many runners are admitted at once, and after how long a running one
// no longer counts (ZqThreadSetConcurrency).
struct Concurrency {
  const char* name;
  int target;
  int stallMs;
};

class ZqThreadManyStartsTest : public ZqThreadPoolTest,
                               public ::testing::WithParamInterface<Concurrency> {};

TEST_P(ZqThreadManyStartsTest, ManyStartsAtOnceRunEachRunnerOnceOnParkedAndNewWorkers) {
  // A few parked workers to begin with, and fewer parking places than
  // runners at once: Starts race for parked workers, create new ones, queue
  // runners beyond the target, and workers take queued runners, park and
  // end while others start.
  ZqThreadSetIdleLimits(4, -1);
  {
    Gate hold;
    Report warm[4];
    std::vector<ZqThread*> threads;
    for (auto& report : warm) threads.push_back(new ZqThread(new ReportingRunner(&report, &hold)));
    for (ZqThread* thread : threads) thread->Start();
    hold.Open();
    ASSERT_TRUE(ZqThread::WaitForIdle(30000));
    for (ZqThread* thread : threads) delete thread;
  }
  ASSERT_EQ(4, ZqThreadWorkerCount());
  ZqThreadSetConcurrency(GetParam().target, GetParam().stallMs);
  ZqThreadResetPeakWorkerCount();

  constexpr int kStarters = 8;
  constexpr int kPerStarter = 50;
  constexpr int kJobs = kStarters * kPerStarter;
  std::vector<std::atomic<int>> runs(kJobs);
  std::vector<int> slots(kJobs);
  Latch done(kJobs);
  struct CountingRunner : ThreadRunner {
    CountingRunner(std::atomic<int>* runs, Latch* done) : runs_(runs), done_(done) {}
    int Run() override {
      runs_->fetch_add(1);
      done_->CountDown();
      return 0;
    }
    std::atomic<int>* runs_;
    Latch* done_;
  };
  std::vector<ZqThread*> threads(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    auto* runner = new CountingRunner(&runs[i], &done);
    slots[i] = Watch(runner);
    threads[i] = new ZqThread(runner);
  }
  Gate go;
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      go.Wait();
      for (int i = s * kPerStarter; i < (s + 1) * kPerStarter; ++i) threads[i]->Start();
    });
  }
  go.Open();
  for (auto& starter : starters) starter.join();
  ASSERT_TRUE(done.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(1, runs[i].load()) << "runner " << i;
    if (kCanWatchFrees) {
      EXPECT_EQ(1, FreedCount(slots[i])) << "runner " << i;
    }
  }
  EXPECT_EQ(0, ZqThread::ActiveCount());
  EXPECT_LE(ZqThreadWorkerCount(), 4);
  EXPECT_GE(ZqThreadWorkerCount(), 1);
  if (GetParam().target > 0 && GetParam().target <= 4 && GetParam().stallMs >= 60000) {
    // Never more than target running and no runner deemed blocked: the four
    // parked workers did all the work, and no thread was made.
    EXPECT_EQ(4, ZqThreadPeakWorkerCount());
  }
  for (ZqThread* thread : threads) delete thread;
}

INSTANTIATE_TEST_SUITE_P(
    Admission, ZqThreadManyStartsTest,
    ::testing::Values(Concurrency{"Default", -1, -1}, Concurrency{"TwoEachDeemedBlockedAtOnce", 2, 0},
                      Concurrency{"TwoNoneDeemedBlocked", 2, 60000}),
    [](const ::testing::TestParamInfo<Concurrency>& info) { return std::string(info.param.name); });

// --- Admission -----------------------------------------------------------------
// A runner that waits on the test's gate, noting that it is inside Run().
class BlockingRunner : public ThreadRunner {
 public:
  BlockingRunner(Latch* inside, Gate* hold) : inside_(inside), hold_(hold) {}
  int Run() override {
    inside_->CountDown();
    hold_->Wait();
    return 0;
  }

 private:
  Latch* inside_;
  Gate* hold_;
};

// Notes the order in which runners began and the threads they ran on.
struct Order {
  std::mutex mutex;
  std::vector<int> marks;
  std::vector<std::thread::id> threads;
};

class OrderRunner : public ThreadRunner {
 public:
  OrderRunner(Order* order, int mark) : order_(order), mark_(mark) {}
  int Run() override {
    std::lock_guard<std::mutex> lock(order_->mutex);
    order_->marks.push_back(mark_);
    order_->threads.push_back(std::this_thread::get_id());
    return 0;
  }

 private:
  Order* order_;
  int mark_;
};

TEST_F(ZqThreadPoolTest, RunnersBeyondTheTargetWaitTheirTurnInStartOrderAndCountAsActive) {
  // One runner at a time and none deemed blocked: while the first one runs,
  // the others wait, on no thread of their own, and then run in the order
  // they were started, on the first one's worker.
  constexpr int kQueued = 5;
  ZqThreadSetConcurrency(1, 60000);
  Latch inside(1);
  Gate hold;
  ZqThread first(new BlockingRunner(&inside, &hold));
  first.Start();
  ASSERT_TRUE(inside.Wait());
  Order order;
  std::vector<ZqThread*> threads;
  for (int i = 0; i < kQueued; ++i) threads.push_back(new ZqThread(new OrderRunner(&order, i)));
  for (ZqThread* thread : threads) thread->Start();
  EXPECT_EQ(1 + kQueued, ZqThread::ActiveCount()) << "queued runners count as active";
  EXPECT_FALSE(ZqThread::WaitForIdle(0));
  EXPECT_EQ(1, ZqThreadWorkerCount()) << "no thread made for a queued runner";

  hold.Open();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(0, ZqThread::ActiveCount());
  const std::vector<int> expected = {0, 1, 2, 3, 4};
  EXPECT_EQ(expected, order.marks);
  for (const std::thread::id& id : order.threads) EXPECT_EQ(order.threads[0], id);
  EXPECT_EQ(1, ZqThreadWorkerCount());
  for (ZqThread* thread : threads) delete thread;
}

TEST_F(ZqThreadPoolTest, RunnersBlockedPastTheStallTimeDoNotHoldBackAQuickOne) {
  // Two at a time, and six runners that block until the test lets them go
  // started before a quick one: the blocked ones stop counting one after
  // another, each gets a thread of its own, and the quick one runs while
  // all of them are still blocked.
  constexpr int kBlocked = 6;
  ZqThreadSetConcurrency(2, 1);
  Latch inside(kBlocked);
  Gate hold;
  std::vector<ZqThread*> threads;
  for (int i = 0; i < kBlocked; ++i) threads.push_back(new ZqThread(new BlockingRunner(&inside, &hold)));
  for (ZqThread* thread : threads) thread->Start();
  Report quick;
  ZqThread quickThread(new ReportingRunner(&quick, nullptr));
  quickThread.Start();

  ASSERT_TRUE(quick.ran.Wait()) << "the quick runner waited for blocked ones";
  ASSERT_TRUE(inside.Wait()) << "a blocked runner never got a thread";
  EXPECT_GE(ZqThreadWorkerCount(), kBlocked + 1);
  hold.Open();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, quick.runs.load());
  for (ZqThread* thread : threads) delete thread;
}

TEST_F(ZqThreadPoolTest, AQueuedRunnerThatNoThreadCanBeMadeForRunsOnTheMonitorThread) {
  testsupport::ScratchSubdirectory logs{"zqhostlibs"};
  YL_SetLogDirectory(logs.str().c_str());
  ZqThreadSetConcurrency(1, 1);
  Latch inside(1);
  Gate hold;
  ZqThread blocked(new BlockingRunner(&inside, &hold));
  blocked.Start();
  ASSERT_TRUE(inside.Wait());
  // The quick runner waits its turn; once the blocked one stops counting,
  // the monitor finds no parked worker and cannot make a thread, twice.
  ZqThreadFailNextCreations(2);
  Report quick;
  auto* runner = new ReportingRunner(&quick, nullptr);
  const int slot = Watch(runner);
  ZqThread quickThread(runner);
  quickThread.Start();
  ASSERT_TRUE(quick.ran.Wait());
  EXPECT_TRUE(quick.otherThread.load());
  EXPECT_EQ(1, ZqThreadWorkerCount()) << "no worker made";
  hold.Open();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, quick.runs.load());
  if (kCanWatchFrees) {
    EXPECT_EQ(1, FreedCount(slot));
  }
  const std::string log = testsupport::ReadFile(logs / ZQ_HOST_LOG_FILE);
  EXPECT_NE(std::string::npos, log.find("running queued runners on the monitor thread")) << log;
  YL_SetLogDirectory(nullptr);
}

TEST_F(ZqThreadPoolTest, AParkedWorkerRunsAThrowingRunnerAndStaysUsable) {
  testsupport::ScratchSubdirectory logs{"zqhostlibs"};
  YL_SetLogDirectory(logs.str().c_str());
  Visit first;
  ZqThread firstThread(new MarkingRunner(&first, 1));
  firstThread.Start();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  ZqThread throwing(new ThrowingRunner(Throw::kStdException));
  throwing.Start();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  Visit third;
  ZqThread thirdThread(new MarkingRunner(&third, 3));
  thirdThread.Start();
  ASSERT_TRUE(third.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, third.before) << "the same worker ran all three";
  EXPECT_EQ(1, ZqThreadWorkerCount());
  EXPECT_NE(std::string::npos,
            testsupport::ReadFile(logs / ZQ_HOST_LOG_FILE).find("runner failure 4711"));
  YL_SetLogDirectory(nullptr);
}

// --- Blocking hints -------------------------------------------------------------
// Waits on the test's gate inside a blocking hint, then, out of it, on a
// second gate: a job that waits on a server and then computes.
class HintedRunner : public ThreadRunner {
 public:
  HintedRunner(Latch* inside, Gate* hold, Latch* back, Gate* finish)
      : inside_(inside), hold_(hold), back_(back), finish_(finish) {}
  int Run() override {
    {
      ZqBlockingScope blocking;
      inside_->CountDown();
      hold_->Wait();
    }
    back_->CountDown();
    finish_->Wait();
    return 0;
  }

 private:
  Latch* inside_;
  Gate* hold_;
  Latch* back_;
  Gate* finish_;
};

TEST_F(ZqThreadPoolTest, RunnersInsideABlockingHintStopCountingAtOnceAndCountAgainAfterIt) {
  // Two at a time, and no runner is ever deemed blocked by time: only the
  // hints make room. Hundreds of runners that block inside a hint, started
  // before a quick one, each get a thread, and the quick one runs while
  // they all still wait.
  constexpr int kHinted = 300;
  ZqThreadSetConcurrency(2, 60000);
  Latch inside(kHinted);
  Gate hold;
  Latch back(kHinted);
  Gate finish;
  std::vector<ZqThread*> threads;
  for (int i = 0; i < kHinted; ++i) {
    threads.push_back(new ZqThread(new HintedRunner(&inside, &hold, &back, &finish)));
  }
  for (ZqThread* thread : threads) thread->Start();
  Report quick;
  ZqThread quickThread(new ReportingRunner(&quick, nullptr));
  quickThread.Start();
  ASSERT_TRUE(quick.ran.Wait()) << "the quick runner waited behind hinted ones";
  ASSERT_TRUE(inside.Wait()) << "a hinted runner never got a thread";
  EXPECT_EQ(0, ZqThreadQueuedRunners());
  EXPECT_LE(ZqThreadCountingRunners(), 1) << "none but the quick one, while it ends";
  EXPECT_GE(ZqThreadWorkerCount(), kHinted);

  // Out of their hints, all of them count again, beyond the target: the
  // next runner waits for them.
  hold.Open();
  ASSERT_TRUE(back.Wait());
  Report late;
  ZqThread lateThread(new ReportingRunner(&late, nullptr));
  lateThread.Start();
  EXPECT_GE(ZqThreadCountingRunners(), kHinted);
  EXPECT_EQ(1, ZqThreadQueuedRunners());
  EXPECT_FALSE(late.ran.IsOpen());
  finish.Open();
  ASSERT_TRUE(late.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(0, ZqThreadCountingRunners());
  for (ZqThread* thread : threads) delete thread;
}

// Notes how many runners count at each step of nested hints.
class NestedHintsRunner : public ThreadRunner {
 public:
  explicit NestedHintsRunner(std::vector<int>* counts) : counts_(counts) {}
  int Run() override {
    counts_->push_back(ZqThreadCountingRunners());
    {
      ZqBlockingScope outer;
      counts_->push_back(ZqThreadCountingRunners());
      {
        ZqBlockingScope inner;
        counts_->push_back(ZqThreadCountingRunners());
      }
      counts_->push_back(ZqThreadCountingRunners());
    }
    counts_->push_back(ZqThreadCountingRunners());
    return 0;
  }

 private:
  std::vector<int>* counts_;
};

TEST_F(ZqThreadPoolTest, AnInnerHintChangesNothingAndAHintOffThePoolsThreadsDoesNothing) {
  ZqThreadSetConcurrency(1, 60000);
  std::vector<int> counts;
  ZqThread nested(new NestedHintsRunner(&counts));
  nested.Start();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  const std::vector<int> expected = {1, 0, 0, 0, 1};
  EXPECT_EQ(expected, counts) << "before, in the outer, in the inner, after the inner, after both";

  // On the test's own thread a hint leaves the counting runner as it is,
  // and the queued one waits.
  Latch inside(1);
  Gate hold;
  ZqThread blocked(new BlockingRunner(&inside, &hold));
  blocked.Start();
  ASSERT_TRUE(inside.Wait());
  Report queued;
  ZqThread queuedThread(new ReportingRunner(&queued, nullptr));
  {
    ZqBlockingScope offThePool;
    queuedThread.Start();
    EXPECT_EQ(1, ZqThreadCountingRunners());
    EXPECT_EQ(1, ZqThreadQueuedRunners());
  }
  EXPECT_FALSE(queued.ran.IsOpen());
  hold.Open();
  ASSERT_TRUE(queued.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
}

#if !defined(_WIN32)
// Connects to the server and waits for an answer, as a job does that asks a
// search server; notes whether it was connected.
class SilentServerRunner : public ThreadRunner {
 public:
  SilentServerRunner(int port, Latch* waiting, std::atomic<int>* failures)
      : port_(port), waiting_(waiting), failures_(failures) {}
  int Run() override {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    char byte = 0;
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      failures_->fetch_add(1);
    } else {
      waiting_->CountDown();
      if (recv(client, &byte, 1, 0) != 0) failures_->fetch_add(1);  // the server's end: 0
    }
    if (client >= 0) close(client);
    return 0;
  }

 private:
  int port_;
  Latch* waiting_;
  std::atomic<int>* failures_;
};

class CountingDownRunner : public ThreadRunner {
 public:
  explicit CountingDownRunner(Latch* done) : done_(done) {}
  int Run() override {
    done_->CountDown();
    return 0;
  }

 private:
  Latch* done_;
};

TEST_F(ZqThreadPoolTest, QuickRunnersRunWhileHundredsWaitOnAServerThatNeverAnswers) {
  // The default admission: far more runners wait on the silent server than
  // there are cores, all started before the quick ones. Every quick one
  // runs while they all still wait, and each waiting one has a thread of
  // its own (all are connected at once).
  constexpr int kWaiting = 200;
  constexpr int kQuick = 100;
  testsupport::SilentServer server;
  ASSERT_NE(0, server.port());
  Latch waiting(kWaiting);
  Latch quickDone(kQuick);
  std::atomic<int> failures{0};
  std::vector<ZqThread*> threads;
  for (int i = 0; i < kWaiting; ++i) {
    threads.push_back(new ZqThread(new SilentServerRunner(server.port(), &waiting, &failures)));
  }
  for (int i = 0; i < kQuick; ++i) threads.push_back(new ZqThread(new CountingDownRunner(&quickDone)));
  for (ZqThread* thread : threads) thread->Start();

  ASSERT_TRUE(quickDone.Wait()) << "quick runners waited behind those that wait on the server";
  ASSERT_TRUE(waiting.Wait()) << "a runner that waits on the server never got a thread";
  EXPECT_GE(ZqThread::ActiveCount(), kWaiting) << "all of them still wait";
  EXPECT_GE(ZqThreadWorkerCount(), kWaiting);
  server.Release();
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(0, failures.load());
  for (ZqThread* thread : threads) delete thread;
}

TEST_F(ZqThreadPoolTest, AChildProcessForkedWithWorkersAndQueuedRunnersRunsItsOwnRunners) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads made after a fork";
#endif
#if defined(__SANITIZE_ADDRESS__)
  // The fork may come while another of the parent's threads is inside the
  // sanitizer's allocator, whose lock then stays taken in the child for
  // good: the child's first allocation on a new thread waits forever.
  // (glibc's allocator is safe across a fork.)
  GTEST_SKIP() << "AddressSanitizer's allocator is not safe across a fork";
#endif
  // The parent forks with a parked worker, a running runner, a queued one
  // and the monitor.
  Visit first;
  ZqThread firstThread(new MarkingRunner(&first, 1));
  firstThread.Start();
  ASSERT_TRUE(first.ran.Wait());
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  ASSERT_EQ(1, ZqThreadWorkerCount());
  ZqThreadSetConcurrency(1, 60000);
  Latch inside(1);
  Gate hold;
  ZqThread blocked(new BlockingRunner(&inside, &hold));
  blocked.Start();
  ASSERT_TRUE(inside.Wait());
  Visit queued;
  ZqThread queuedThread(new MarkingRunner(&queued, 3));
  queuedThread.Start();
  ASSERT_EQ(2, ZqThread::ActiveCount());

  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Nothing of the parent's came along: the runner needs a new thread,
    // and the next one, queued behind a blocked one, a new monitor.
    int code = ZqThreadWorkerCount() == 0 ? 0 : 10;
    if (code == 0 && ZqThread::ActiveCount() != 0) code = 14;
    ZqThreadSetConcurrency(1, 1);
    Latch childInside(1);
    Gate childHold;
    ZqThread childBlocked(new BlockingRunner(&childInside, &childHold));
    childBlocked.Start();
    if (code == 0 && !childInside.Wait(30000)) code = 11;
    Visit visit;
    ZqThread thread(new MarkingRunner(&visit, 2));
    thread.Start();
    if (code == 0 && !visit.ran.Wait(30000)) code = 15;
    if (code == 0 && visit.before != 0) code = 13;
    childHold.Open();
    if (code == 0 && !ZqThread::WaitForIdle(30000)) code = 12;
    if (code == 0 && queued.before != -1) code = 16;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status))
      << "10: a worker counted, 11: the runner never ran, 12: never idle, 13: not a new thread, "
         "14: the parent's runners counted, 15: the queued runner never ran, 16: the parent's "
         "queued runner ran";
  hold.Open();
  ASSERT_TRUE(queued.ran.Wait()) << "the parent's queued runner";
  ASSERT_TRUE(ZqThread::WaitForIdle(30000));
  EXPECT_EQ(1, ZqThreadWorkerCount()) << "the parent keeps its worker";
}
#endif

}  // namespace
