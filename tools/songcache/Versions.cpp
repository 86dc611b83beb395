// songcache --version: the versions of what this process runs with.
#include <curl/curl.h>
#include <sqlite3.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "Commands.h"
#include "SongCache.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#if defined(ZQ_MEMZIP_LIBDEFLATE)
#include <libdeflate.h>
#endif

#ifndef ZQ_SONGCACHE_VERSION
#define ZQ_SONGCACHE_VERSION "unknown"
#endif

namespace songcache {

namespace {

// The file the library was loaded from, its links followed (its name ends
// in the library's whole version: libZqSongCache.so.1.0.0); "" when unknown.
std::string LoadedLibraryFile() {
#if defined(_WIN32)
  return std::string();
#else
  Dl_info info = {};
  if (dladdr(reinterpret_cast<void*>(&AfxGetSongCache), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  char* resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return info.dli_fname;
  const std::string path = resolved;
  std::free(resolved);
  return path;
#endif
}

}  // namespace

std::string VersionText() {
  std::string text = "songcache " ZQ_SONGCACHE_VERSION "\n";
  // The library has no call that says its version: its headers' version,
  // and the file this process loaded it from.
  text += "ZqSongCache library " ZQSONGCACHE_VERSION_STRING " (headers)";
  const std::string loaded = LoadedLibraryFile();
  if (!loaded.empty()) text += ", loaded from " + loaded;
  text += "\n";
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
