// songcache query: hosts the library the way the player does. An observer
// attached to the completion topic clones the records of every message and
// files them by cookie, since a message may arrive before ASYN_QuerySong
// has returned its cookie.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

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
    "                 [--charset NAME] [--] RID...\n"
    "\n"
    "Looks the rids up through the song cache library, as the player does, and\n"
    "prints the records that its completion message carries.\n"
    "\n"
    "  --skip-cache       ask the search server for every rid, not the file cache\n"
    "  --json             print one JSON object: {\"cookie\": N, \"records\": [...],\n"
    "                     \"missing\": [RID...], \"serverErrors\": [...]}\n"
    "  --timeout SECONDS  how long to wait for the message (default 30)\n"
    "  --charset NAME     character set of the records' texts (default GBK),\n"
    "                     converted to UTF-8 for output\n"
    "\n"
    "Each record says whether it came from the file cache or the search server.\n"
    "Standard error names every rid without a record and, when the search server\n"
    "failed, the cause as the HTTP manager saw it. The records that came are\n"
    "printed in every case.\n"
    "\n"
    "Exit status: 0 when every rid got its record, 3 when some got none, 4 when\n"
    "the search server could not be reached or answered with an error, 5 when no\n"
    "answer came within the time-out, 1 on another failure, 2 on a usage mistake.\n";

namespace {

using Clock = std::chrono::steady_clock;
using RecordList = std::vector<std::unique_ptr<ICacheSongInfo>>;

// How long to wait, once the message is in, for the finished job's thread
// to end.
constexpr int kDrainMilliseconds = 10000;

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

  // Waits until the message of cookie is in or the deadline passes.
  bool Take(long cookie, Clock::time_point deadline, RecordList* records) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [&] { return results_.count(cookie) != 0; })) {
      return false;
    }
    *records = std::move(results_[cookie]);
    results_.erase(cookie);
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<long, RecordList> results_;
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
  const ParsedArgs parsed = ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (name == "--skip-cache") {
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
  const std::vector<std::string>& rids = parsed.operands;
  bool anyRid = false;
  for (const std::string& rid : rids) anyRid = anyRid || !rid.empty();

  TextConverter converter(charset);
  PrepareHostForCommand(global);

  ResultCollector collector;
  RecordList records;
  long cookie = 0;
  const Clock::time_point start = Clock::now();
  {
    Attachment attachment(&collector);
    cookie = AfxGetSongCache()->ASYN_QuerySong(rids, skipCache);
    if (!anyRid) {
      std::cerr << "songcache: every rid is empty: the request (cookie " << cookie
                << ") starts no lookup and gets no answer\n";
      return kExitFailure;
    }
    const auto timeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(timeoutSeconds));
    if (!collector.Take(cookie, start + timeout, &records)) {
      std::cerr << "songcache: no answer for cookie " << cookie << " within "
                << PlainNumber(timeoutSeconds) << " s\n";
      ReportServerFailures(ProbeSnapshot());
      // The job still runs and may call into the host services: detach and
      // leave without running the libraries' static destructors under it.
      AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, &collector);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(kExitNoAnswer);
    }
    if (!ZqThread::WaitForIdle(kDrainMilliseconds)) {
      std::cerr << "songcache: warning: query threads still running after the answer\n";
    }
  }
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const ProbeReport probe = ProbeSnapshot();

  std::set<std::string> answered;
  std::vector<RecordView> views;
  for (const std::unique_ptr<ICacheSongInfo>& record : records) {
    answered.insert(record->GetRid());
    views.push_back(ViewOf(*record, converter));
    views.back().source = probe.cacheHits.count(record->GetRid()) != 0 ? "cache" : "server";
  }
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const std::string& rid : rids) {
    if (!rid.empty() && answered.count(rid) == 0 && seen.insert(rid).second) missing.push_back(rid);
  }

  std::ostringstream out;
  if (json) {
    out << "{\"cookie\": " << cookie << ", \"records\": ";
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
    out << "]}\n";
  } else {
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", elapsedMs);
    out << "cookie " << cookie << ": " << views.size()
        << (views.size() == 1 ? " record" : " records") << " in " << elapsed << " ms\n";
    WriteRecordsTable(out, views);
  }
  std::cout << out.str() << std::flush;

  const bool serverFailed = ReportServerFailures(probe);
  for (const std::string& rid : missing) {
    std::cerr << "songcache: no record for " << Printable(rid) << "\n";
  }
  if (serverFailed) return kExitServerFailed;
  return missing.empty() ? kExitOk : kExitSomeMissing;
}

}  // namespace songcache
