#include "LockWaitGate.h"

#include "ZqLog.h"

namespace zq_filecache {

void LockWaitGate::Record(bool busy, const std::string& path) {
  if (!busy && until_.load(std::memory_order_relaxed) == 0) return;  // open, and stays so
  zq::MutexLock lock(&mutex_);
  if (busy) {
    until_.store(NowMs() + std::chrono::milliseconds(kPeriod).count(),
                 std::memory_order_relaxed);
    if (!closed_) {
      closed_ = true;
      ZqHostLog("FileCache::Lock",
                "another process holds a lock on the cache database %s: %s give up at once "
                "instead of waiting, until it is released",
                path.c_str(), what_);
    }
    return;
  }
  until_.store(0, std::memory_order_relaxed);
  if (closed_) {
    closed_ = false;
    ZqHostLog("FileCache::Lock", "the lock on the cache database %s is released: %s wait again",
              path.c_str(), what_);
  }
}

}  // namespace zq_filecache
