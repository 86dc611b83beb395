// Fixed names that several parts of the library use, byte for byte.
#ifndef ZQSONGCACHE_COMMON_SONGCACHENAMES_H_
#define ZQSONGCACHE_COMMON_SONGCACHENAMES_H_

namespace zqsongcache {

// The file cache namespace that holds the record texts, one per rid.
inline constexpr char kSongCacheNameSpace[] = "Zq_Song_Cache";
// The library's log file, the first argument of every YL_Log call.
inline constexpr char kSongCacheLogFile[] = "SongCacheLog.txt";

}  // namespace zqsongcache

// Programs outside the library (tools, benchmarks) name these without the
// namespace.
using zqsongcache::kSongCacheLogFile;
using zqsongcache::kSongCacheNameSpace;

#endif  // ZQSONGCACHE_COMMON_SONGCACHENAMES_H_
