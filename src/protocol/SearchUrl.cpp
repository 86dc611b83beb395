#include "protocol/SearchUrl.h"

#include <mutex>

#include "IConfigManager.h"
#include "ZqLog.h"
#include "common/NeverDestroyed.h"
#include "common/SongCacheNames.h"

#ifndef ZQ_SEARCH_HOST
#define ZQ_SEARCH_HOST "127.0.0.1:8765"
#endif

namespace zqsongcache {

const char kEmptyBaseUrlMessage[] = "SecondSearch empty, built-in base URL used";
const char kSearchPath[] = "/r.s?stype=musicinfo&itemset=music_2014&ids=";
const char kDefaultSearchBaseUrl[] =
    "http://" ZQ_SEARCH_HOST "/r.s?stype=musicinfo&itemset=music_2014&ids=";

namespace {

// Both are never destroyed: jobs use them, and a job may still run while
// the process exits.
std::mutex& BaseUrlMutex() {
  static NeverDestroyed<std::mutex> mutex;
  return mutex.get();
}

// Empty until the first URL; read and settled only under BaseUrlMutex().
std::string& BaseUrl() {
  static NeverDestroyed<std::string> url;
  return url.get();
}

}  // namespace

std::string WithoutCredentials(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // The authority's last "@" ends its credentials.
  const std::size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start || end == start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::string PercentEncode(const std::string& rid) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(rid.size());
  for (const char c : rid) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace zqsongcache

using namespace zqsongcache;

std::string GetSearchBaseUrl() {
  bool emptySetting = false;
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(BaseUrlMutex());
    std::string& url = BaseUrl();
    if (url.empty()) {
      url = kDefaultSearchBaseUrl;
      // The one text is both the fallback and the destination.
      AfxGetConfigManager()->GetConfigString("Netsong", "SecondSearch", url, url);
      // Nothing but blanks would make the rids the host name.
      if (url.find_first_not_of(" \t\r\n") == std::string::npos) {
        url = kDefaultSearchBaseUrl;
        emptySetting = true;
      }
    }
    copy = url;
  }
  // Once a process: the URL is settled now.
  if (emptySetting) {
    YL_Log(kSongCacheLogFile, 0, "CQuerySongBase::QueryFromServer", "%s", kEmptyBaseUrlMessage);
  }
  return copy;
}

std::string MakeQueryUrl(const std::vector<RidItem>& group) {
  // Each rid is encoded so that no byte of it can end the id, the query or
  // the request line; the separating commas stay literal.
  std::string ids;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i > 0) ids += ',';
    ids += PercentEncode(group[i].rid);
  }
  return GetSearchBaseUrl() + ids;
}
