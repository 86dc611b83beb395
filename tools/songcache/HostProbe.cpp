/*
 * Gathers what the host services report while a command runs and turns it into texts for the user.
 * StartProbe registers three observers, which add to one ProbeState under its mutex; readers take
 * a copy through ProbeSnapshot and work on that without the lock. The functions that list write
 * problems judge only what was noted before they are called, so they belong after the work is
 * done.
 */
#include "HostProbe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <mutex>

#include "Host.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"
#include "ZqLogControl.h"

namespace songcache {

namespace {

// The HTTP manager's error codes above this are libcurl's codes plus it.
constexpr int kTransportErrorBase = 10000;

struct ProbeState {
  std::mutex mutex;
  ProbeReport report;
};

// The initialization of a local static is thread-safe, so observers on several threads may race to
// make the first call.
ProbeState& State() {
  static ProbeState* state = new ProbeState;  // used until exit, also by late threads
  return *state;
}

// The observers. They run on the host services' threads and call nothing
// of the host services.
void OnRequestFailure(void* /*context*/, const zqhttp::RequestFailure& failure) {
  ProbeState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.report.failures.push_back(
      {failure.url != nullptr ? failure.url : "", failure.errorCode, failure.whileReading});
}

void OnCacheRead(void* /*context*/, const std::string& nameSpace, const std::string& key,
                 int length) {
  // A read that gave no data is not a hit, and keys of other namespaces are not rids.
  if (length <= 0 || nameSpace != kNameSpace) return;
  ProbeState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.report.cacheHits.insert(key);
}

void OnLogLine(void* /*context*/, const char* file, const char* operation, const char* message) {
  ProbeState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.report.logFiles.count(file) == 0) state.report.logFiles.insert(file);
  if (std::strcmp(file, ZQ_HOST_LOG_FILE) != 0) return;
  // Bounds the memory used: later host lines are dropped, so the reports built on hostLog cover
  // only the first ones.
  if (state.report.hostLog.size() < kMaxHostLogLines) {
    state.report.hostLog.push_back({operation, message});
  }
}

}  // namespace

void StartProbe() {
  // The static's initializer runs once even when threads call together; the others wait until the
  // observers are set.
  static const bool started = [] {
    zqlog::SetLineObserver(&OnLogLine, nullptr);
    zqhttp::SetFailureObserver(&OnRequestFailure, nullptr);
    zqfilecache::SetReadObserver(&OnCacheRead, nullptr);
    return true;
  }();
  (void)started;
}

ProbeReport ProbeSnapshot() {
  ProbeState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.report;
}

std::vector<std::string> HostLogMessages(const std::string& operation) {
  std::vector<std::string> messages;
  // The range-for keeps the whole temporary snapshot alive until the loop ends, not just the list
  // inside it.
  for (const HostLogLine& line : ProbeSnapshot().hostLog) {
    if (line.operation == operation) messages.push_back(line.message);
  }
  return messages;
}

std::vector<std::string> LogWriteProblems() {
  std::vector<std::string> problems;
  const std::string directory = zqlog::LogDirectory();
  for (const std::string& name : ProbeSnapshot().logFiles) {
    const std::string path = directory + "/" + name;
    // fopen need not set errno when it fails; once cleared, a leftover value cannot pass for the
    // reason.
    errno = 0;
    // Append mode leaves existing text alone, but creates the file when it is absent.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file != nullptr) {
      std::fclose(file);
      continue;
    }
    problems.push_back("the log file " + path + " cannot be written: " +
                       (errno != 0 ? std::strerror(errno) : "reason unknown"));
  }
  return problems;
}

std::vector<std::string> CacheWriteProblems() {
  static const std::string kOpenFailure = "cannot use the cache database";
  std::vector<std::pair<std::string, int>> reasons;
  auto note = [&](const std::string& reason) {
    for (auto& seen : reasons) {
      if (seen.first == reason) {
        ++seen.second;
        return;
      }
    }
    // Past 20 distinct reasons new ones are dropped, while those already listed go on counting.
    if (reasons.size() < 20) reasons.push_back({reason, 1});
  };
  for (const HostLogLine& line : ProbeSnapshot().hostLog) {
    if (line.operation == "FileCache::WriteData") {
      // "namespace NS key K: REASON" or "entry of N bytes exceeds ...".
      const std::size_t colon = line.message.rfind(": ");
      // "namespace N key K: disk full" gives "disk full", so one reason met for many keys is
      // counted as one. The last ": " decides, so a reason that holds one itself is cut to its
      // tail.
      note(colon == std::string::npos ? line.message : line.message.substr(colon + 2));
    } else if (line.operation == "FileCache::Open" &&
               (line.message.compare(0, kOpenFailure.size(), kOpenFailure) == 0 ||
                line.message.compare(0, 12, "cannot open ") == 0)) {
      note(line.message);
    }
  }
  std::vector<std::string> problems;
  for (const auto& reason : reasons) {
    problems.push_back(reason.second == 1 ? reason.first
                                          : reason.first + " (" + std::to_string(reason.second) +
                                                " times)");
  }
  return problems;
}

// 404 gives "HTTP status 404"; 10007 less the base is 7, a refused connection; 10099 has no text
// of its own and gives "transport error 10099", with the full number kept.
std::string DescribeHttpError(int errorCode) {
  if (errorCode >= 100 && errorCode < 600) return "HTTP status " + std::to_string(errorCode);
  if (errorCode > kTransportErrorBase) {
    // libcurl's codes, by number.
    switch (errorCode - kTransportErrorBase) {
      case 1: return "scheme not allowed";
      case 3: return "malformed URL";
      case 5: return "proxy name not resolved";
      case 6: return "host name not resolved";
      case 7: return "connection refused or host unreachable";
      case 28: return "timed out";
      case 35: return "TLS handshake failed";
      case 47: return "too many redirects";
      case 52: return "the server sent nothing";
      case 55: return "sending failed";
      case 56: return "receiving failed";
      case 60: return "server certificate not trusted";
      default: break;
    }
    return "transport error " + std::to_string(errorCode);
  }
  return "error " + std::to_string(errorCode);
}

}  // namespace songcache
