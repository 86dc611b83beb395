// What the host services did, seen from the host's side: songcache gives
// the library its own AfxGetHttpRequestMgr and AfxGetFileCache, which hand
// out the real services of ZqHttpRequestMgr behind thin wrappers that note
// the failed search requests (with the HTTP manager's error code) and the
// rids the file cache answered; and its own ZqHostLog, which notes each
// line the host services log before ZqLog writes it, unchanged, to
// ZqHostLog.txt.
//
// The executable exports the three functions (songcache.dynlist), so the
// library and the host libraries, which import them by name, bind to these;
// elsewhere (a build without the exports, Windows) the probe sees nothing
// and says so (ProbeReport::active).
//
// Thread safety: every operation may be called from any thread.
#ifndef SONGCACHE_HOSTPROBE_H_
#define SONGCACHE_HOSTPROBE_H_

#include <set>
#include <string>
#include <vector>

namespace songcache {

// One search request that failed, as the HTTP manager reported it.
struct ServerFailure {
  std::string url;
  int errorCode = 0;     // the HTTP manager's *errorCode
  bool reading = false;  // failed while the body was read, not at open
};

// One line of the host services' own log.
struct HostLogLine {
  std::string operation;  // "CConfigManager::LoadFile"
  std::string message;
};

struct ProbeReport {
  bool active = false;              // the library's calls passed through the probe
  int requests = 0;                 // search requests opened
  std::vector<ServerFailure> failures;
  std::set<std::string> cacheHits;  // rids the file cache answered
  std::vector<HostLogLine> hostLog;  // the first kMaxHostLogLines lines
};

constexpr std::size_t kMaxHostLogLines = 1000;

// The messages of the host log lines of operation noted so far.
std::vector<std::string> HostLogMessages(const std::string& operation);

// What was noted since the last reset.
ProbeReport ProbeSnapshot();

// The HTTP manager's error code in words: "connection refused",
// "HTTP status 404", ...
std::string DescribeHttpError(int errorCode);

}  // namespace songcache

#endif  // SONGCACHE_HOSTPROBE_H_
