// The admission policy of ZqLib's thread pool: which runners count against
// the number admitted at once (the target), which wait in the queue, and
// when a runner that gave no hint is deemed blocked. It has no threads, no
// lock and no clock of its own: the pool calls it under the pool's lock and
// hands it the time of each event, and a test hands it a fake clock. The
// times handed in never go back.
//
// Counting. A runner counts from its admission until it finishes, except
// while it is inside a blocking hint (ZqBlockingScope): the hint's
// beginning stops the count at once and its end starts it again. A runner
// that counts for the stall time without a hint is deemed blocked and stops
// counting too (the fallback for host code that gives no hint). The stall
// time is kStallFactor times the typical run time of the runners that
// finished lately, within [kMinStall, kMaxStall], unless a fixed one is set.
// The typical run time follows a longer run at once (half the way) and a
// shorter one slowly (a sixteenth), counts a run as at most kMaxStall, and
// leaves out the time a runner spent inside hints; it is raised to its
// highest when a runner is queued on an empty queue (a burst begins: its
// runners may take far longer than those that ran alone before them).
//
// Queue. A runner that arrives waits when others wait already or when the
// target is reached; the queue is first in, first out.
//
// Boost. While runners are queued and none finishes for kBoostAfter stall
// times, those queued are most likely to block as well (a burst that waits
// on a server that does not answer): each stall time from then on admits
// twice as many at once as before, up to kMaxBoost times the target. The
// first runner to finish, or the queue running empty, ends the boost.
//
// Not thread-safe: the caller serialises every call.
#ifndef ZQ_HOSTLIBS_ZQLIB_ZQTHREADADMISSION_H_
#define ZQ_HOSTLIBS_ZQLIB_ZQTHREADADMISSION_H_

#include <chrono>
#include <cstddef>
#include <deque>

class ThreadRunner;

namespace zqthread {

using Clock = std::chrono::steady_clock;

// One worker's place in the admission: embedded in the worker and touched
// by the Admission alone.
class AdmissionSlot {
 public:
  AdmissionSlot() = default;
  AdmissionSlot(const AdmissionSlot&) = delete;
  AdmissionSlot& operator=(const AdmissionSlot&) = delete;

  // Whether its runner counts against the target now, and whether it is
  // inside a blocking hint.
  bool counting() const { return counting_; }
  bool blocked() const { return blocked_; }

 private:
  friend class Admission;

  bool counting_ = false;
  bool blocked_ = false;
  Clock::time_point since_;       // when it last began to count
  Clock::time_point started_;     // when its runner was admitted
  Clock::time_point blockedAt_;   // when its current hint began
  Clock::duration blockedFor_{};  // time inside earlier hints of this runner
  // The counting slots are linked from the one that began to count first
  // (the first to reach the stall time) to the one that began last.
  AdmissionSlot* older_ = nullptr;
  AdmissionSlot* newer_ = nullptr;
};

class Admission {
 public:
  static constexpr Clock::duration kMinStall = std::chrono::milliseconds(2);
  static constexpr Clock::duration kMaxStall = std::chrono::milliseconds(10);
  static constexpr int kStallFactor = 4;
  static constexpr int kMaxBoost = 64;
  static constexpr int kBoostAfter = 4;

  // target: at least 1.
  explicit Admission(int target);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The target (at least 1) and a fixed stall time (negative: the one that
  // follows the typical run time).
  void SetTarget(int target);
  void SetFixedStall(Clock::duration stall);
  int target() const { return target_; }
  Clock::duration StallTime() const;

  // How many may count at once now (the target times the boost), how many
  // count, the boost, and how many runners wait.
  int Room() const { return target_ * boost_; }
  int counting() const { return counting_; }
  int boost() const { return boost_; }
  std::size_t queued() const { return queue_.size(); }

  // Whether a runner that arrives now has to wait in the queue.
  bool MustQueue() const { return !queue_.empty() || counting_ >= Room(); }
  // Queues the runner at the back; throws std::bad_alloc.
  void Enqueue(ThreadRunner* runner);
  // Puts a runner taken from the queue back at its front (it could not be
  // launched); throws std::bad_alloc.
  void Requeue(ThreadRunner* runner);
  // Whether the queue's first runner may be admitted now.
  bool CanAdmitQueued() const { return !queue_.empty() && counting_ < Room(); }
  // Takes the queue's first runner (REQUIRES: the queue is not empty). The
  // caller admits it on a slot.
  ThreadRunner* PopQueued();
  // Drops every queued runner, unrun.
  void ClearQueue();

  // The slot's new runner counts from now.
  void Admit(AdmissionSlot* slot, Clock::time_point now);
  // The slot's runner finished: it stops counting, its run time is noted
  // and the boost ends.
  void Finish(AdmissionSlot* slot, Clock::time_point now);
  // The slot's runner stops counting without having run (it could not be
  // launched); nothing is noted.
  void Withdraw(AdmissionSlot* slot);
  // The slot's runner is about to block: it stops counting. False when it
  // was inside a hint already (an inner hint, which changes nothing).
  bool BeginBlocking(AdmissionSlot* slot, Clock::time_point now);
  // The hint that BeginBlocking began is over: the runner counts again,
  // with room or not.
  void EndBlocking(AdmissionSlot* slot, Clock::time_point now);

  // When the runner that began to count first reaches the stall time;
  // Clock::time_point::max() when none counts.
  Clock::time_point NextStall() const;
  // Every runner that has counted for the stall time by now stops counting;
  // the boost may rise (see the head of this file). Called while runners
  // are queued.
  void Tick(Clock::time_point now);

  // In a child process after a fork: only the forking thread's slot is
  // left (nullptr: none), as it was; the queue is dropped.
  void ForgetAllBut(AdmissionSlot* kept);

 private:
  void Count(AdmissionSlot* slot, Clock::time_point now);
  void Uncount(AdmissionSlot* slot);
  void NoteRunTime(Clock::duration ran);

  int target_;
  Clock::duration fixedStall_ = Clock::duration(-1);
  Clock::duration typicalRun_;
  std::deque<ThreadRunner*> queue_;
  AdmissionSlot* oldest_ = nullptr;
  AdmissionSlot* newest_ = nullptr;
  int counting_ = 0;
  int boost_ = 1;
  Clock::time_point boostedAt_;
  Clock::time_point lastFinish_;
};

}  // namespace zqthread

#endif  // ZQ_HOSTLIBS_ZQLIB_ZQTHREADADMISSION_H_
