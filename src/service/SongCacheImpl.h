// The song cache service behind AfxGetSongCache().
#ifndef ZQSONGCACHE_SERVICE_SONGCACHEIMPL_H_
#define ZQSONGCACHE_SERVICE_SONGCACHEIMPL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "SongCache.h"

// Safe for concurrent use: its only state is the cookie counter.
class CSongCacheImpl : public ISongCacheInterface {
 public:
  // Prepares the file cache namespace. lastCookie is the counter's start:
  // the first request gets lastCookie + 1 (0 for the service itself; other
  // values let tests start near the wrap-around).
  explicit CSongCacheImpl(std::int32_t lastCookie = 0);
  ~CSongCacheImpl() override;

  long ASYN_QuerySong(const std::vector<std::string>& rids, bool skipCache) override;

  // Writes the request line of a request to the log.
  void PrintAsynQueryLog(const std::vector<std::string>& rids, long cookie);

 private:
  // 32 bits on every platform: after 2147483647 comes -2147483648.
  std::atomic<std::int32_t> lastCookie;
};

#endif  // ZQSONGCACHE_SERVICE_SONGCACHEIMPL_H_
