// Extra controls of the host library ZqHttpRequestMgr, for hosts and tests
// that need more than IHttpRequestMgr.h and IFileCache.h offer: what the
// HTTP request manager and the file cache did, seen from the host's side.
// Safe for concurrent use with every call of the two services.
//
// The observers run on the thread of the call they report, while other
// threads may make calls (and the observer be called) at once. An observer
// must not call the service it observes, nor set observers; nullptr unsets
// one. Once a setter returns, no call of the observer it replaced is still
// running, so that its context may be freed. One observer of each kind at a
// time; while none is set, the calls cost one atomic load more.
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_ZQHTTPREQUESTMGRCONTROL_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_ZQHTTPREQUESTMGRCONTROL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "HostExport.h"

namespace zqhttp {

// One request that failed, as the caller saw it.
struct RequestFailure {
  const char* url;    // the URL asked for, without any user:password@
  int errorCode;      // what *errorCode said (see docs/file-cache.md)
  bool whileReading;  // ReadFileData failed; otherwise OpenFile did
};

// Called once for each OpenFile that returns 0 (after its retries) and for
// each ReadFileData on an open handle that returns 0, after the failure
// was logged. Not called for calls with missing arguments or an unknown
// handle. A read failure of a request opened while no observer was set
// names the URL the request ended at (after redirects).
using FailureObserver = void (*)(void* context, const RequestFailure& failure);
ZQHTTPREQUESTMGR_API void SetFailureObserver(FailureObserver observer, void* context);

}  // namespace zqhttp

namespace zqfilecache {

// The path of the cache database file that the file cache uses now: in
// the directory SetCacheDirectory gave, else in the platform's default
// cache directory (docs/file-cache.md). Opens and creates nothing.
ZQHTTPREQUESTMGR_API std::string DatabasePath();
// The path it would use with directory as the cache directory ("": the
// default one). Opens and creates nothing.
ZQHTTPREQUESTMGR_API std::string DatabasePathIn(const std::string& directory);

// Called for each ReadData that found the key (length: the bytes it
// returned, 0 for an empty entry), before ReadData returns.
using ReadObserver = void (*)(void* context, const std::string& nameSpace,
                              const std::string& key, int length);
ZQHTTPREQUESTMGR_API void SetReadObserver(ReadObserver observer, void* context);

// What the file cache did with a database file it could not use, in this
// process.
struct StorageEvent {
  enum Kind {
    kCannotUse,   // opening path failed; reason: SQLite's words
    kMovedAside,  // the unusable file was moved aside to path
  };
  Kind kind;
  std::string path;
  std::string reason;  // kCannotUse only
};

// The events so far, oldest first: the first kMaxStorageEvents of them.
// A failure to open is recorded when it starts or changes, not at every
// call that meets it.
constexpr std::size_t kMaxStorageEvents = 100;
ZQHTTPREQUESTMGR_API std::vector<StorageEvent> StorageEvents();

// Gives the space of removed entries back to the file system: rebuilds
// the cache database file (SQLite's VACUUM) and truncates its write-ahead
// log. Waits for another process's lock as the file cache's calls do
// (FileCache/BusyTimeoutMs). Opens no file that is not there. Returns 1 on
// success (also when there is no database file), 0 on failure with SQLite's
// words in *reason when reason is given.
ZQHTTPREQUESTMGR_API int Vacuum(std::string* reason);

}  // namespace zqfilecache

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_ZQHTTPREQUESTMGRCONTROL_H_
