#include "service/SongCacheImpl.h"

#include <cstdint>
#include <cstdio>

#include "IFileCache.h"
#include "ZqLog.h"
#include "common/SongCacheNames.h"
#include "job/QuerySongBase.h"

using namespace zqsongcache;

namespace {

// The file cache namespace's settings, as the file cache reads them.
constexpr int kNameSpaceVersion = 6;
constexpr int kNameSpaceMaxAgeDays = 10;
constexpr int kNameSpaceMaxEntries = 5000;
constexpr int kNameSpaceMaxBytes = 200 * 1024 * 1024;
constexpr int kNameSpaceFlags = 0;

// GBK bytes of the request log texts: "异步请求 rid: " and "异步请求OUT".
const char kRequestLinePrefix[] = "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid: ";
const char kRequestOutLine[] = "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3OUT";

}  // namespace

CSongCacheImpl::CSongCacheImpl(std::int32_t lastCookie) : lastCookie(lastCookie) {
  AfxGetFileCache()->InitNameSpace(kSongCacheNameSpace, kNameSpaceVersion, kNameSpaceMaxAgeDays,
                                   kNameSpaceMaxEntries, kNameSpaceMaxBytes, kNameSpaceFlags);
}

CSongCacheImpl::~CSongCacheImpl() {}

long CSongCacheImpl::ASYN_QuerySong(const std::vector<std::string>& rids, bool skipCache) {
  // fetch_add on a signed atomic wraps: 2147483647 + 1 gives -2147483648.
  const long cookie = static_cast<std::int32_t>(lastCookie.fetch_add(1) + 1u);
  PrintAsynQueryLog(rids, cookie);

  std::vector<RidItem> items;
  for (const std::string& rid : rids) {
    if (rid.empty()) continue;
    RidItem item;
    item.rid = rid;
    items.push_back(item);
  }
  if (!items.empty()) {
    CQuerySongAsyn* job = new CQuerySongAsyn(items, skipCache, cookie);
    // From here on the job belongs to its thread, which deletes it.
    job->Thread().Start();
    YL_Log(kSongCacheLogFile, 0, "CSongCacheImpl::ASYN_QuerySong", "%s", kRequestOutLine);
  }
  return cookie;
}

void CSongCacheImpl::PrintAsynQueryLog(const std::vector<std::string>& rids, long cookie) {
  std::string line(kRequestLinePrefix);
  for (const std::string& rid : rids) {
    line += rid;
    line += ' ';
  }
  char number[16];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(cookie));
  line += "cookie: ";
  line += number;
  YL_Log(kSongCacheLogFile, 0, "CSongCacheImpl::PrintAsynQueryLog", "%s", line.c_str());
}

extern "C" ZQSONGCACHE_API ISongCacheInterface* AfxGetSongCache() {
  // Built on first use, safely against concurrent first calls; destroyed at
  // unload without any call into the host.
  static CSongCacheImpl service;
  return &service;
}

#if defined(__ELF__)
namespace {

// The library's version as a note of the loaded image (a PT_NOTE segment):
// a host reads it from the library it has loaded, not from the headers it
// was compiled with (see ZQSONGCACHE_VERSION_NOTE in SongCache.h).
struct VersionNote {
  std::uint32_t nameSize;
  std::uint32_t descriptionSize;
  std::uint32_t type;
  char name[12];
  char description[16];
};
static_assert(sizeof(ZQSONGCACHE_VERSION_STRING) <= 16, "the version note holds 15 bytes");

__attribute__((section(".note.zqsongcache.version"), used, aligned(4)))
const VersionNote kVersionNote = {sizeof(kVersionNote.name), sizeof(kVersionNote.description),
                                  ZQSONGCACHE_VERSION_NOTE_TYPE, ZQSONGCACHE_VERSION_NOTE_NAME,
                                  ZQSONGCACHE_VERSION_STRING};

}  // namespace
#endif
