// songcache --version: the versions of what this process runs with.
#include <curl/curl.h>
#include <sqlite3.h>
#include <zlib.h>

#include <string>

#include "Commands.h"

#if defined(ZQ_MEMZIP_LIBDEFLATE)
#include <libdeflate.h>
#endif

#ifndef ZQ_SONGCACHE_VERSION
#define ZQ_SONGCACHE_VERSION "unknown"
#endif

namespace songcache {

std::string VersionText() {
  std::string text = "songcache " ZQ_SONGCACHE_VERSION "\n";
  text += "ZqSongCache library " ZQ_SONGCACHE_VERSION "\n";
  // The versions of the shared libraries loaded now, which the file cache
  // and the HTTP manager use too.
  text += std::string("SQLite ") + sqlite3_libversion() + "\n";
  text += std::string("libcurl ") + curl_version_info(CURLVERSION_NOW)->version + "\n";
#if defined(ZQ_MEMZIP_LIBDEFLATE)
  text += "decompressor: libdeflate " LIBDEFLATE_VERSION_STRING "\n";
#else
  text += std::string("decompressor: zlib ") + zlibVersion() + "\n";
#endif
  text += std::string("zlib ") + zlibVersion() + " (the search server's frames)\n";
  return text;
}

}  // namespace songcache
