// Compiles against the installed headers and links the installed library;
// it only checks that the accessor resolves, without starting a query.
#include <cstdio>

#include "CacheSongInfo.h"
#include "SongCache.h"
#include "Variant.h"

int main() {
  ISongCacheInterface* (*accessor)() = &AfxGetSongCache;
  ZqLib::Variant cookie(7L);
  std::printf("consumer: accessor %s, cookie %s, topic %s\n", accessor ? "found" : "missing",
              cookie.toString().c_str(), ZQ_SONG_CACHE_TOPIC);
  return accessor != nullptr && cookie.toString() == "7" ? 0 : 1;
}
