// The paths of the song cache, each measured beside the bare cost of the
// building blocks it needs, in one run of one program, with the real host
// libraries and the local search server (tools/searchserver) on 127.0.0.1.
//
// Limits (the dependencies used directly, as fast as they go):
//   hand-off a job handed to a parked worker thread, until its body runs
//   read     an SQLite point read, prepared statement, warm connection
//   split    a string_view split of the ten record texts into key=value pairs
//   fetch    a libcurl GET of the 10-rid reply, one handle and connection reused
//   inflate  libdeflate one-shot inflate, one decompressor reused
// Paths, each in turns with its limits (see Turns):
//   (a) a 10-rid query from a warm file cache, ASYN_QuerySong to the message,
//       against hand-off + 20 reads + split
//   (b) a 10-rid query answered by the local server through the HTTP manager,
//       against the bare blocks run as a job runs them: on a parked worker,
//       10 reads, the fetch, the frame inflated, the split, then a hand-off
//       back to the waiting requester
//   (c) decoding and parsing the 1000-record reply in frames of 10, against
//       the same frames and block texts with each record a copy of one
//       filled beforehand, one run of each in turn
//   (d) 1/10/100/1000 concurrent queries; one query of 10..40000 rids, below
//       and beyond the namespace's capacity of 5000 entries
//   (e) identical write-backs: SQLite's change counter across them
//   (f) 100 and 1000 concurrent queries of 10 distinct cached rids each,
//       spread over a full 5000-entry cache, against the same point reads
//       and parse by pooled workers (FloorProcess.h); the same ten rids in
//       every query beside its own floor; the peak threads and heap; 100
//       concurrent queries from the server beside 100 bare fetches by
//       pooled handles
//   (g) a playlist open: 200 concurrent queries of 10 distinct rids, 7
//       cached and 3 new ones answered by the server, against the same
//       reads, one GET per query by pooled handles, inflate, parse and the
//       new records written in batched transactions by one writer
//       (FloorProcess.h); the peak threads and heap
//   (h) the caller's own time in ASYN_QuerySong, against two log lines of
//       one write() each and a hand-off to a parked worker
// Diagnostics: the limits alone, the pieces of (a), the HTTP manager's GET
// in turns with the bare fetch, (a)'s bare blocks on a fresh thread.
//
// The program ends with the table of paths, limits and ratios
// (PathsReport.cpp; bench/run prints it); docs/PERFORMANCE.md says what
// each measures and how to reproduce it. Run with kFloorProcessFlag as its
// first argument, the program is the floor process of (f) and (g).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <libdeflate.h>
#include <sqlite3.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BareStore.h"
#include "BenchSupport.h"
#include "CacheSongInfo.h"
#include "FloorProcess.h"
#include "HeapCounter.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "IHttpRequestMgr.h"
#include "IMessageManager.h"
#include "ParkedWorker.h"
#include "PathsReport.h"
#include "ReplyTexts.h"
#include "Results.h"
#include "RidQueries.h"
#include "SongCache.h"
#include "ThreadCounter.h"
#include "WorkerPool.h"
#include "ZqLog.h"
#include "ZqThread.h"
#include "codec/SongCacheCodec.h"
// The local search server, its catalog and its reply writer.
#include "Catalog.h"
#include "ReplyWriter.h"
#include "SearchServer.h"

namespace {

namespace paths = bench::paths;
using bench::OnCurlBody;
using bench::OnFreshThreads;
constexpr const char* kNameSpace = kSongCacheNameSpace;

constexpr int kWaitMs = 30000;
constexpr int kRecordsPerFrame = 10;
// The first 40 000 records serve (d)'s one-query series; the rest are (g)'s
// new rids.
constexpr std::int64_t kCatalogSize = 100000;
constexpr int kReplyRecords = 1000;
// The concurrent queries of (d) and (f), and of (f) from the server.
const std::vector<int> kConcurrentSizes = {1, 10, 100, 1000};
const std::vector<int> kFloorSizes = {100, 1000};
constexpr int kServerQueries = 100;
// (g): the concurrent queries of a playlist open, and their rids.
constexpr int kPlaylistQueries = 200;
constexpr std::size_t kPlaylistCached = 7;
constexpr std::size_t kPlaylistFetched = 3;
// The rids of the catalog from here on are never in the cache but as (g)
// writes them: each round of (g) takes the next ones, round after round.
constexpr std::size_t kFirstFreshRid = 40000;
// The namespace's capacity (the library's InitNameSpace sets at most 5000
// entries): one query of more rids than this evicts at every write-back.
constexpr int kNameSpaceEntries = 5000;

bool Quick() {
  const char* quick = std::getenv("ZQ_BENCH_QUICK");
  return quick != nullptr && *quick != '\0' && *quick != '0';
}

// ---------------------------------------------------------------------------
// SQLite's change counter over every connection of the process.
//
// Every connection opened after the start of main() (where the hook is set,
// before the file cache has a directory to open) gets a commit hook, which
// adds what sqlite3_total_changes64 grew by since the connection's last
// commit. So the count covers the file cache's pooled connections, also
// those it closes later.
struct ChangeCounter {
  std::mutex mutex;
  std::map<sqlite3*, sqlite3_int64> seen;  // GUARDED_BY(mutex)
  std::atomic<long long> changes{0};
  std::atomic<long long> commits{0};
};
ChangeCounter& Changes() {
  static ChangeCounter* counter = new ChangeCounter;
  return *counter;
}

int OnCommit(void* context) {
  sqlite3* db = static_cast<sqlite3*>(context);
  const sqlite3_int64 total = sqlite3_total_changes64(db);
  ChangeCounter& counter = Changes();
  std::lock_guard<std::mutex> lock(counter.mutex);
  sqlite3_int64& last = counter.seen[db];
  counter.changes += total - last;
  counter.commits += 1;
  last = total;
  return 0;
}

int OnOpen(sqlite3* db, const char**, const void*) {
  {
    ChangeCounter& counter = Changes();
    std::lock_guard<std::mutex> lock(counter.mutex);
    counter.seen[db] = 0;  // a new connection, maybe at a freed one's address
  }
  sqlite3_commit_hook(db, &OnCommit, db);
  return SQLITE_OK;
}

// ---------------------------------------------------------------------------
// The local search server (tools/searchserver) on 127.0.0.1, on a thread of
// its own, serving real reply frames (10 records each) of the generated
// catalog. Its request log is not kept: the log stream only counts the
// rids that the server found and answered, so that a benchmark can tell
// how many of its rids came from the server.
class CountingLog : public std::streambuf {
 public:
  long long known() const { return known_.load(); }

 protected:
  // The server writes each request's line in one piece, one at a time:
  //   request GET /r.s ids=A,B status=200 known=2/2 frames=1 ...
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const std::string_view line(text, static_cast<std::size_t>(count));
    const std::size_t at = line.find(" known=");
    if (at != std::string_view::npos) {
      long long value = 0;
      for (std::size_t i = at + 7; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
      }
      known_ += value;
    }
    return count;
  }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }

 private:
  std::atomic<long long> known_{0};
};

class LocalServer {
 public:
  explicit LocalServer(const songcache::Catalog& catalog)
      : log_(&counter_), server_(catalog, kRecordsPerFrame, log_) {}
  ~LocalServer() { Stop(); }

  // Listens on 127.0.0.1 at a free port; returns the port, or -1.
  int Start() {
    std::string error;
    const int port = server_.Bind("127.0.0.1", 0, &error);
    if (port <= 0) {
      std::fprintf(stderr, "bench_paths: the search server cannot listen: %s\n", error.c_str());
      return -1;
    }
    thread_ = std::thread([this] { server_.Run(); });
    return port;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_.Stop();
    thread_.join();
  }
  // The rids answered from the catalog so far.
  long long answeredRids() const { return counter_.known(); }

 private:
  CountingLog counter_;
  std::ostream log_;
  songcache::SearchServer server_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Counts the completion messages and the records they carry.
class MessageWaiter : public IMessageObserver {
 public:
  void OnMessage(const std::string&, int, const std::vector<ZqLib::Variant>& params) override {
    const auto* list = params.size() == 2 ? params[1].get<std::vector<CCacheSongInfo*>>() : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
    records_ += list != nullptr ? static_cast<long long>(list->size()) : 0;
    arrived_.notify_all();
  }
  // Waits until `messages` messages have come since the last Reset().
  bool WaitFor(long long messages) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return messages_ >= messages; });
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_ = records_ = 0;
  }
  long long records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  long long messages_ = 0;  // GUARDED_BY(mutex_)
  long long records_ = 0;   // GUARDED_BY(mutex_)
};

// ---------------------------------------------------------------------------
// What the benchmarks share, made once in main().
struct World {
  std::string directory;
  songcache::Catalog catalog;
  std::vector<std::string> rids;  // the catalog's rids, in order
  std::unique_ptr<LocalServer> server;
  std::string baseUrl;
  MessageWaiter waiter;

  std::vector<std::string> ten;         // the 10 rids of paths (a), (b), (e), (f)
  std::vector<std::string> tenTexts;    // their record texts as the server sends them
  std::string tenUrl;                   // the request of the 10 rids
  std::string tenReply;                 // the server's reply to it: one frame
  std::string bigReply;                 // the 1000-record reply, frames of 10
  std::vector<CCacheSongInfo> filled;   // its records, filled beforehand
  std::vector<std::string> full;        // the first 5000 rids: (f)'s full cache
  std::size_t nextFresh = kFirstFreshRid;  // (g)'s next new rid, an index of rids
  bench::FloorProcess floor;            // the floors of (f) and (g)
  bool floorStarted = false;
};
World* world = nullptr;

std::vector<std::string> FirstRids(std::size_t count) {
  return std::vector<std::string>(world->rids.begin(),
                                  world->rids.begin() + static_cast<std::ptrdiff_t>(count));
}

// One query through the library, waited for. False when no message came.
bool QueryAndWait(const std::vector<std::string>& rids, bool skipCache) {
  world->waiter.Reset();
  AfxGetSongCache()->ASYN_QuerySong(rids, skipCache);
  return world->waiter.WaitFor(1);
}

// Lets the finished jobs' threads end, so that the next measurement starts
// from a quiet process.
void Drain() { ZqThread::WaitForIdle(kWaitMs); }

// ---------------------------------------------------------------------------
// Limits, and the paths measured in turns with them.
//
// A path and the limits it is compared with are measured in turns, in the
// same iteration: a few runs of the path back to back, then a few runs of
// each limit back to back; each is reported as the median of all its runs.
// So a change of the machine's load during the run moves both alike and
// their ratio holds, while each still runs as in a loop of its own (the
// first run of a turn may be colder; the median passes over it). A limit
// is measured as fast as it goes: its work is done once untimed before its
// turn (warm statement, caches, connection); a path is timed as it comes.
constexpr int kTurnRuns = 32;

using Clock = std::chrono::steady_clock;

template <typename Body>
double TimeUs(Body body) {
  const Clock::time_point start = Clock::now();
  body();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// Samples of named turns; their medians become the benchmark's counters.
class Turns {
 public:
  // count timed runs of body, back to back.
  template <typename Body>
  void Time(const char* name, int count, Body body) {
    std::vector<double>& samples = samples_[name];
    for (int i = 0; i < count; ++i) samples.push_back(TimeUs(body));
  }
  // The same after one untimed run: a limit as fast as it goes.
  template <typename Body>
  void TimeWarm(const char* name, int count, Body body) {
    body();
    Time(name, count, body);
  }
  // Samples timed elsewhere (by the floor process).
  void Add(const std::string& name, const std::vector<double>& samples) {
    std::vector<double>& all = samples_[name];
    all.insert(all.end(), samples.begin(), samples.end());
  }
  void Report(benchmark::State& state) const {
    for (const auto& entry : samples_) state.counters[entry.first + "_us"] = Median(entry.second);
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

// A job handed to a parked worker, until its body has run: what ZqThread
// does with a job when a worker of its pool waits for one.
void HandOffAndWait(bench::ParkedWorker& worker) {
  worker.Run([] {});
}

// A warm connection with the record texts stored under their rids, the
// same WAL mode and synchronous setting as the file cache.
class PointReadDb {
 public:
  PointReadDb() : store_(world->directory + "/limit.sqlite") {
    for (std::size_t i = 0; i < world->ten.size(); ++i) store_.Put(world->ten[i], world->tenTexts[i]);
  }
  // Reads the text of key into out; false on a miss.
  bool Read(const std::string& key, std::string* out) { return store_.Get(key, out); }
  // count point reads of the ten rids in turn; false if one missed.
  bool ReadTen(int count) {
    bool hit = true;
    for (int i = 0; i < count; ++i) {
      hit &= Read(world->ten[static_cast<std::size_t>(i) % world->ten.size()], &text_);
      benchmark::DoNotOptimize(text_.data());
    }
    return hit;
  }

 private:
  bench::BareStore store_;
  std::string text_;
};

// Lines at LF, key and value at the first "=", one CR dropped: the cut the
// record parser makes, on the ten texts.
void SplitTen() {
  std::size_t pairs = 0;
  for (const std::string& whole : world->tenTexts) {
    std::string_view text = whole;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      std::string_view key = line.substr(0, equals);
      std::string_view value = line.substr(equals + 1);
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      benchmark::DoNotOptimize(key);
      benchmark::DoNotOptimize(value);
      ++pairs;
    }
  }
  benchmark::DoNotOptimize(pairs);
}

struct PackedFrame {
  const unsigned char* data;
  std::size_t size;
  std::size_t plain;
};

std::vector<PackedFrame> FramesOf(const std::string& reply) {
  std::vector<PackedFrame> frames;
  std::size_t at = 0;
  auto field = [&](std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(reply[at + offset + static_cast<std::size_t>(i)]);
    }
    return static_cast<std::size_t>(value);
  };
  while (at + 8 <= reply.size()) {
    const std::size_t plain = field(0);
    const std::size_t packed = field(4);
    frames.push_back({reinterpret_cast<const unsigned char*>(reply.data()) + at + 8, packed, plain});
    at += 8 + packed;
  }
  return frames;
}

// One-shot inflate of every frame with one reused decompressor.
class Inflater {
 public:
  explicit Inflater(const std::string& reply) : frames_(FramesOf(reply)) {
    std::size_t largest = 0;
    for (const PackedFrame& frame : frames_) {
      largest = std::max(largest, frame.plain);
      plain_ += frame.plain;
    }
    out_.resize(largest);
    decompressor_ = libdeflate_alloc_decompressor();
  }
  ~Inflater() { libdeflate_free_decompressor(decompressor_); }
  bool InflateAll() {
    bool ok = true;
    for (const PackedFrame& frame : frames_) {
      std::size_t produced = 0;
      ok &= libdeflate_zlib_decompress(decompressor_, frame.data, frame.size, out_.data(),
                                       frame.plain, &produced) == LIBDEFLATE_SUCCESS;
      benchmark::DoNotOptimize(out_.data());
    }
    return ok;
  }
  std::size_t plain() const { return plain_; }
  std::size_t frames() const { return frames_.size(); }

 private:
  std::vector<PackedFrame> frames_;
  std::vector<unsigned char> out_;
  std::size_t plain_ = 0;
  libdeflate_decompressor* decompressor_ = nullptr;
};

// A libcurl GET of the 10-rid reply, one easy handle and its keep-alive
// connection reused.
class BareFetch {
 public:
  BareFetch() {
    easy_ = curl_easy_init();
    body_.reserve(1 << 16);
    curl_easy_setopt(easy_, CURLOPT_URL, world->tenUrl.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &OnCurlBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~BareFetch() { curl_easy_cleanup(easy_); }
  bool Get() {
    body_.clear();
    return curl_easy_perform(easy_) == CURLE_OK && !body_.empty();
  }
  std::size_t bytes() const { return body_.size(); }

 private:
  CURL* easy_ = nullptr;
  std::string body_;
};

// The HTTP manager's GET of the 10-rid reply, read as the library reads
// it (two 4-byte header fields, then the frame's data, to the end).
bool ManagerGet() {
  return bench::ManagerGetFrames(world->tenUrl) > 0;
}

// What a job does with a reply: ReadReplyFrames with Memzip, the song
// blocks held as the job holds its record texts (ParseNetString: the
// frame's text and views of its blocks), a record filled from each text
// (ParseSongInfo without its write-back). The records go to results, for
// the caller to delete outside the timed part. Not inlined, so that
// callgrind can count it alone (--toggle-collect='*DecodeParse*').
__attribute__((noinline)) void DecodeParse(const std::string& reply,
                                           std::vector<CCacheSongInfo*>* results) {
  bench::FilledRecordsOfReply(reply, results);
}

void DeleteRecords(std::vector<CCacheSongInfo*>* records) {
  for (CCacheSongInfo* record : *records) delete record;
  records->clear();
}

// A turn of queries through the library, each until its message; false
// when a message did not come.
bool QueryTurn(Turns* turns, bool skipCache, long long* messages) {
  bool arrived = true;
  turns->Time("path", kTurnRuns, [&] {
    AfxGetSongCache()->ASYN_QuerySong(world->ten, skipCache);
    arrived &= world->waiter.WaitFor(++*messages);
  });
  return arrived;
}

// (a) a 10-rid query from the warm cache, in turns with its limits: a
// hand-off to a parked worker, 20 point reads (ten reads and ten identical write-backs,
// each of which reads), the split of the ten texts.
void BM_QueryCached(benchmark::State& state) {
  if (!QueryAndWait(world->ten, false)) state.SkipWithError("no message");
  Drain();
  PointReadDb db;
  bench::ParkedWorker worker;
  Turns turns;
  bool failed = false;
  long long messages = 0;
  world->waiter.Reset();
  for (auto _ : state) {
    if (!QueryTurn(&turns, false, &messages)) state.SkipWithError("no message");
    turns.TimeWarm("thread", kTurnRuns, [&] { HandOffAndWait(worker); });
    turns.TimeWarm("reads20", kTurnRuns, [&] { failed |= !db.ReadTen(20); });
    turns.TimeWarm("split", kTurnRuns, SplitTen);
  }
  if (failed) state.SkipWithError("point read missed");
  if (world->waiter.records() != messages * 10) state.SkipWithError("a message without 10 records");
  turns.Report(state);
  Drain();
}

// (b) a 10-rid query answered by the server, in turns with its limit: the
// bare blocks as a job runs them, timed as one. A parked worker, handed the
// job, does the 10 point reads, then the fetch (which so follows no other
// fetch at once, as a job's one GET does not), inflates the reply's frame
// and splits the ten texts; then it wakes the starter, which waits on a
// condition variable, as the message wakes the requester. The fetch back to back and
// the frame's inflate are timed in turns too, for the table.
void BM_QueryServer(benchmark::State& state) {
  if (!QueryAndWait(world->ten, true)) state.SkipWithError("no message");
  Drain();
  PointReadDb db;
  BareFetch fetch;
  Inflater inflater(world->tenReply);
  bench::ParkedWorker worker;
  Turns turns;
  bool failed = false;
  long long messages = 0;
  world->waiter.Reset();
  for (auto _ : state) {
    if (!QueryTurn(&turns, true, &messages)) state.SkipWithError("no message");
    turns.TimeWarm("job", kTurnRuns, [&] {
      worker.Run([&] {
        failed |= !db.ReadTen(10);
        failed |= !fetch.Get();
        failed |= !inflater.InflateAll();
        SplitTen();
      });
    });
    turns.TimeWarm("fetch", kTurnRuns, [&] { failed |= !fetch.Get(); });
    turns.TimeWarm("inflate", kTurnRuns, [&] { failed |= !inflater.InflateAll(); });
  }
  if (failed) state.SkipWithError("a limit failed");
  if (world->waiter.records() != messages * 10) state.SkipWithError("a message without 10 records");
  if (inflater.frames() != 1) state.SkipWithError("the 10-rid reply is not one frame");
  turns.Report(state);
  state.counters["bytes"] = static_cast<double>(fetch.bytes());
  Drain();
}

// (c) decoding and parsing the 1000-record reply, in turns with its floor:
// the same frames and block texts, each record a copy of one filled
// beforehand (bench_decode's frames+blocks+copy), one run of the path and
// one of the floor in turn, so that any change of the machine's load falls
// on both alike; and, for the table, inflating its frames alone and the
// copies alone. A few milliseconds each: eight pairs a turn.
constexpr int kDecodeTurnRuns = 8;
void BM_DecodeParseTurns(benchmark::State& state) {
  const std::string& reply = world->bigReply;
  Inflater inflater(reply);
  Turns turns;
  bool failed = false;
  std::size_t records = 0, copies = 0;
  std::vector<CCacheSongInfo*> results;
  results.reserve(kReplyRecords);
  for (auto _ : state) {
    for (int i = 0; i < kDecodeTurnRuns; ++i) {
      turns.Time("path", 1, [&] { DecodeParse(reply, &results); });
      records = results.size();
      DeleteRecords(&results);
      turns.Time("copies", 1, [&] { bench::CopyRecordsOfReply(reply, world->filled, &results); });
      copies = results.size();
      DeleteRecords(&results);
    }
    turns.TimeWarm("inflate", kDecodeTurnRuns / 2, [&] { failed |= !inflater.InflateAll(); });
    for (int i = 0; i < kDecodeTurnRuns / 2; ++i) {
      turns.Time("copies_alone", 1, [&] {
        for (const CCacheSongInfo& record : world->filled) results.push_back(new CCacheSongInfo(record));
      });
      DeleteRecords(&results);
    }
  }
  if (failed) state.SkipWithError("inflate failed");
  if (records != static_cast<std::size_t>(kReplyRecords) || copies != records) {
    state.SkipWithError("records missing");
  }
  turns.Report(state);
  state.counters["plain_bytes"] = static_cast<double>(inflater.plain());
  state.counters["frames"] = static_cast<double>(inflater.frames());
}

void BM_HttpGetPair(benchmark::State& state) {
  BareFetch fetch;
  fetch.Get();
  ManagerGet();
  Turns turns;
  bool failed = false;
  for (auto _ : state) {
    turns.Time("bare", 1, [&] { failed |= !fetch.Get(); });
    turns.Time("manager", 1, [&] { failed |= !ManagerGet(); });
  }
  if (failed) state.SkipWithError("a GET failed");
  turns.Report(state);
}

// The limits alone, each in a loop of its own: a check that the limits in
// turns are as fast.
void BM_LimitHandOff(benchmark::State& state) {
  bench::ParkedWorker worker;
  for (auto _ : state) HandOffAndWait(worker);
}

void BM_LimitPointRead(benchmark::State& state) {
  PointReadDb db;
  bool missed = false;
  for (auto _ : state) missed |= !db.ReadTen(1);
  if (missed) state.SkipWithError("point read missed");
}

void BM_LimitFetch(benchmark::State& state) {
  BareFetch fetch;
  bool failed = false;
  for (auto _ : state) failed |= !fetch.Get();
  if (failed) state.SkipWithError("fetch failed");
}

void BM_LimitInflate(benchmark::State& state) {
  Inflater inflater(world->bigReply);
  bool failed = false;
  for (auto _ : state) failed |= !inflater.InflateAll();
  if (failed) state.SkipWithError("inflate failed");
}

void BM_FreshThreadReads(benchmark::State& state) {
  PointReadDb db;
  bool missed = false;
  OnFreshThreads(state, [&] { missed |= !db.ReadTen(20); });
  if (missed) state.SkipWithError("point read missed");
}

// Heap (operator new and SQLite's allocator) held at the peak of one
// iteration, above what was held before it; and the threads alive at the
// peak. sqliteCounted: SQLite's allocations go through the heap counter;
// else its memory statistics stand in (nothing when they are off).
bool sqliteCounted = false;

struct PeakMemory {
  void Begin() {
    Drain();
    threadsBefore = threadcounter::Live();
    threadcounter::ResetPeak();
    heapcounter::Count(true);
    heapcounter::ResetPeak();
    heapBefore = heapcounter::Live();
    if (!sqliteCounted) {
      sqlite3_memory_highwater(1);
      sqliteBefore = sqlite3_memory_used();
    }
  }
  double End() const {
    heapcounter::Count(false);
    double bytes = static_cast<double>(heapcounter::Peak() - heapBefore);
    if (!sqliteCounted) bytes += static_cast<double>(sqlite3_memory_highwater(0) - sqliteBefore);
    return bytes;
  }
  long long heapBefore = 0;
  long long sqliteBefore = 0;
  int threadsBefore = 0;
};

// queries queries of the ten cached rids started at once; true when every
// message came with its records.
bool ConcurrentQueries(int queries, bool skipCache) {
  world->waiter.Reset();
  for (int i = 0; i < queries; ++i) AfxGetSongCache()->ASYN_QuerySong(world->ten, skipCache);
  return world->waiter.WaitFor(queries) && world->waiter.records() == 10LL * queries;
}

void BM_Concurrent(benchmark::State& state) {
  const int queries = static_cast<int>(state.range(0));
  if (!QueryAndWait(world->ten, false)) state.SkipWithError("no message");
  double peak = 0;
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    PeakMemory memory;
    memory.Begin();
    state.ResumeTiming();
    failed |= !ConcurrentQueries(queries, false);
    state.PauseTiming();
    Drain();
    peak += memory.End();
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("messages or records missing");
  state.counters["peak_bytes"] = benchmark::Counter(peak, benchmark::Counter::kAvgIterations);
}

// Queries started at once from this thread, one per list of rids; true
// when every message came, each with its query's records.
bool SubmitAndWait(const std::vector<bench::RidQuery>& queries) {
  world->waiter.Reset();
  long long expected = 0;
  for (const bench::RidQuery& rids : queries) {
    AfxGetSongCache()->ASYN_QuerySong(rids, false);
    expected += static_cast<long long>(rids.size());
  }
  return world->waiter.WaitFor(static_cast<long long>(queries.size())) &&
         world->waiter.records() == expected;
}

// The cache's keys, most recently used first.
std::vector<std::string> CacheKeys() {
  std::vector<std::string> keys;
  AfxGetFileCache()->ListKeys(kNameSpace, &keys);
  return keys;
}

// Makes the cache hold exactly the first 5000 rids of the catalog (its
// capacity), as the library stores them: unless it holds them already, the
// namespace is cleared and one query from the server writes them. False
// when they are not all there after it.
bool FillCache() {
  auto holdsAll = [] {
    const std::vector<std::string> keys = CacheKeys();
    const std::set<std::string> held(keys.begin(), keys.end());
    for (const std::string& rid : world->full) {
      if (!held.count(rid)) return false;
    }
    return keys.size() == world->full.size();
  };
  if (holdsAll()) return true;
  AfxGetFileCache()->ClearNameSpace(kNameSpace);
  if (!QueryAndWait(world->full, true) ||
      world->waiter.records() != static_cast<long long>(world->full.size())) {
    return false;
  }
  Drain();
  return holdsAll();
}

// The floor's runs of work for each of its pools, in turn, as samples named
// prefix<workers>.
bool FloorTurn(Turns* turns, bench::FloorWork work, int queries, int runs, const std::string& prefix) {
  bool ok = true;
  for (int workers : world->floor.pools()) {
    std::vector<double> us;
    ok &= world->floor.Run(work, queries, workers, runs, &us);
    turns->Add(prefix + std::to_string(workers), us);
  }
  return ok;
}

void FloorNotStarted(benchmark::State& state) {
  state.SkipWithError("the floor process did not start");
  for (auto _ : state) {
  }
}

// (f) concurrent queries of 10 distinct rids each, spread over the full
// 5000-entry cache (a fresh shuffle of its rids, ten at a time), in turns
// with the floor process's runs of as many such queries by each of its
// pools; and the same ten rids in every query, in turns with the floor of
// that (informational). Then one more run of distinct rids, untimed,
// counting the peak heap and threads. The rids answered by the server
// during the path's runs are counted: 0 when every rid was a hit.
void BM_ConcurrentDistinctTurns(benchmark::State& state) {
  const int queries = static_cast<int>(state.range(0));
  const int runs = Quick() ? 1 : 3;
  if (!world->floorStarted) return FloorNotStarted(state);
  bool failed = !FillCache();
  std::mt19937 random(static_cast<unsigned>(queries));
  const std::vector<bench::RidQuery> same(static_cast<std::size_t>(queries), world->ten);
  Turns turns;
  const long long answeredBefore = world->server->answeredRids();
  for (auto _ : state) {
    for (int run = 0; run < runs; ++run) {
      const std::vector<bench::RidQuery> distinct =
          bench::DistinctQueries(world->full, queries, world->ten.size(), &random);
      Drain();
      turns.Time("path", 1, [&] { failed |= !SubmitAndWait(distinct); });
    }
    failed |= !FloorTurn(&turns, bench::FloorWork::kDistinct, queries, runs, "floor_w");
    for (int run = 0; run < runs; ++run) {
      Drain();
      turns.Time("same_path", 1, [&] { failed |= !SubmitAndWait(same); });
    }
    failed |= !FloorTurn(&turns, bench::FloorWork::kSameTen, queries, runs, "same_floor_w");
  }
  const long long answered = world->server->answeredRids() - answeredBefore;
  const std::vector<bench::RidQuery> distinct =
      bench::DistinctQueries(world->full, queries, world->ten.size(), &random);
  PeakMemory memory;
  memory.Begin();
  failed |= !SubmitAndWait(distinct);
  const double bytes = memory.End();
  Drain();
  if (failed) state.SkipWithError("messages, records or floor runs missing");
  turns.Report(state);
  state.counters["server_rids"] = static_cast<double>(answered);
  state.counters["peak_bytes"] = bytes;
  state.counters["peak_threads"] = threadcounter::Peak();
  state.counters["threads_before"] = memory.threadsBefore;
  state.counters["sqlite_heap_counted"] = sqliteCounted ? 1 : 0;
  state.counters["entries"] = world->floor.entries();
  state.counters["value_bytes"] = world->floor.valueBytes();
}

// (g)'s queries for one round, made before the clock starts: each of 7
// rids the cache holds and 3 it does not, at places 2, 5 and 8. The held
// ones are drawn from the most recently used part of the cache, which the
// round's new records, evicting the least recently used, do not reach; the
// new ones are the catalog's next rids that the cache does not hold.
std::vector<bench::RidQuery> PlaylistRound(int queries, std::mt19937* random) {
  const std::vector<std::string> keys = CacheKeys();
  const std::set<std::string> held(keys.begin(), keys.end());
  const std::size_t newOnes = static_cast<std::size_t>(queries) * kPlaylistFetched;
  // Room below the drawn ones for the evictions of the round, and more.
  const std::size_t draw = keys.size() > 2 * newOnes ? keys.size() - 2 * newOnes : 0;
  const std::vector<std::string> recent(keys.begin(),
                                        keys.begin() + static_cast<std::ptrdiff_t>(draw));
  if (recent.size() < kPlaylistCached) return {};
  const std::vector<bench::RidQuery> cached =
      bench::DistinctQueries(recent, queries, kPlaylistCached, random);
  std::vector<bench::RidQuery> round;
  for (const bench::RidQuery& seven : cached) {
    bench::RidQuery query;
    std::size_t next = 0;
    for (std::size_t place = 0; place < kPlaylistCached + kPlaylistFetched; ++place) {
      if (place % 3 == 2) {
        for (;;) {
          if (world->nextFresh >= world->rids.size()) world->nextFresh = kFirstFreshRid;
          const std::string& rid = world->rids[world->nextFresh++];
          if (held.count(rid)) continue;
          query.push_back(rid);
          break;
        }
      } else {
        query.push_back(seven[next++]);
      }
    }
    round.push_back(std::move(query));
  }
  return round;
}

// (g) a playlist open: 200 concurrent queries of 10 distinct rids, 7 held
// by the cache and 3 new ones that the server answers, new in every round,
// in turns with the floor process's runs of as many such queries by each of
// its pools (their writes committed). Counted: the rids the server
// answered during the path's rounds, 3 a query when the 7 were hits. Then
// one more round, untimed, counting the peak heap and threads.
void BM_PlaylistTurns(benchmark::State& state) {
  const int queries = static_cast<int>(state.range(0));
  const int runs = Quick() ? 1 : 3;
  if (!world->floorStarted) return FloorNotStarted(state);
  bool failed = !FillCache();
  std::mt19937 random(static_cast<unsigned>(queries));
  Turns turns;
  long long answered = 0, rounds = 0;
  for (auto _ : state) {
    for (int run = 0; run < runs; ++run) {
      const std::vector<bench::RidQuery> round = PlaylistRound(queries, &random);
      failed |= round.size() != static_cast<std::size_t>(queries);
      Drain();
      const long long before = world->server->answeredRids();
      turns.Time("path", 1, [&] { failed |= !SubmitAndWait(round); });
      Drain();
      answered += world->server->answeredRids() - before;
      ++rounds;
    }
    failed |= !FloorTurn(&turns, bench::FloorWork::kPlaylist, queries, runs, "floor_w");
  }
  const std::vector<bench::RidQuery> round = PlaylistRound(queries, &random);
  PeakMemory memory;
  memory.Begin();
  failed |= !SubmitAndWait(round);
  Drain();
  const double bytes = memory.End();
  if (failed) state.SkipWithError("messages, records or floor runs missing");
  turns.Report(state);
  state.counters["server_rids_per_query"] =
      rounds > 0 ? static_cast<double>(answered) / static_cast<double>(rounds * queries) : -1;
  state.counters["peak_bytes"] = bytes;
  state.counters["peak_threads"] = threadcounter::Peak();
  state.counters["threads_before"] = memory.threadsBefore;
}

// (h) the caller's own time: one ASYN_QuerySong of the ten cached rids,
// from the call to its return, each followed (untimed) by its message; in
// turns with its floor: two log lines of the length the library writes,
// each in one write() to a file opened for appending, and a job handed to
// a parked worker (the hand-off alone: the caller does not wait for it to
// run; it is waited for untimed).
void BM_CallerTurns(benchmark::State& state) {
  if (!QueryAndWait(world->ten, false)) state.SkipWithError("no message");
  Drain();
  const std::string path = world->directory + "/log/caller_floor.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) state.SkipWithError("the floor's log file cannot be opened");
  // Two lines of the shape the library's logger writes (the time, the
  // thread, the operation, the message): the request with its ten rids,
  // and the line after the job is handed on.
  std::string first = "2026-12-25 12:00:00.000 [12345] CSongCacheImpl::PrintAsynQueryLog: "
                      "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid: ";
  for (const std::string& rid : world->ten) first += rid + " ";
  first += "cookie: 1\n";
  const std::string second =
      "2026-12-25 12:00:00.000 [12345] CSongCacheImpl::ASYN_QuerySong: "
      "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3OUT\n";
  bench::ParkedWorker worker;
  Turns turns;
  bool failed = false;
  long long messages = 0;
  world->waiter.Reset();
  for (auto _ : state) {
    for (int i = 0; i < kTurnRuns; ++i) {
      turns.Time("path", 1, [&] { AfxGetSongCache()->ASYN_QuerySong(world->ten, false); });
      failed |= !world->waiter.WaitFor(++messages);
      Drain();
    }
    for (int i = 0; i < kTurnRuns; ++i) {
      turns.Time("floor", 1, [&] {
        failed |= ::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size());
        failed |= ::write(fd, second.data(), second.size()) != static_cast<ssize_t>(second.size());
        worker.Hand([] {});
      });
      worker.WaitParked();
    }
  }
  if (fd >= 0) ::close(fd);
  if (failed) state.SkipWithError("a message or a log line missing");
  if (world->waiter.records() != messages * 10) state.SkipWithError("a message without 10 records");
  turns.Report(state);
}

// (f), informational: concurrent queries answered by the server, in turns
// with as many bare fetches of the same reply shared out among pools of
// workers with a reused curl handle (and connection) each, 1, 4, 8 and as
// many workers as cores.
void BM_ConcurrentServerTurns(benchmark::State& state) {
  const int queries = static_cast<int>(state.range(0));
  const int runs = Quick() ? 1 : 3;
  if (!QueryAndWait(world->ten, true)) state.SkipWithError("no message");
  std::atomic<bool> failed{false};
  std::vector<std::unique_ptr<bench::WorkerPool<BareFetch>>> pools;
  for (int size : bench::FloorPoolSizes()) {
    pools.push_back(std::make_unique<bench::WorkerPool<BareFetch>>(size, [&failed] {
      auto fetch = std::make_unique<BareFetch>();
      if (!fetch->Get()) failed = true;
      return fetch;
    }));
  }
  Turns turns;
  for (auto _ : state) {
    for (int run = 0; run < runs; ++run) {
      Drain();
      turns.Time("path", 1, [&] {
        if (!ConcurrentQueries(queries, true)) failed = true;
      });
    }
    for (auto& pool : pools) {
      turns.Time(("fetch_w" + std::to_string(pool->workers())).c_str(), runs, [&] {
        pool->Run(queries, [&failed](BareFetch& fetch, int) {
          if (!fetch.Get()) failed = true;
        });
      });
    }
  }
  Drain();
  if (failed) state.SkipWithError("messages, records or fetches missing");
  turns.Report(state);
}

void BM_ManyRids(benchmark::State& state) {
  const std::vector<std::string> rids = FirstRids(static_cast<std::size_t>(state.range(0)));
  if (!QueryAndWait(rids, true)) state.SkipWithError("no message");
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakMemory memory;
    memory.Begin();
    world->waiter.Reset();
    state.ResumeTiming();
    AfxGetSongCache()->ASYN_QuerySong(rids, true);
    if (!world->waiter.WaitFor(1)) state.SkipWithError("no message");
    state.PauseTiming();
    Drain();
    peak += memory.End();
    if (world->waiter.records() != static_cast<long long>(rids.size())) {
      state.SkipWithError("records missing");
    }
    state.ResumeTiming();
  }
  state.counters["peak_bytes"] = benchmark::Counter(peak, benchmark::Counter::kAvgIterations);
}

// The write-back of ParseSongInfo with the bytes already stored, ten texts
// per iteration. Counters: SQLite's row changes and commits per write-back
// (both must stay 0), and, after the loop, what the deferred recency of the
// ten keys and one real write cost, to show that the counter sees writes.
void BM_IdenticalWriteBack(benchmark::State& state) {
  IFileCache* cache = AfxGetFileCache();
  for (std::size_t i = 0; i < world->ten.size(); ++i) {
    cache->WriteData(kNameSpace, world->ten[i], world->tenTexts[i].data(),
                     static_cast<int>(world->tenTexts[i].size()), 1);
  }
  std::vector<std::string> keys;
  cache->ListKeys(kNameSpace, &keys);  // writes the recency queued so far
  const long long changes = Changes().changes.load();
  const long long commits = Changes().commits.load();
  for (auto _ : state) {
    for (std::size_t i = 0; i < world->ten.size(); ++i) {
      cache->WriteData(kNameSpace, world->ten[i], world->tenTexts[i].data(),
                       static_cast<int>(world->tenTexts[i].size()), 1);
    }
  }
  const double writes = static_cast<double>(state.iterations()) * 10;
  state.counters["writebacks"] = writes;
  state.counters["changes"] = static_cast<double>(Changes().changes.load() - changes);
  state.counters["commits"] = static_cast<double>(Changes().commits.load() - commits);

  const long long beforeRecency = Changes().changes.load();
  keys.clear();
  cache->ListKeys(kNameSpace, &keys);
  state.counters["recency_changes"] = static_cast<double>(Changes().changes.load() - beforeRecency);

  const long long beforeWrite = Changes().changes.load();
  const std::string changed = world->tenTexts[0] + "\r\nX=1";
  cache->WriteData(kNameSpace, world->ten[0], changed.data(), static_cast<int>(changed.size()), 1);
  state.counters["changed_write_changes"] =
      static_cast<double>(Changes().changes.load() - beforeWrite);
  cache->WriteData(kNameSpace, world->ten[0], world->tenTexts[0].data(),
                   static_cast<int>(world->tenTexts[0].size()), 1);
}

// ---------------------------------------------------------------------------
// The pieces of path (a), each alone with the real host libraries: where a
// query's time goes.

void BM_PieceZqThread(benchmark::State& state) {
  struct Runner : ThreadRunner {
    int Run() override {
      {
        std::lock_guard<std::mutex> lock(*mutex);
        *done = true;
      }
      ran->notify_one();
      return 0;
    }
    std::mutex* mutex;
    std::condition_variable* ran;
    bool* done;
  };
  std::mutex mutex;
  std::condition_variable ran;
  for (auto _ : state) {
    bool done = false;
    Runner* runner = new Runner;
    runner->mutex = &mutex;
    runner->ran = &ran;
    runner->done = &done;
    {
      ZqThread thread(runner);
      thread.Start();
    }
    std::unique_lock<std::mutex> lock(mutex);
    ran.wait(lock, [&] { return done; });
  }
  Drain();
}

void BM_PieceCacheReads(benchmark::State& state) {
  IFileCache* cache = AfxGetFileCache();
  for (auto _ : state) {
    for (const std::string& rid : world->ten) {
      const char* buffer = nullptr;
      if (cache->ReadData(kNameSpace, rid, &buffer) <= 0) state.SkipWithError("cache miss");
    }
  }
}

void BM_PieceParse(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<CCacheSongInfo*> results;
    for (const std::string& text : world->tenTexts) {
      CCacheSongInfo* record = new CCacheSongInfo(std::string());
      results.push_back(record);
      FillRecord(*record, text);
    }
    for (CCacheSongInfo* record : results) delete record;
  }
}

void BM_PieceLogLines(benchmark::State& state) {
  for (auto _ : state) {
    YL_Log("SongCacheLog.txt", 0, "CSongCacheImpl::PrintAsynQueryLog", "%s",
           "request line of ten rids MUSIC_100001 MUSIC_100002 MUSIC_100003 cookie: 1");
    YL_Log("SongCacheLog.txt", 0, "CSongCacheImpl::ASYN_QuerySong", "%s", "OUT");
  }
}

// (g)'s fixed count of iterations (of three rounds each, one with
// ZQ_BENCH_QUICK): each round takes 600 new rids of the catalog.
int PlaylistIterations() { return Quick() ? 1 : 4; }

// Sizes of the one-query series, below and beyond the capacity. Beyond
// it, a query costs seconds and its writes wait on the disk, whose time
// varies much from one query to the next: the steps there are thousands of
// rids long against that noise, and far enough apart that a time quadratic
// in the rids would make the last step's cost per rid ×2.9 the step
// before's (below the capacity ×4.5). The largest size is left out with
// ZQ_BENCH_QUICK set (bench/run --quick).
std::vector<int> RidSizes() {
  std::vector<int> sizes = {10, 100, 1000, 4000, 6000, 12000, 40000};
  if (Quick()) sizes.pop_back();
  return sizes;
}

void Register() {
  auto real = [](const char* name, auto function) {
    return benchmark::RegisterBenchmark(name, function)->UseRealTime()->Unit(benchmark::kMicrosecond);
  };
  real(paths::kCached, BM_QueryCached);
  real(paths::kServer, BM_QueryServer);
  real(paths::kDecode, BM_DecodeParseTurns);
  real(paths::kAloneThread, BM_LimitHandOff);
  real(paths::kAloneRead, BM_LimitPointRead);
  real(paths::kAloneFetch, BM_LimitFetch);
  real(paths::kAloneInflate, BM_LimitInflate);
  real(paths::kFreshReads, BM_FreshThreadReads);
  real(paths::kPieceThread, BM_PieceZqThread);
  real(paths::kPieceReads, BM_PieceCacheReads);
  real(paths::kPieceParse, BM_PieceParse);
  real(paths::kPieceLog, BM_PieceLogLines);
  real(paths::kHttpPair, BM_HttpGetPair);
  // A fixed count: the whole run stays well inside the file cache's two
  // seconds before queued recency is written.
  real(paths::kWriteBack, BM_IdenticalWriteBack)->Iterations(paths::kWriteBackIterations);
  auto* concurrent = real(paths::kConcurrent, BM_Concurrent);
  for (int size : kConcurrentSizes) concurrent->Arg(size);
  auto* many = real(paths::kManyRids, BM_ManyRids);
  for (int size : RidSizes()) many->Arg(size);
  auto* floor = real(paths::kConcurrentCached, BM_ConcurrentDistinctTurns);
  for (int size : kFloorSizes) floor->Arg(size);
  real(paths::kConcurrentServer, BM_ConcurrentServerTurns)->Arg(kServerQueries);
  // A fixed count of rounds: each takes new rids of the catalog.
  real(paths::kPlaylist, BM_PlaylistTurns)->Arg(kPlaylistQueries)->Iterations(PlaylistIterations());
  real(paths::kCaller, BM_CallerTurns);
}

// ---------------------------------------------------------------------------
// Setting up.

std::string MakeDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zq-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::string();
  return buffer.data();
}

bool SetUp() {
  world->directory = MakeDirectory();
  if (world->directory.empty()) return false;

  songcache::GeneratorOptions options;
  options.count = kCatalogSize;
  std::ostringstream text;
  songcache::WriteGeneratedCatalog(text, options);
  world->catalog = songcache::Catalog::Parse(text.str(), "generated catalog");
  for (const songcache::CatalogRecord& record : world->catalog.records()) {
    world->rids.push_back(record.rid);
  }
  world->server.reset(new LocalServer(world->catalog));
  const int port = world->server->Start();
  if (port <= 0) return false;

  // The host set up as a player sets it up before it uses the library:
  // the log directory, the search server, the cache directory.
  YL_SetLogDirectory((world->directory + "/log").c_str());
  world->baseUrl = "http://127.0.0.1:" + std::to_string(port) + songcache::kServedSearchPath +
                   "?stype=musicinfo&itemset=music_2014&ids=";
  if (AfxGetConfigManager()->SetConfigString("Netsong", "SecondSearch", world->baseUrl) == 0 ||
      AfxGetFileCache()->SetCacheDirectory(world->directory + "/cache") == 0) {
    return false;
  }

  world->ten = FirstRids(10);
  world->tenUrl = world->baseUrl;
  for (std::size_t i = 0; i < world->ten.size(); ++i) {
    if (i > 0) world->tenUrl += ",";
    world->tenUrl += world->ten[i];
    world->tenTexts.push_back(world->catalog.Find(world->ten[i])->block);
  }
  std::vector<const std::string*> blocks;
  for (int i = 0; i < kReplyRecords; ++i) {
    blocks.push_back(&world->catalog.records()[static_cast<std::size_t>(i)].block);
  }
  world->bigReply = songcache::PackReply(blocks, kRecordsPerFrame);
  world->tenReply =
      songcache::AnswerSearch(world->catalog, world->tenUrl.substr(world->tenUrl.find('?') + 1),
                              kRecordsPerFrame)
          .body;
  world->full = FirstRids(kNameSpaceEntries);
  world->filled.reserve(blocks.size());
  for (const std::string* block : blocks) {
    world->filled.emplace_back(std::string());
    FillRecord(world->filled.back(), *block);
  }
  world->floorStarted = world->floor.Start("/proc/self/exe", world->directory, world->baseUrl);
  if (!world->floorStarted) std::fprintf(stderr, "bench_paths: the floor process did not start\n");

  AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, &world->waiter);
  // Fills the file cache with the ten records, as the server sends them.
  return QueryAndWait(world->ten, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], bench::kFloorProcessFlag) == 0) {
    return bench::RunFloorProcess(argv[2], argv[3]);
  }
  // SQLite as the host libraries set it up: the heap counter in front of
  // its allocator (before anything uses it), then the file cache made
  // (which may set SQLite up its own way), and only then the change
  // counter's hook, which starts SQLite.
  sqliteCounted = heapcounter::CountSqlite();
  AfxGetFileCache();
  sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&OnOpen));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  world = new World;
  if (!SetUp()) {
    std::fprintf(stderr, "bench_paths: setting up the server and the host failed\n");
    return 1;
  }
  const int cores = bench::UsableCores();
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("machine: %d cores, load average %.2f %.2f %.2f at the start\n", cores, load[0],
              load[1], load[2]);

  Register();
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("\nmachine: %d cores, load average %.2f %.2f %.2f at the end\n", cores, load[0],
              load[1], load[2]);
  bench::ReportOptions options;
  options.ridSizes = RidSizes();
  options.concurrentSizes = kConcurrentSizes;
  options.fSizes = kFloorSizes;
  options.fServerQueries = kServerQueries;
  options.gQueries = kPlaylistQueries;
  options.gIterations = PlaylistIterations();
  options.nameSpaceEntries = kNameSpaceEntries;
  bench::PrintPathsReport(collector, options);

  Drain();
  AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, &world->waiter);
  world->server->Stop();
  world->floor.Stop();
  std::error_code error;
  std::filesystem::remove_all(world->directory, error);
  // The host libraries' singletons live on past main (by design); so does
  // the world, whose catalog they never touch. A benchmark that failed (not a slow one)
  // fails the run.
  return collector.errors().empty() ? 0 : 1;
}
