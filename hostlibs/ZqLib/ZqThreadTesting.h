// Test hooks of ZqLib's threads, for the host libraries' own tests; not
// part of the host interface that a library compiles against (not
// installed).
#ifndef ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_
#define ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_

#include "HostExport.h"

// Makes the next count attempts of ZqThread::Start to create a thread fail
// as if the system had no thread to give (count 0 ends that). Each Start
// that finds no parked worker makes at most two attempts (the second after
// a short pause); a Start that hands its runner to a parked worker makes
// none.
ZQLIB_API void ZqThreadFailNextCreations(int count);

// Sets how many workers may be parked at once (maxIdle) and how long a
// parked worker waits for its next runner before it ends (idleMs); a
// negative value restores the default. Workers parked beyond the new
// number end at once (those parked longest first); the others wait to the
// new deadline.
ZQLIB_API void ZqThreadSetIdleLimits(int maxIdle, int idleMs);

// The number of worker threads: those running a runner and those parked.
ZQLIB_API int ZqThreadWorkerCount();

// Waits until at most count worker threads are left or timeoutMs
// milliseconds have passed. Returns true when at most count are left.
ZQLIB_API bool ZqThreadWaitForWorkers(int count, int timeoutMs);

#endif  // ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_
