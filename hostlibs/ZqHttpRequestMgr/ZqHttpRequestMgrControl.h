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
  int errorCode;      // what *errorCode said (see docs/http-manager.md)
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
// cache directory (docs/file-cache.md); "" when there is none (no home
// directory: the cache is off). Opens and creates nothing.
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

// Read-only inspection: the file cache opens the database read-only, never
// creates the file or its directory, never moves a file aside and never
// writes (WriteData, InitNameSpace, RemoveData and ClearNameSpace fail and
// log nothing; reads leave no recency behind). While no other process has
// the database open (no write-ahead log), it is read as a file that nothing
// changes, so that not even SQLite's -shm and -wal files are made.
// Effective only before the file cache is first used (SetCacheDirectory
// included): returns true when the cache now works as asked, false when it
// has been used already in the other mode.
ZQHTTPREQUESTMGR_API bool SetReadOnly(bool readOnly);

// Whether the database is open, and if not, why.
struct DatabaseStatus {
  enum State {
    kNotOpened,    // no call has needed it yet
    kOpen,         // open for reading and writing
    kOpenReadOnly, // open for reading only (SetReadOnly, or the file, its
                   // directory or the medium cannot be written)
    kMissing,      // read-only: there is no database file (or directory)
    kDamaged,      // SQLite finds no sound database in the file; kept where
                   // it is when read-only or when it cannot be moved aside
    kNewerFormat,  // the file's layout is newer than this cache knows (its
                   // user_version): kept, and not used
    kUnavailable,  // it cannot be opened now (no file descriptor or memory,
                   // no permission, an I/O error, another process's lock):
                   // the next call tries again
    kOff,          // no cache directory: no home directory to put it in, or
                   // a directory that belongs to another user
  };
  State state;
  std::string path;    // the database file ("" when there is no directory)
  std::string reason;  // what went wrong, in words ("" for kNotOpened, kOpen)
};
// As of the last attempt to open the database, of any call.
ZQHTTPREQUESTMGR_API DatabaseStatus GetDatabaseStatus();

// Moves the database file (with its -wal and -shm files) aside as
// ZqFileCache.sqlite.corrupt, for a host that found it damaged (Verify
// reported integrity problems); the next call starts a new, empty
// database. Waits for the calls in progress. Nothing is ever removed: when
// the file cannot be renamed it stays, and the result is false with the
// reason in *reason (also in read-only mode, or when there is no file).
ZQHTTPREQUESTMGR_API bool MoveDatabaseAside(std::string* reason);

// Gives the space of removed entries back to the file system: rebuilds
// the cache database file (SQLite's VACUUM) and truncates its write-ahead
// log. Waits for another process's lock as the file cache's calls do
// (FileCache/BusyTimeoutMs). Opens no file that is not there. Returns 1 on
// success (also when there is no database file), 0 on failure with SQLite's
// words in *reason when reason is given.
ZQHTTPREQUESTMGR_API int Vacuum(std::string* reason);

}  // namespace zqfilecache

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_ZQHTTPREQUESTMGRCONTROL_H_
