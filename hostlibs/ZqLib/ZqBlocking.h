// Telling ZqLib's thread pool that a runner is about to block.
//
// The pool admits about as many runners at once as there are cores and
// queues the others (ZqThread.h). A runner that waits on a server, a disk
// or a lock uses no core while it waits: a ZqBlockingScope around that wait
// says so. From its construction the runner no longer counts against the
// number admitted, so the next queued runner starts at once; from its
// destruction it counts again. Host code that gives no such hint is still
// found out by time (a runner that has run for a few milliseconds stops
// counting), but later and less exactly.
//
// A scope is a local object of the thread that waits: it is made and
// destroyed on that thread, inside the runner's Run(), and scopes nest (an
// inner one does nothing). On a thread that is not running a ZqThread
// runner it does nothing and costs a thread-local check. Not copyable.
//
//   {
//     ZqBlockingScope blocking;
//     poll(...);  // waits on the network
//   }
#ifndef ZQ_HOSTLIBS_ZQLIB_ZQBLOCKING_H_
#define ZQ_HOSTLIBS_ZQLIB_ZQBLOCKING_H_

#include "HostExport.h"

class ZQLIB_API ZqBlockingScope {
 public:
  ZqBlockingScope();
  ~ZqBlockingScope();

  ZqBlockingScope(const ZqBlockingScope&) = delete;
  ZqBlockingScope& operator=(const ZqBlockingScope&) = delete;

 private:
  void* worker_;  // the pool's worker whose runner stopped counting, or nullptr
};

#endif  // ZQ_HOSTLIBS_ZQLIB_ZQBLOCKING_H_
