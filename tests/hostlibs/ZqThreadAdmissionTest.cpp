// The thread pool's admission policy on a fake clock: the queue's order,
// runners that hint that they block, runners that block or compute without
// a hint (the stall time), the boost of a burst, the run times it learns
// from, and what a child process keeps after a fork.
#include "ZqThreadAdmission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "ZqThread.h"

namespace {

using zqthread::Admission;
using zqthread::AdmissionSlot;
using zqthread::Clock;

class NoRunner : public ThreadRunner {
 public:
  int Run() override { return 0; }
};

constexpr int kRunners = 128;

// The pool around the policy, as ZqThread.cpp drives it, with one worker
// (slot) per runner and the time handed in by each step. After every event
// that may make room, the queue's first runners are admitted while there is
// room (a worker that finished, a runner that began a hint and the monitor
// do that in the pool).
class Pool {
 public:
  explicit Pool(int target, int fixedStallMs) : admission_(target) {
    if (fixedStallMs >= 0) admission_.SetFixedStall(std::chrono::milliseconds(fixedStallMs));
  }

  std::string Arrive(int runner, Clock::time_point now) {
    if (admission_.MustQueue()) {
      admission_.Enqueue(&runners_[runner]);
      return "queue";
    }
    admission_.Admit(&slots_[runner], now);
    return "run";
  }
  std::string Finish(int runner, Clock::time_point now) {
    admission_.Finish(&slots_[runner], now);
    return Drain(now);
  }
  std::string Begin(int runner, Clock::time_point now) {
    if (!admission_.BeginBlocking(&slots_[runner], now)) return "inner";
    return Drain(now);
  }
  std::string End(int runner, Clock::time_point now) {
    admission_.EndBlocking(&slots_[runner], now);
    return Drain(now);
  }
  std::string Tick(Clock::time_point now) {
    admission_.Tick(now);
    return Drain(now);
  }
  std::string State() const {
    return "counting " + std::to_string(admission_.counting()) + ", queued " +
           std::to_string(admission_.queued()) + ", room " + std::to_string(admission_.Room()) +
           ", stall " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                           admission_.StallTime())
                                           .count()) +
           "us";
  }

  Admission& admission() { return admission_; }
  AdmissionSlot& slot(int runner) { return slots_[runner]; }

 private:
  // The runners admitted from the queue, in order: "2,3"; "" for none.
  std::string Drain(Clock::time_point now) {
    std::string admitted;
    while (admission_.CanAdmitQueued()) {
      auto* next = static_cast<NoRunner*>(admission_.PopQueued());
      const int runner = static_cast<int>(next - runners_);
      admission_.Admit(&slots_[runner], now);
      if (!admitted.empty()) admitted += ",";
      admitted += std::to_string(runner);
    }
    return admitted;
  }

  Admission admission_;
  NoRunner runners_[kRunners];
  AdmissionSlot slots_[kRunners];
};

enum class Op {
  kArrive,  // runner arrives: "run" or "queue"
  kFinish,  // runner finishes: the runners admitted from the queue
  kBegin,   // runner begins a blocking hint: the runners admitted, or "inner"
  kEnd,     // runner's hint ends: the runners admitted
  kTick,    // the monitor's step: the runners admitted
  kState,   // the policy's counts and stall time
};

struct Step {
  int atUs;  // microseconds after the start
  Op op;
  int runner;  // first runner (kArrive, kFinish: through last)
  int last;    // -1: the first alone
  const char* expect;
};

struct Scenario {
  const char* name;
  int target;
  int fixedStallMs;  // negative: the stall time that follows the run times
  std::vector<Step> steps;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The fake clock: far enough from the clock's epoch that the policy's
// "no runner finished yet" reads as long ago.
const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));

const Scenario kScenarios[] = {
    {"QueueOrder", 2, 60000,
     {
         {0, Op::kArrive, 0, 1, "run"},
         {1, Op::kArrive, 2, 4, "queue"},
         {2, Op::kState, 0, -1, "counting 2, queued 3, room 2, stall 60000000us"},
         {3, Op::kFinish, 1, -1, "2"},
         {4, Op::kFinish, 0, -1, "3"},
         {5, Op::kArrive, 5, -1, "queue"},  // behind 4, though 4 waits too
         {6, Op::kFinish, 3, -1, "4"},
         {7, Op::kFinish, 2, -1, "5"},
         {8, Op::kFinish, 4, 5, ""},
         {9, Op::kState, 0, -1, "counting 0, queued 0, room 2, stall 60000000us"},
         {10, Op::kArrive, 6, -1, "run"},
     }},
    {"HintedBlockersMakeRoomAtOnce", 2, 60000,
     {
         // Two runners that block, two more queued behind them, then a
         // quick one: each hint lets the next one in, with no time passing.
         {0, Op::kArrive, 0, 1, "run"},
         {0, Op::kArrive, 2, 3, "queue"},
         {0, Op::kArrive, 4, -1, "queue"},
         {0, Op::kBegin, 0, -1, "2"},
         {0, Op::kBegin, 0, -1, "inner"},
         {0, Op::kBegin, 1, -1, "3"},
         {0, Op::kBegin, 2, -1, "4"},
         {0, Op::kBegin, 3, -1, ""},
         {0, Op::kState, 0, -1, "counting 1, queued 0, room 2, stall 60000000us"},
         {1, Op::kArrive, 5, -1, "run"},
         // Back from their waits, they count again, beyond the target:
         // the next arrival waits for two of them to finish.
         {100, Op::kEnd, 0, -1, ""},
         {101, Op::kEnd, 1, -1, ""},
         {102, Op::kState, 0, -1, "counting 4, queued 0, room 2, stall 60000000us"},
         {103, Op::kArrive, 6, -1, "queue"},
         {104, Op::kFinish, 4, -1, ""},
         {105, Op::kFinish, 5, -1, ""},
         {106, Op::kFinish, 0, -1, "6"},
         // A hint ends once: ending it again changes nothing.
         {107, Op::kEnd, 1, -1, ""},
         {108, Op::kState, 0, -1, "counting 2, queued 0, room 2, stall 60000000us"},
     }},
    {"UnhintedBlockersHoldTheQueueForTheStallTime", 2, -1,
     {
         // The stall time of a burst is the longest, 10 ms: the quick
         // runner queued behind two that block without a hint waits that
         // long, and not a microsecond longer.
         {0, Op::kArrive, 0, 1, "run"},
         {1000, Op::kArrive, 2, -1, "queue"},
         {1001, Op::kState, 0, -1, "counting 2, queued 1, room 2, stall 10000us"},
         {9999, Op::kTick, 0, -1, ""},
         {10000, Op::kTick, 0, -1, "2"},
         {10001, Op::kState, 0, -1, "counting 1, queued 0, room 2, stall 10000us"},
     }},
    {"ACpuBoundRunnerCountsUntilTheStallTime", 1, 5,
     {
         // Without a hint, computing and blocking look alike: past the
         // stall time the runner stops counting and one more comes in.
         {0, Op::kArrive, 0, -1, "run"},
         {1, Op::kArrive, 1, -1, "queue"},
         {4999, Op::kTick, 0, -1, ""},
         {5000, Op::kTick, 0, -1, "1"},
         {5001, Op::kState, 0, -1, "counting 1, queued 0, room 1, stall 5000us"},
         // The one let in counts from its admission, the first one no more.
         {6000, Op::kFinish, 0, -1, ""},
         {6001, Op::kArrive, 2, -1, "queue"},
         {9999, Op::kTick, 0, -1, ""},
         {10000, Op::kTick, 0, -1, "2"},
     }},
    {"ACpuBoundRunnerAfterItsHintCountsFromTheHintsEnd", 1, 5,
     {
         {0, Op::kArrive, 0, -1, "run"},
         {1, Op::kArrive, 1, -1, "queue"},
         {2, Op::kBegin, 0, -1, "1"},
         {3, Op::kFinish, 1, -1, ""},
         {8000, Op::kEnd, 0, -1, ""},
         {8001, Op::kArrive, 2, -1, "queue"},
         {12999, Op::kTick, 0, -1, ""},
         {13000, Op::kTick, 0, -1, "2"},
     }},
    {"ABurstOfBlockersDoublesTheRoomEachStallTimeUntilOneFinishes", 2, -1,
     {
         // One quick run, then a burst of runners that block without a
         // hint. For four stall times (10 ms each) the stalled ones let in
         // as many as stalled; from then on each stall time doubles the
         // room. The first runner to finish ends the boost.
         {0, Op::kArrive, 0, -1, "run"},
         {0, Op::kFinish, 0, -1, ""},
         {0, Op::kArrive, 1, 2, "run"},
         {0, Op::kArrive, 3, 99, "queue"},
         {10000, Op::kTick, 0, -1, "3,4"},
         {20000, Op::kTick, 0, -1, "5,6"},
         {30000, Op::kTick, 0, -1, "7,8"},
         {40000, Op::kTick, 0, -1, "9,10,11,12"},
         {40001, Op::kState, 0, -1, "counting 4, queued 87, room 4, stall 10000us"},
         {50000, Op::kTick, 0, -1, "13,14,15,16,17,18,19,20"},
         {60000, Op::kTick, 0, -1,
          "21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36"},
         {60001, Op::kFinish, 36, -1, ""},
         {60002, Op::kState, 0, -1, "counting 15, queued 63, room 2, stall 9375us"},
         {70000, Op::kTick, 0, -1, "37,38"},
     }},
    {"RunTimesSetTheStallTimeWithinItsBounds", 1, -1,
     {
         // Quick runs bring the stall time down slowly, one long run
         // brings it up at once; the time inside a hint is no run time.
         {0, Op::kArrive, 0, -1, "run"},
         {0, Op::kFinish, 0, -1, ""},
         {0, Op::kState, 0, -1, "counting 0, queued 0, room 1, stall 9375us"},
         {0, Op::kArrive, 1, -1, "run"},
         {0, Op::kFinish, 1, -1, ""},
         {0, Op::kArrive, 2, -1, "run"},
         {0, Op::kFinish, 2, -1, ""},
         {0, Op::kArrive, 3, -1, "run"},
         {0, Op::kFinish, 3, -1, ""},
         {0, Op::kState, 0, -1, "counting 0, queued 0, room 1, stall 7724us"},
         {0, Op::kArrive, 4, -1, "run"},
         {0, Op::kBegin, 4, -1, ""},
         {900000, Op::kEnd, 4, -1, ""},
         {900000, Op::kFinish, 4, -1, ""},
         {900000, Op::kState, 0, -1, "counting 0, queued 0, room 1, stall 7241us"},
         {900000, Op::kArrive, 5, -1, "run"},
         {908000, Op::kFinish, 5, -1, ""},
         {908000, Op::kState, 0, -1, "counting 0, queued 0, room 1, stall 10000us"},
     }},
};

std::string RunStep(Pool& pool, const Step& step) {
  const Clock::time_point now = kStart + std::chrono::microseconds(step.atUs);
  const int last = step.last >= 0 ? step.last : step.runner;
  std::string result;
  for (int runner = step.runner; runner <= last; ++runner) {
    std::string one;
    switch (step.op) {
      case Op::kArrive:
        one = pool.Arrive(runner, now);
        break;
      case Op::kFinish:
        one = pool.Finish(runner, now);
        break;
      case Op::kBegin:
        one = pool.Begin(runner, now);
        break;
      case Op::kEnd:
        one = pool.End(runner, now);
        break;
      case Op::kTick:
        one = pool.Tick(now);
        break;
      case Op::kState:
        one = pool.State();
        break;
    }
    // A range of arrivals answers once when all of them answer alike.
    if (runner == step.runner) {
      result = one;
    } else if (one != result) {
      result += " then " + one + " at runner " + std::to_string(runner);
    }
  }
  return result;
}

class ZqThreadAdmissionScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ZqThreadAdmissionScenarioTest, StepsGiveTheExpectedAdmissions) {
  const Scenario& scenario = GetParam();
  Pool pool(scenario.target, scenario.fixedStallMs);
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    EXPECT_EQ(step.expect, RunStep(pool, step))
        << scenario.name << ", step " << i << " at " << step.atUs << " us, runner " << step.runner;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ZqThreadAdmissionScenarioTest, ::testing::ValuesIn(kScenarios),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(ZqThreadAdmissionTest, TheStallTimeStaysWithinItsBoundsAndNextStallFollowsTheOldestCounter) {
  Pool pool(4, -1);
  Admission& admission = pool.admission();
  EXPECT_EQ(Clock::time_point::max(), admission.NextStall()) << "none counts";
  // Runs that took no time: the stall time falls to its least and stays.
  for (int i = 0; i < 200; ++i) {
    admission.Admit(&pool.slot(0), kStart);
    admission.Finish(&pool.slot(0), kStart);
  }
  EXPECT_EQ(Admission::kMinStall, admission.StallTime());
  // Runs far longer than the longest stall time count as that long.
  admission.Admit(&pool.slot(0), kStart);
  admission.Finish(&pool.slot(0), kStart + std::chrono::seconds(5));
  EXPECT_EQ(Admission::kMaxStall, admission.StallTime());

  // The one that began to count first sets the next stall, also when it
  // began again after a hint.
  const auto at = [](int ms) { return kStart + std::chrono::milliseconds(ms); };
  admission.Admit(&pool.slot(1), at(10));
  admission.Admit(&pool.slot(2), at(11));
  EXPECT_EQ(at(10) + Admission::kMaxStall, admission.NextStall());
  ASSERT_TRUE(admission.BeginBlocking(&pool.slot(1), at(12)));
  EXPECT_EQ(at(11) + Admission::kMaxStall, admission.NextStall());
  admission.EndBlocking(&pool.slot(1), at(13));
  EXPECT_EQ(at(11) + Admission::kMaxStall, admission.NextStall());
  admission.Finish(&pool.slot(2), at(14));
  EXPECT_EQ(at(13) + admission.StallTime(), admission.NextStall());
}

TEST(ZqThreadAdmissionTest, AChildKeepsOnlyTheForkingThreadsRunnerAsItWas) {
  const auto at = [](int ms) { return kStart + std::chrono::milliseconds(ms); };
  struct Case {
    const char* name;
    bool keptBlocked;    // the forking thread's runner is inside a hint
    bool keepNone;       // the fork came from no worker
    int countingAfter;   // counting in the child
    int countingAtEnd;   // after the kept runner's hint ends
  };
  const Case cases[] = {
      {"counting", false, false, 1, 1},
      {"inside a hint", true, false, 0, 1},
      {"no worker", false, true, 0, 0},
  };
  for (const Case& c : cases) {
    Pool pool(1, 60000);
    Admission& admission = pool.admission();
    for (int runner = 0; runner < 3; ++runner) admission.Admit(&pool.slot(runner), at(runner));
    ASSERT_TRUE(admission.BeginBlocking(&pool.slot(0), at(3)));
    if (!c.keptBlocked) admission.EndBlocking(&pool.slot(0), at(4));
    pool.Arrive(3, at(5));
    ASSERT_EQ(1u, admission.queued());

    admission.ForgetAllBut(c.keepNone ? nullptr : &pool.slot(0));
    EXPECT_EQ(0u, admission.queued()) << c.name;
    EXPECT_EQ(c.countingAfter, admission.counting()) << c.name;
    if (!c.keepNone) admission.EndBlocking(&pool.slot(0), at(6));
    EXPECT_EQ(c.countingAtEnd, admission.counting()) << c.name;
    // The child's next runner finds the room that its own runners leave.
    EXPECT_EQ(c.countingAtEnd == 0 ? "run" : "queue", pool.Arrive(4, at(7))) << c.name;
  }
}

}  // namespace
