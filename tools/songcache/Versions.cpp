// songcache --version: the versions of what this process runs with.
#include <curl/curl.h>
#include <sqlite3.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Commands.h"
#include "SongCache.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <link.h>

#include <cstring>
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

#if !defined(_WIN32)
// The version note (SongCache.h) in the PT_NOTE segments of the loaded
// module that holds AfxGetSongCache; "" when there is none.
std::string LoadedLibraryVersion() {
  Dl_info info = {};
  if (dladdr(reinterpret_cast<void*>(&AfxGetSongCache), &info) == 0) return std::string();
  struct Search {
    const void* base;
    std::string version;
  } search{info.dli_fbase, std::string()};
  dl_iterate_phdr(
      [](dl_phdr_info* module, std::size_t, void* context) -> int {
        auto* search = static_cast<Search*>(context);
        bool holds = false;
        for (ElfW(Half) i = 0; i < module->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = module->dlpi_phdr[i];
          const char* begin = reinterpret_cast<const char*>(module->dlpi_addr + segment.p_vaddr);
          if (segment.p_type == PT_LOAD && begin <= search->base &&
              search->base < begin + segment.p_memsz) {
            holds = true;
          }
        }
        if (!holds) return 0;
        for (ElfW(Half) i = 0; i < module->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = module->dlpi_phdr[i];
          if (segment.p_type != PT_NOTE) continue;
          const char* note = reinterpret_cast<const char*>(module->dlpi_addr + segment.p_vaddr);
          const char* const end = note + segment.p_memsz;
          while (end - note >= 12) {
            std::uint32_t sizes[3];
            std::memcpy(sizes, note, sizeof sizes);
            const std::size_t nameRoom = (sizes[0] + 3u) & ~std::size_t{3};
            const std::size_t descriptionRoom = (sizes[1] + 3u) & ~std::size_t{3};
            if (static_cast<std::size_t>(end - note) < 12 + nameRoom + descriptionRoom) break;
            const char* name = note + 12;
            const char* description = name + nameRoom;
            if (sizes[2] == ZQSONGCACHE_VERSION_NOTE_TYPE &&
                sizes[0] == sizeof(ZQSONGCACHE_VERSION_NOTE_NAME) &&
                std::memcmp(name, ZQSONGCACHE_VERSION_NOTE_NAME, sizes[0]) == 0) {
              search->version.assign(description, strnlen(description, sizes[1]));
              return 1;
            }
            note = description + descriptionRoom;
          }
        }
        return 1;
      },
      &search);
  return search.version;
}
#endif

}  // namespace

std::string VersionText() {
  std::string text = "songcache " ZQ_SONGCACHE_VERSION "\n";
  // The library's version as the loaded library carries it (its version
  // note), beside the version of the headers songcache was built with.
  std::string version;
#if !defined(_WIN32)
  version = LoadedLibraryVersion();
#endif
  if (version.empty()) {
    text += "ZqSongCache library " ZQSONGCACHE_VERSION_STRING " (headers)";
  } else {
    text += "ZqSongCache library " + version;
    if (version != ZQSONGCACHE_VERSION_STRING) text += " (headers " ZQSONGCACHE_VERSION_STRING ")";
  }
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
