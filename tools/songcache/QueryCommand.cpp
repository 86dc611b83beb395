// songcache query: hosts the library the way the player does. An observer
// attached to the completion topic clones the records of every message and
// files them by cookie, since a message may arrive before ASYN_QuerySong
// has returned its cookie.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "Args.h"
#include "Charset.h"
#include "Commands.h"
#include "HostProbe.h"
#include "IMessageManager.h"
#include "RecordOutput.h"
#include "SongCache.h"
#include "ZqThread.h"

namespace songcache {

const char kQueryUsage[] =
    "usage: songcache [global options] query [--skip-cache] [--json] [--timeout SECONDS]\n"
    "                 [--charset NAME] [--batch N] [--] RID...\n"
    "\n"
    "Looks the rids up through the song cache library, as the player does, and\n"
    "prints the records that its completion messages carry. The rid '-' stands\n"
    "for the rids of standard input, separated by spaces or line ends; a list\n"
    "of more rids than --batch goes out as requests of that many distinct rids\n"
    "each, up to 16 under way at a time.\n"
    "\n"
    "  --skip-cache       ask the search server for every rid, not the file cache\n"
    "  --json             print one JSON object: {\"cookie\": N, \"records\": [...],\n"
    "                     \"missing\": [RID...], \"serverErrors\": [...],\n"
    "                     \"writeErrors\": [...]}\n"
    "  --timeout SECONDS  how long to wait for the messages (default 30)\n"
    "  --charset NAME     character set of the records' texts (default GBK),\n"
    "                     converted to UTF-8 for output\n"
    "  --batch N          rids per library request of a long list (default 1000)\n"
    "\n"
    "Each record says whether it came from the file cache or the search server.\n"
    "Standard error names every rid without a record and, when the search server\n"
    "failed, the cause as the HTTP manager saw it; records that could not be\n"
    "stored in the file cache and log lines that could not be written are named\n"
    "with the reason. The records that came are printed in every case, also\n"
    "when the time-out passed (they are cached, and --json lists the rest as\n"
    "missing). While standard error is a terminal, a line there shows how many\n"
    "rids were answered so far.\n"
    "\n"
    "Exit status: 0 when every rid got its record, 3 when some got none, 4 when\n"
    "the search server could not be reached or answered with an error, 5 when no\n"
    "answer came within the time-out, 1 on another failure, 2 on a usage mistake.\n";

namespace {

using Clock = std::chrono::steady_clock;
using RecordList = std::vector<std::unique_ptr<ICacheSongInfo>>;

// How long to wait, once the messages are in, for the finished jobs'
// threads to end.
constexpr int kDrainMilliseconds = 10000;

// A longer list of rids goes out as several library requests of at most
// this many distinct rids (--batch), all at once, so that their answers can
// be counted as they come and a time-out keeps those that came.
constexpr std::int64_t kDefaultRidsPerRequest = 1000;

// At most this many requests of a long list are under way at a time; the
// next goes out when one is answered.
constexpr std::size_t kMaxRequestsUnderWay = 16;

// Progress on a terminal: first after this long, then at most this often.
constexpr auto kProgressDelay = std::chrono::milliseconds(300);
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// Files the cloned records of every completion message by cookie. Safe
// for messages from any number of threads.
class ResultCollector : public IMessageObserver {
 public:
  void OnMessage(const std::string& /*topic*/, int /*param*/,
                 const std::vector<ZqLib::Variant>& params) override {
    if (params.size() != 2) return;
    const long* cookie = params[0].get<long>();
    const std::vector<CCacheSongInfo*>* records = params[1].get<std::vector<CCacheSongInfo*>>();
    if (cookie == nullptr || records == nullptr) return;
    // The records are the job's and die after this call: copy them now.
    RecordList clones;
    for (CCacheSongInfo* record : *records) {
      if (record != nullptr) clones.emplace_back(record->Clone());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      results_[*cookie] = std::move(clones);
    }
    arrived_.notify_all();
  }

  // Waits until a message is in or until passes, and takes every message
  // that is in.
  std::map<long, RecordList> TakeArrived(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_until(lock, until, [&] { return !results_.empty(); });
    std::map<long, RecordList> taken;
    taken.swap(results_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<long, RecordList> results_;
};

// The rids of standard input, separated by any white space.
std::vector<std::string> RidsFromStandardInput() {
  std::vector<std::string> rids;
  std::string rid;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    while (words >> rid) rids.push_back(rid);
  }
  if (std::cin.bad()) throw CommandError("cannot read the rids from standard input");
  return rids;
}

// The operands with "-" replaced by the rids of standard input.
std::vector<std::string> RidsOf(const std::vector<std::string>& operands) {
  std::vector<std::string> rids;
  bool readInput = false;
  for (const std::string& operand : operands) {
    if (operand != "-") {
      rids.push_back(operand);
      continue;
    }
    if (readInput) throw UsageError("query reads standard input once: give '-' once");
    readInput = true;
    const std::vector<std::string> input = RidsFromStandardInput();
    if (input.empty()) throw CommandError("standard input holds no rid");
    rids.insert(rids.end(), input.begin(), input.end());
  }
  return rids;
}

// The requests for rids: rids as given when they fit one request, else
// their distinct non-empty rids in order, perRequest at a time.
std::vector<std::vector<std::string>> Requests(const std::vector<std::string>& rids,
                                               std::size_t perRequest) {
  if (rids.size() <= perRequest) return {rids};
  std::vector<std::vector<std::string>> requests;
  std::set<std::string> seen;
  for (const std::string& rid : rids) {
    if (rid.empty() || !seen.insert(rid).second) continue;
    if (requests.empty() || requests.back().size() == perRequest) requests.emplace_back();
    requests.back().push_back(rid);
  }
  if (requests.empty()) return {rids};  // every rid empty: one request, no lookup
  return requests;
}

// "songcache: 3000 of 10000 rids answered (3 of 10 requests), 1.2 s" on
// standard error, rewritten in place, while stderr is a terminal.
class Progress {
 public:
  Progress(std::size_t rids, std::size_t requests, Clock::time_point start)
      : enabled_(isatty(fileno(stderr)) != 0), rids_(rids), requests_(requests), start_(start) {}

  void Show(std::size_t answeredRids, std::size_t answeredRequests, bool force = false) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (!force && (now - start_ < kProgressDelay || now - shown_ < kProgressInterval)) return;
    shown_ = now;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(now - start_).count());
    std::cerr << "\rsongcache: " << answeredRids << " of " << rids_ << " rids answered";
    if (requests_ > 1) std::cerr << " (" << answeredRequests << " of " << requests_ << " requests)";
    std::cerr << ", " << seconds << " s\x1b[K" << std::flush;
    visible_ = true;
  }

  // Removes the line.
  void Clear() {
    if (!visible_) return;
    std::cerr << "\r\x1b[K" << std::flush;
    visible_ = false;
  }

 private:
  bool enabled_;
  std::size_t rids_;
  std::size_t requests_;
  Clock::time_point start_;
  Clock::time_point shown_;
  bool visible_ = false;
};

// Attaches the collector for the lifetime of this object.
class Attachment {
 public:
  explicit Attachment(IMessageObserver* observer) : observer_(observer) {
    if (AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, observer_) == 0) {
      throw CommandError("cannot attach to the topic " ZQ_SONG_CACHE_TOPIC);
    }
  }
  ~Attachment() { AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, observer_); }

 private:
  IMessageObserver* observer_;
};

// Names every failed search request and its cause on standard error.
// Returns true when there was one.
bool ReportServerFailures(const ProbeReport& probe) {
  for (const ServerFailure& failure : probe.failures) {
    std::cerr << "songcache: the search server failed"
              << (failure.reading ? " while sending its reply" : "") << ": "
              << DescribeHttpError(failure.errorCode) << " (error " << failure.errorCode
              << ") for " << Printable(failure.url) << "\n";
  }
  return !probe.failures.empty();
}

}  // namespace

int QueryCommand(const GlobalOptions& global, const Args& args) {
  bool skipCache = false;
  bool json = false;
  double timeoutSeconds = 30;
  std::string charset = "GBK";
  std::int64_t perRequest = kDefaultRidsPerRequest;
  const ParsedArgs parsed = ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (name == "--batch") {
      perRequest = value.Integer(1, 1000000);
    } else if (name == "--skip-cache") {
      value.NoValue();
      skipCache = true;
    } else if (name == "--json") {
      value.NoValue();
      json = true;
    } else if (name == "--timeout") {
      timeoutSeconds = value.Number(0.001, 86400);
    } else if (name == "--charset") {
      charset = value.Value();
    } else {
      UnknownOption(name);
    }
  });
  if (parsed.help) {
    std::cout << kQueryUsage;
    return 0;
  }
  if (parsed.operands.empty()) throw UsageError("query needs at least one rid");
  TextConverter converter(charset);
  const std::vector<std::string> rids = RidsOf(parsed.operands);
  bool anyRid = false;
  for (const std::string& rid : rids) anyRid = anyRid || !rid.empty();
  const std::vector<std::vector<std::string>> requests =
      Requests(rids, static_cast<std::size_t>(perRequest));

  PrepareHostForCommand(global);

  ResultCollector collector;
  std::vector<long> cookies;  // of the requests sent, in order
  std::map<long, std::size_t> requestOf;
  std::vector<RecordList> answers(requests.size());
  std::size_t answeredRequests = 0;
  std::size_t answeredRids = 0;
  std::size_t allRids = 0;
  for (const std::vector<std::string>& request : requests) allRids += request.size();
  const Clock::time_point start = Clock::now();
  {
    Attachment attachment(&collector);
    // A message may come before its cookie is known here: the collector
    // keeps it until it is taken.
    auto sendMore = [&] {
      while (cookies.size() < requests.size() &&
             cookies.size() - answeredRequests < kMaxRequestsUnderWay) {
        const std::size_t index = cookies.size();
        cookies.push_back(AfxGetSongCache()->ASYN_QuerySong(requests[index], skipCache));
        requestOf[cookies.back()] = index;
      }
    };
    sendMore();
    if (!anyRid) {
      std::cerr << "songcache: every rid is empty: the request (cookie " << cookies.front()
                << ") starts no lookup and gets no answer\n";
      return kExitFailure;
    }
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(timeoutSeconds));
    Progress progress(allRids, requests.size(), start);
    while (answeredRequests < requests.size()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      for (auto& message : collector.TakeArrived(std::min(deadline, now + kProgressInterval))) {
        const auto found = requestOf.find(message.first);
        if (found == requestOf.end()) continue;
        const std::size_t index = found->second;
        requestOf.erase(found);
        answers[index] = std::move(message.second);
        ++answeredRequests;
        answeredRids += requests[index].size();
      }
      sendMore();
      progress.Show(answeredRids, answeredRequests);
    }
    progress.Clear();
    if (answeredRequests == requests.size() && !ZqThread::WaitForIdle(kDrainMilliseconds)) {
      std::cerr << "songcache: warning: query threads still running after the answer\n";
    }
  }
  const bool timedOut = answeredRequests < requests.size();
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const ProbeReport probe = ProbeSnapshot();
  // What could not be stored or logged: the lookup's own status stands.
  std::vector<std::string> writeErrors = CacheWriteProblems();
  for (std::string& problem : writeErrors) {
    problem = "records could not be stored in the file cache: " + problem;
  }
  for (const std::string& problem : LogWriteProblems()) writeErrors.push_back(problem);

  std::set<std::string> got;
  std::vector<RecordView> views;
  for (const RecordList& records : answers) {
    for (const std::unique_ptr<ICacheSongInfo>& record : records) {
      got.insert(record->GetRid());
      views.push_back(ViewOf(*record, converter));
      views.back().source = probe.cacheHits.count(record->GetRid()) != 0 ? "cache" : "server";
    }
  }
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const std::string& rid : rids) {
    if (!rid.empty() && got.count(rid) == 0 && seen.insert(rid).second) missing.push_back(rid);
  }

  std::ostringstream out;
  if (json) {
    out << "{\"cookie\": " << cookies.front();
    if (cookies.size() > 1) {
      out << ", \"cookies\": [";
      for (std::size_t i = 0; i < cookies.size(); ++i) out << (i > 0 ? ", " : "") << cookies[i];
      out << "]";
    }
    out << ", \"records\": ";
    WriteRecordsJson(out, views);
    out << ", \"missing\": [";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      out << (i > 0 ? ", " : "") << JsonString(converter.ToUtf8(missing[i]));
    }
    out << "], \"serverErrors\": [";
    for (std::size_t i = 0; i < probe.failures.size(); ++i) {
      const ServerFailure& failure = probe.failures[i];
      out << (i > 0 ? ", " : "") << "{\"url\": " << JsonString(converter.ToUtf8(failure.url))
          << ", \"code\": " << failure.errorCode
          << ", \"cause\": " << JsonString(DescribeHttpError(failure.errorCode)) << "}";
    }
    out << "], \"writeErrors\": [";
    for (std::size_t i = 0; i < writeErrors.size(); ++i) {
      out << (i > 0 ? ", " : "") << JsonString(converter.ToUtf8(writeErrors[i]));
    }
    out << "]";
    if (timedOut) out << ", \"timedOut\": true";
    out << "}\n";
  } else {
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", elapsedMs);
    out << "cookie " << cookies.front();
    if (cookies.size() > 1) out << " to " << cookies.back();
    out << ": " << views.size() << (views.size() == 1 ? " record" : " records") << " in "
        << elapsed << " ms\n";
    WriteRecordsTable(out, views);
  }
  std::cout << out.str() << std::flush;

  for (const std::string& problem : writeErrors) std::cerr << "songcache: warning: " << problem << "\n";
  const bool serverFailed = ReportServerFailures(probe);
  if (timedOut) {
    std::cerr << "songcache: no answer within " << PlainNumber(timeoutSeconds) << " s";
    if (requests.size() > 1) {
      std::cerr << " for " << requests.size() - answeredRequests << " of " << requests.size()
                << " requests";
    } else {
      std::cerr << " for cookie " << cookies.front();
    }
    std::cerr << ": " << missing.size() << (missing.size() == 1 ? " rid" : " rids")
              << " without a record\n";
    // The jobs still run and may call into the host services (the
    // collector is detached): leave without running the libraries' static
    // destructors under them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kExitNoAnswer);
  }
  for (const std::string& rid : missing) {
    std::cerr << "songcache: no record for " << Printable(rid) << "\n";
  }
  if (serverFailed) return kExitServerFailed;
  return missing.empty() ? kExitOk : kExitSomeMissing;
}

}  // namespace songcache
