// The song cache service: what a host calls to look up song records.
//
//   ISongCacheInterface* cache = AfxGetSongCache();
//   long cookie = cache->ASYN_QuerySong(rids, false);
//
// The records arrive later, on a worker thread, as one message to the
// topic ZQ_SONG_CACHE_TOPIC of the host's message manager. Its parameters are
// two ZqLib::Variant values: a long, the cookie that ASYN_QuerySong
// returned, and a std::vector<CCacheSongInfo*>, the records (possibly
// none). The records belong to the library and are deleted right after the
// delivery: an observer that keeps one takes a copy with Clone() while it
// is being delivered, and never deletes the pointers it was given.
//
// A request whose rids are all empty gets no message.
//
// Host and library pass standard strings and vectors to each other, so both
// must be built with one build of the standard library.
#ifndef ZQSONGCACHE_SONGCACHE_H_
#define ZQSONGCACHE_SONGCACHE_H_

#include <string>
#include <vector>

#if defined(_WIN32)
#ifdef ZQSONGCACHE_BUILDING
#define ZQSONGCACHE_API __declspec(dllexport)
#else
#define ZQSONGCACHE_API __declspec(dllimport)
#endif
#else
#define ZQSONGCACHE_API __attribute__((visibility("default")))
#endif

// The version of the library these headers belong to.
#define ZQSONGCACHE_VERSION_MAJOR 1
#define ZQSONGCACHE_VERSION_MINOR 0
#define ZQSONGCACHE_VERSION_PATCH 0
#define ZQSONGCACHE_VERSION_STRING "1.0.0"
// On ELF platforms the shared library also carries its version as a note
// of its loaded image: owner ZQSONGCACHE_VERSION_NOTE_NAME, type
// ZQSONGCACHE_VERSION_NOTE_TYPE, the version text (NUL-padded) as its
// description. A host finds it with dl_iterate_phdr in the library's
// PT_NOTE segments, or in the file with readelf -n.
#define ZQSONGCACHE_VERSION_NOTE_NAME "ZqSongCache"
#define ZQSONGCACHE_VERSION_NOTE_TYPE 1

// The observer topic of the completion messages.
#define ZQ_SONG_CACHE_TOPIC "zqobserversongcachemodule"

class ISongCacheInterface {
 public:
  // The service is a static object of the library: never delete it.
  virtual ~ISongCacheInterface() {}

  // Starts an asynchronous lookup of rids and returns its cookie at once.
  // Empty rids are ignored; skipCache true asks the search server for every
  // rid without consulting the file cache. rids stays the caller's. Safe to
  // call from any thread; concurrent calls get different cookies. The
  // completion message may arrive before this call returns.
  virtual long ASYN_QuerySong(const std::vector<std::string>& rids, bool skipCache) = 0;
};

// The process-wide service; never null, always the same pointer. Safe to
// call from any thread. The first call prepares the file cache namespace.
// The library must not be unloaded while a query is under way.
extern "C" ZQSONGCACHE_API ISongCacheInterface* AfxGetSongCache();

#endif  // ZQSONGCACHE_SONGCACHE_H_
