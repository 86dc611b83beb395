// Test hooks of ZqLib's threads, for the host libraries' own tests; not
// part of the host interface that a library compiles against (not
// installed).
#ifndef ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_
#define ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_

#include "HostExport.h"

// Makes the next count attempts to create a worker thread fail as if the
// system had no thread to give (count 0 ends that). Each Start that admits
// its runner and finds no parked worker makes at most two attempts (the
// second after a short pause); a Start that hands its runner to a parked
// worker, or queues it, makes none. The monitor makes the same two attempts
// for a queued runner it admits. Starting the monitor itself never fails
// this way.
ZQLIB_API void ZqThreadFailNextCreations(int count);

// Sets how many workers may be parked at once (maxIdle) and how long a
// parked worker waits for its next runner before it ends (idleMs); a
// negative value restores the default. Workers parked beyond the new
// number end at once (those parked longest first); the others wait to the
// new deadline.
ZQLIB_API void ZqThreadSetIdleLimits(int maxIdle, int idleMs);

// Sets how many runners are admitted at once (target, at least 1) and how
// long an admitted runner runs without a blocking hint before it no longer
// counts against the target (stallMs, in place of the time that follows the
// typical run time).
// A negative value restores the default (the number of cores, at least 2;
// the stall time that follows the typical run time). A larger target or a
// shorter stall time lets queued runners in at once.
ZQLIB_API void ZqThreadSetConcurrency(int target, int stallMs);

// The number of worker threads: those running a runner and those parked.
ZQLIB_API int ZqThreadWorkerCount();

// The most worker threads there were at once since the process began or
// since ZqThreadResetPeakWorkerCount, which starts counting anew from the
// number there are now.
ZQLIB_API int ZqThreadPeakWorkerCount();
ZQLIB_API void ZqThreadResetPeakWorkerCount();

// Waits until at most count worker threads are left or timeoutMs
// milliseconds have passed. Returns true when at most count are left.
ZQLIB_API bool ZqThreadWaitForWorkers(int count, int timeoutMs);

// The number of runners that count against the target now (admitted,
// neither inside a blocking hint nor deemed blocked), and the number that
// wait in the queue.
ZQLIB_API int ZqThreadCountingRunners();
ZQLIB_API int ZqThreadQueuedRunners();

#endif  // ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_
