// One observer (a function and its context) that a host library calls
// from its own threads, cheap while none is set: IsSet() is one atomic
// load. Set() may be called from any thread at any time; once it returns,
// no call of the observer it replaced is still running, so its context may
// be freed. An observer runs on the thread that reports, under the slot's
// lock held shared: it must not call Set() of the same slot. A report that
// the observer itself causes on its thread (through the same kind of
// slot) is not passed to it again.
//
// Internal to the host libraries; not installed.
#ifndef ZQ_HOSTLIBS_COMMON_ZQOBSERVERSLOT_H_
#define ZQ_HOSTLIBS_COMMON_ZQOBSERVERSLOT_H_

#include <atomic>

#include "ZqSharedMutex.h"

namespace zq {

template <typename... Args>
class ObserverSlot {
 public:
  using Function = void (*)(void* context, Args... args);

  ObserverSlot() = default;
  ObserverSlot(const ObserverSlot&) = delete;
  ObserverSlot& operator=(const ObserverSlot&) = delete;

  bool IsSet() const { return set_.load(std::memory_order_acquire) != nullptr; }

  // Sets the observer; nullptr unsets it.
  void Set(Function function, void* context) {
    WriterLock lock(&mutex_);
    function_ = function;
    context_ = function != nullptr ? context : nullptr;
    set_.store(function, std::memory_order_release);
  }

  // Calls the observer, if one is set, with args.
  void Notify(Args... args) {
    if (!IsSet()) return;
    thread_local bool inside = false;
    if (inside) return;
    struct Inside {
      explicit Inside(bool* flag) : flag_(flag) { *flag_ = true; }
      ~Inside() { *flag_ = false; }
      bool* flag_;
    } mark(&inside);
    ReaderLock lock(&mutex_);
    if (function_ != nullptr) function_(context_, args...);
  }

 private:
  std::atomic<Function> set_{nullptr};  // function_, for the check without the lock
  SharedMutex mutex_;
  Function function_ ZQ_GUARDED_BY(mutex_) = nullptr;
  void* context_ ZQ_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace zq

#endif  // ZQ_HOSTLIBS_COMMON_ZQOBSERVERSLOT_H_
