// What the host services did, seen from the host's side, through the
// host libraries' own controls: ZqHttpRequestMgr's failure observer (each
// failed search request with the HTTP manager's error code), its file
// cache's read observer (the rids the file cache answered) and ZqLog's line
// observer (the host log's lines, of which songcache keeps the first
// kMaxHostLogLines, and the names of the files that got lines).
//
// Thread safety: every operation may be called from any thread.
#ifndef SONGCACHE_HOSTPROBE_H_
#define SONGCACHE_HOSTPROBE_H_

#include <cstddef>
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
  std::vector<ServerFailure> failures;
  std::set<std::string> cacheHits;   // rids the file cache answered
  std::vector<HostLogLine> hostLog;  // the first kMaxHostLogLines lines
  std::set<std::string> logFiles;    // the log files that lines were logged to
};

constexpr std::size_t kMaxHostLogLines = 1000;

// Sets the observers; what they see from then on is noted until the
// process ends. Call before the host services are set up; calls after the
// first do nothing.
void StartProbe();

// The messages of the host log lines of operation noted so far.
std::vector<std::string> HostLogMessages(const std::string& operation);

// What was noted so far.
ProbeReport ProbeSnapshot();

// Why lines logged so far may be lost, one text each ("the log file
// DIR/NAME cannot be written: REASON"): the logger drops a line it cannot
// write without a word, so each file that got lines is opened for
// appending to see whether it can be written. Empty when every one can.
std::vector<std::string> LogWriteProblems();

// What the file cache said of the records it could not store and of a
// database it could not use, one text each (at most the first 20 distinct
// reasons, with how often each was met).
std::vector<std::string> CacheWriteProblems();

// The HTTP manager's error code in words: "connection refused",
// "HTTP status 404", ...
std::string DescribeHttpError(int errorCode);

}  // namespace songcache

#endif  // SONGCACHE_HOSTPROBE_H_
