// The search server's request URL: the base URL, ending in "ids=", then the
// rids of one group joined by ",".
#ifndef ZQSONGCACHE_PROTOCOL_SEARCHURL_H_
#define ZQSONGCACHE_PROTOCOL_SEARCHURL_H_

#include <string>
#include <vector>

#include "common/RidItem.h"

// The process's base URL: the setting Netsong/SecondSearch of the host's
// configuration, else the built-in one. A setting that is empty or holds
// only blanks counts as none: the built-in URL is used, with one
// kEmptyBaseUrlMessage line in the library's log. Settled at first use
// under a lock, and kept. Safe for concurrent use.
std::string GetSearchBaseUrl();

// The base URL followed by every rid of group, percent-encoded, joined by a
// literal ",".
std::string MakeQueryUrl(const std::vector<RidItem>& group);

namespace zqsongcache {

// The built-in base URL: the build's search host followed by kSearchPath.
extern const char kDefaultSearchBaseUrl[];
extern const char kSearchPath[];  // "/r.s?stype=musicinfo&itemset=music_2014&ids="

// The log message of an empty setting.
extern const char kEmptyBaseUrlMessage[];

// url without the credentials of its authority: "http://user:pass@host/p"
// gives "http://host/p". A URL without "://" or without credentials is
// returned as it is. For the log.
std::string WithoutCredentials(const std::string& url);

// The rid with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX.
std::string PercentEncode(const std::string& rid);

}  // namespace zqsongcache

#endif  // ZQSONGCACHE_PROTOCOL_SEARCHURL_H_
