/*
 * Wraps a lock-taking step: LockWait sets the connection's busy time-out before it, and Done()
 * passes the step's result code to the gate, which shortens or restores the waits of later calls.
 */
#include "LockWaitGate.h"

#include <sqlite3.h>

#include "SqliteConnection.h"
#include "ZqLog.h"

namespace cachedb {

void LockWaitGate::Record(bool busy, const std::string& path) {
  if (!busy && until_.load(std::memory_order_relaxed) == 0) return;  // open, and stays so
  zq::MutexLock lock(&mutex_);
  if (busy) {
    // Every busy result moves the deadline: closed at 0 s and busy again at 25 s, the gate stays
    // closed until 55 s.
    until_.store(NowMs() + std::chrono::milliseconds(kPeriod).count(),
                 std::memory_order_relaxed);
    // A deadline that merely passes leaves closed_ set, so closing again after it logs nothing
    // new.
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

LockWait::LockWait(LockWaitGate* gate, Connection* conn, int busyTimeoutMs, Mode mode)
    : gate_(gate),
      conn_(conn),
      mode_(mode),
      wait_(mode == kGated ? gate->Begin(busyTimeoutMs)
                           : LockWaitGate::Wait{0, std::chrono::steady_clock::now()}) {
  conn_->SetBusyTimeout(wait_.timeoutMs);
}

int LockWait::Done(int rc) {
  if (mode_ != kGated) return rc;
  const bool busy = IsBusy(rc);
  // An error that is neither busy nor success leaves the gate as it was.
  const bool got = rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE;
  if (gate_->Matters(wait_, busy, got)) {
    const char* path = sqlite3_db_filename(conn_->db(), "main");
    gate_->Record(busy, path ? path : "");
  }
  return rc;
}

}  // namespace cachedb
