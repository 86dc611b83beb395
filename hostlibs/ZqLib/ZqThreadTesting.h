// Test hook of ZqLib's threads, for the host libraries' own tests; not part
// of the host interface that a library compiles against (not installed).
#ifndef ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_
#define ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_

#include "HostExport.h"

// Makes the next count attempts of ZqThread::Start to create a thread fail
// as if the system had no thread to give (count 0 ends that). Each Start
// makes at most two attempts (the second after a short pause).
ZQLIB_API void ZqThreadFailNextCreations(int count);

#endif  // ZQ_HOSTLIBS_ZQLIB_ZQTHREADTESTING_H_
