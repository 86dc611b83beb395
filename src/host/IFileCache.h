// The host's persistent file cache (library ZqHttpRequestMgr): byte strings
// filed under a namespace and a key.
//
// AfxGetFileCache() returns the process-wide object; it is never null and
// never deleted by a caller. Every operation is safe for concurrent calls
// from any number of threads. Namespaces, keys and data are byte strings
// compared byte for byte: zero bytes, bytes of 128 and above and the empty
// key are all valid.
//
// Hosts and the song cache library call these operations through the table
// of virtual operations, so their order is part of the interface.
#ifndef ZQ_HOST_IFILECACHE_H_
#define ZQ_HOST_IFILECACHE_H_

#include <string>
#include <vector>

#include "HostExport.h"

struct FileCacheStats {
  long long entries;     // entries stored in the namespace
  long long bytes;       // bytes of data stored in the namespace
  long long maxEntries;  // the namespace's entry limit
  long long maxBytes;    // the namespace's byte limit
};

class IFileCache {
 public:
  // 1. Sets the directory that holds the cache's files, before the first
  // use (a host call; later calls are refused). An empty text selects the
  // platform's cache directory. Returns 1 on success, 0 on failure.
  virtual int SetCacheDirectory(const std::string& directory) = 0;

  // 2. Prepares a namespace for use and sets its settings:
  //   version     the layout version of the namespace's data. When the
  //               stored version differs, every entry of the namespace is
  //               removed and this version is kept.
  //   maxAgeDays  an entry stored more than this many days ago is a miss
  //               and is removed; 0 or less: no age limit.
  //   maxEntries  at most this many entries; 0 or less: 5000.
  //   maxBytes    at most this many bytes of data in all; 0 or less:
  //               209715200.
  //   flags       reserved, 0; kept with the namespace, otherwise ignored.
  // The settings are stored with the namespace (the last call wins, also
  // across processes) and the limits are enforced at once, least recently
  // used entries evicted first. They hold for the rest of the process even
  // when the call fails: the namespace's next write stores them first. A
  // namespace never prepared is used with version 0, no age limit, 5000
  // entries and 209715200 bytes. Returns 1 when the namespace is usable,
  // 0 otherwise.
  virtual int InitNameSpace(std::string nameSpace, int version, int maxAgeDays,
                            int maxEntries, int maxBytes, int flags) = 0;

  // 3. Stores length bytes at data under the key, replacing what was there.
  // The data stays the caller's; it is copied during the call. flags: 1 for
  // an ordinary write. Returns 1 on success, 0 on failure.
  virtual int WriteData(std::string nameSpace, std::string key, const char* data,
                        int length, int flags) = 0;

  // 4. Removes the entry under the key. Returns 1 when one was removed.
  virtual int RemoveData(std::string nameSpace, std::string key) = 0;

  // 5. Removes every entry of the namespace. Returns 1 on success.
  virtual int ClearNameSpace(std::string nameSpace) = 0;

  // 6. Looks the key up. On a hit returns the number of bytes (> 0 for a
  // non-empty entry) and points *buffer at them; the buffer belongs to the
  // cache and stays valid until the same thread's next call on the cache.
  // The caller never frees it. On a miss returns 0 and leaves *buffer null;
  // on a failure returns a negative number.
  virtual int ReadData(std::string nameSpace, std::string key, const char** buffer) = 0;

  // 7. Fills *stats for the namespace. Returns 1 on success.
  virtual int GetStats(const std::string& nameSpace, FileCacheStats* stats) = 0;

  // 8. Appends the namespace's keys, most recently used first. Returns the
  // number appended, or -1 on failure.
  virtual int ListKeys(const std::string& nameSpace, std::vector<std::string>* keys) = 0;

  // 9. Checks the storage's integrity; appends a description of each
  // problem to *report. Returns 1 when the storage is sound.
  virtual int Verify(std::string* report) = 0;

 protected:
  ~IFileCache() = default;
};

ZQHTTPREQUESTMGR_API IFileCache* AfxGetFileCache();

#endif  // ZQ_HOST_IFILECACHE_H_
