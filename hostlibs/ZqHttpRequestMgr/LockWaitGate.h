// How long the file cache waits for a lock that another process holds.
//
// Another process may hold the database's write lock for a long time (a
// second player instance in a long transaction, a backup or sync tool).
// The first call that runs into it waits out the busy time-out. From then
// on the gate is closed: calls of the same kind do not wait at all, they
// try once and give up at once, until one of them gets through (the lock
// is gone: the gate opens again) or no call has run into the lock for
// kPeriod. So a query that writes ten records waits for the lock once,
// not once per record. The host log notes when the gate closes and when it
// opens.
//
// Safe for concurrent use. Internal to ZqHttpRequestMgr.
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_LOCKWAITGATE_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_LOCKWAITGATE_H_

#include <atomic>
#include <chrono>
#include <string>

#include "ZqMutex.h"

namespace cachedb {

class Connection;

class LockWaitGate {
 public:
  // How long the gate stays closed after the last call that found the
  // lock held.
  static constexpr std::chrono::seconds kPeriod{30};

  // what: the calls it gates, in the log ("writes", "reads").
  explicit LockWaitGate(const char* what) : what_(what) {}
  LockWaitGate(const LockWaitGate&) = delete;
  LockWaitGate& operator=(const LockWaitGate&) = delete;

  // A call's wait: how long it may wait for a lock, and since when.
  struct Wait {
    int timeoutMs;
    std::chrono::steady_clock::time_point start;
  };

  // The busy time-out for the next call: busyTimeoutMs while the gate is
  // open, 0 while it is closed.
  int Timeout(int busyTimeoutMs) const {
    const long long until = until_.load(std::memory_order_relaxed);
    return until != 0 && NowMs() < until ? 0 : busyTimeoutMs;
  }
  Wait Begin(int busyTimeoutMs) const {
    return Wait{Timeout(busyTimeoutMs), std::chrono::steady_clock::now()};
  }

  // Whether the outcome of a call that began with wait changes the gate:
  // busy (SQLITE_BUSY) after waiting out its whole time-out (the lock was
  // held throughout), or busy at all while the gate is closed; or the
  // lock got (got) while the gate is closed or has run out unmarked. A
  // call that SQLite turns away at once, before its time-out, where
  // waiting could deadlock (two connections that both want to write, one
  // already reading), says nothing about a long-held lock.
  bool Matters(const Wait& wait, bool busy, bool got) const {
    if (busy) {
      return wait.timeoutMs == 0 ||
             std::chrono::steady_clock::now() - wait.start >=
                 std::chrono::milliseconds(wait.timeoutMs);
    }
    return got && until_.load(std::memory_order_relaxed) != 0;
  }

  // Closes the gate or keeps it closed (busy), or opens it. path names the
  // database in the log. Call it when Matters() says so.
  void Record(bool busy, const std::string& path) ZQ_EXCLUDES(mutex_);

 private:
  static long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }

  const char* const what_;
  // When the gate opens by itself, in steady milliseconds; 0 while open.
  std::atomic<long long> until_{0};
  zq::Mutex mutex_;
  bool closed_ ZQ_GUARDED_BY(mutex_) = false;  // as last logged
};

// One call's wait for a lock that another process may hold, for the
// length of the step that takes the lock: made before it, it sets the
// connection's busy time-out from the gate (kGated) or to 0 (kTryOnce);
// Done() then tells the gate what came of the step. A kTryOnce step never
// waits and never changes the gate: what gives up at once says nothing of
// how long the lock is held. Used on one thread, for one step.
class LockWait {
 public:
  enum Mode { kGated, kTryOnce };

  LockWait(LockWaitGate* gate, Connection* conn, int busyTimeoutMs, Mode mode = kGated);
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;

  // Records the step's result rc in the gate and returns it.
  int Done(int rc);

 private:
  LockWaitGate* const gate_;
  Connection* const conn_;
  const Mode mode_;
  LockWaitGate::Wait wait_;
};

}  // namespace cachedb

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_LOCKWAITGATE_H_
