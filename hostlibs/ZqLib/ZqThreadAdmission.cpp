// The admission policy of ZqLib's thread pool (see ZqThreadAdmission.h).
#include "ZqThreadAdmission.h"

#include <algorithm>

namespace zqthread {

namespace {

// 10 ms / 4 = 2.5 ms, the smallest typical run time that already yields the longest stall time.
// typicalRun_ can climb past it, and StallTime then caps the product.
constexpr Clock::duration kHighestTypicalRun = Admission::kMaxStall / Admission::kStallFactor;

}  // namespace

Admission::Admission(int target) : target_(std::max(target, 1)), typicalRun_(kHighestTypicalRun) {}

void Admission::SetTarget(int target) { target_ = std::max(target, 1); }

void Admission::SetFixedStall(Clock::duration stall) {
  fixedStall_ = stall >= Clock::duration::zero() ? stall : Clock::duration(-1);
}

Clock::duration Admission::StallTime() const {
  // Zero is a valid fixed stall: the next Tick then stops every counting runner.
  if (fixedStall_ >= Clock::duration::zero()) return fixedStall_;
  return std::min(std::max(typicalRun_ * kStallFactor, kMinStall), kMaxStall);
}

void Admission::Enqueue(ThreadRunner* runner) {
  queue_.push_back(runner);
  // A burst begins: until its runners finish, their run time is unknown
  // (often far longer than that of runners that ran alone before).
  if (queue_.size() == 1) typicalRun_ = std::max(typicalRun_, kHighestTypicalRun);
}

void Admission::Requeue(ThreadRunner* runner) { queue_.push_front(runner); }

ThreadRunner* Admission::PopQueued() {
  ThreadRunner* runner = queue_.front();
  queue_.pop_front();
  // The boost ends here even if the runner comes back through Requeue, which does not restore it.
  if (queue_.empty()) boost_ = 1;
  return runner;
}

void Admission::ClearQueue() {
  queue_.clear();
  boost_ = 1;
}

void Admission::Admit(AdmissionSlot* slot, Clock::time_point now) {
  slot->blocked_ = false;
  slot->started_ = now;
  slot->blockedFor_ = Clock::duration::zero();
  Count(slot, now);
}

void Admission::Finish(AdmissionSlot* slot, Clock::time_point now) {
  // Does nothing when Tick or an open hint has already stopped the count.
  Uncount(slot);
  // A hint still open when the runner ends (a scope that outlived Run) ends
  // with it.
  if (slot->blocked_) {
    slot->blockedFor_ += now - slot->blockedAt_;
    slot->blocked_ = false;
  }
  // A runner admitted 12 ms ago that spent 5 ms inside hints is noted as 7 ms.
  NoteRunTime(now - slot->started_ - slot->blockedFor_);
  lastFinish_ = now;
  boost_ = 1;
}

void Admission::Withdraw(AdmissionSlot* slot) {
  Uncount(slot);
  slot->blocked_ = false;
}

bool Admission::BeginBlocking(AdmissionSlot* slot, Clock::time_point now) {
  if (slot->blocked_) return false;
  Uncount(slot);
  slot->blocked_ = true;
  slot->blockedAt_ = now;
  return true;
}

void Admission::EndBlocking(AdmissionSlot* slot, Clock::time_point now) {
  if (!slot->blocked_) return;
  slot->blocked_ = false;
  slot->blockedFor_ += now - slot->blockedAt_;
  // The runner joins at the newest end with a fresh since_, so it gets a whole stall time again.
  Count(slot, now);
}

Clock::time_point Admission::NextStall() const {
  if (oldest_ == nullptr) return Clock::time_point::max();
  // Finish and Enqueue can change the stall time, so an earlier result may no longer hold after
  // them.
  return oldest_->since_ + StallTime();
}

void Admission::Tick(Clock::time_point now) {
  const Clock::duration stall = StallTime();
  bool stalled = false;
  // The list is ordered by since_, so the first runner short of the stall time ends the search.
  // Uncount moves oldest_ on.
  while (oldest_ != nullptr && oldest_->since_ + stall <= now) {
    Uncount(oldest_);
    stalled = true;
  }
  // With a 10 ms stall, the boost doubles only if this call stopped a runner, nothing finished for
  // 40 ms and the last doubling is 10 ms old.
  if (stalled && lastFinish_ + kBoostAfter * stall <= now && boostedAt_ + stall <= now &&
      boost_ < kMaxBoost) {
    boost_ *= 2;
    boostedAt_ = now;
  }
}

void Admission::ForgetAllBut(AdmissionSlot* kept) {
  ClearQueue();
  oldest_ = nullptr;
  newest_ = nullptr;
  counting_ = 0;
  if (kept != nullptr && kept->counting_) {
    // The old neighbours belong to dropped slots, so the links must not survive. since_ stays, and
    // the stall time runs on.
    kept->older_ = nullptr;
    kept->newer_ = nullptr;
    oldest_ = kept;
    newest_ = kept;
    counting_ = 1;
  }
}

void Admission::Count(AdmissionSlot* slot, Clock::time_point now) {
  // Unlinking first keeps a slot that still counts from being linked and counted twice.
  if (slot->counting_) Uncount(slot);
  slot->counting_ = true;
  slot->since_ = now;
  slot->older_ = newest_;
  slot->newer_ = nullptr;
  if (newest_ != nullptr) {
    newest_->newer_ = slot;
  } else {
    oldest_ = slot;
  }
  newest_ = slot;
  ++counting_;
}

void Admission::Uncount(AdmissionSlot* slot) {
  if (!slot->counting_) return;
  slot->counting_ = false;
  if (slot->older_ != nullptr) {
    slot->older_->newer_ = slot->newer_;
  } else {
    oldest_ = slot->newer_;
  }
  if (slot->newer_ != nullptr) {
    slot->newer_->older_ = slot->older_;
  } else {
    newest_ = slot->older_;
  }
  slot->older_ = nullptr;
  slot->newer_ = nullptr;
  --counting_;
}

void Admission::NoteRunTime(Clock::duration ran) {
  ran = std::clamp<Clock::duration>(ran, Clock::duration::zero(), kMaxStall);
  // From 2.5 ms, a 10 ms run gives 6.25 ms; a run of 0 ms after that gives about 5.86 ms.
  typicalRun_ += ran > typicalRun_ ? (ran - typicalRun_) / 2 : (ran - typicalRun_) / 16;
}

}  // namespace zqthread
