// Test hooks of the file cache, for the host libraries' own tests; not part
// of the host interface that a library compiles against (not installed).
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_FILECACHETESTING_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_FILECACHETESTING_H_

#include "HostExport.h"

// Moves the clock by which the file cache spaces its checks of whether the
// database file has moved (at most every 10 ms for identical writes)
// forward by ms milliseconds, so that a test need not sleep through the
// interval. The clock of stored entries' ages is not affected.
ZQHTTPREQUESTMGR_API void ZqFileCacheAdvanceCheckClock(int ms);

// Waits until the file cache's background work (recency, checkpoints, the
// removal of expired entries, settings kept for later) that is due now has
// run; false when timeoutMs passed first.
ZQHTTPREQUESTMGR_API bool ZqFileCacheWaitForWorker(int timeoutMs);

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_FILECACHETESTING_H_
