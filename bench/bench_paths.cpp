// The paths of the song cache, each measured beside the bare cost of the
// building blocks it needs, in one run of one program, with the real host
// libraries and a local search server on 127.0.0.1.
//
// Limits (the dependencies used directly, as fast as they go):
//   thread   std::thread start until its body runs
//   read     an SQLite point read, prepared statement, warm connection
//   split    a string_view split of the ten record texts into key=value pairs
//   inflate  libdeflate one-shot inflate of a 1000-record reply's 100 frames,
//            one decompressor reused
//   fetch    a libcurl GET of the 10-rid reply, one handle and connection reused
// Paths, (a) to (c) each in turns with its limits (see Turns):
//   (a) a 10-rid query from a warm file cache, ASYN_QuerySong to the message
//   (b) a 10-rid query answered by the local server through the HTTP manager
//   (c) decoding and parsing the 1000-record reply in frames of 10
//   (d) 1/10/100/1000 concurrent queries; one query of 10..40000 rids, below
//       and beyond the namespace's capacity of 5000 entries
//   (e) identical write-backs: SQLite's change counter across them
// Diagnostics: the limits alone, the pieces of (a), the HTTP manager's GET
// in turns with the bare fetch, and the bare blocks run on a fresh thread
// per query, as a job runs them.
//
// The program ends with the table of paths, limits and ratios (bench/run);
// docs/PERFORMANCE.md says what each measures and what a run gave.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <libdeflate.h>
#include <sqlite3.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BareStore.h"
#include "BenchSupport.h"
#include "CacheSongInfo.h"
#include "Catalog.h"
#include "HeapCounter.h"
#include "Host.h"
#include "IFileCache.h"
#include "IHttpRequestMgr.h"
#include "IMessageManager.h"
#include "ReplyTexts.h"
#include "ReplyWriter.h"
#include "SearchServer.h"
#include "SongCache.h"
#include "ZqLog.h"
#include "ZqThread.h"
#include "record/RecordParser.h"

namespace {

using bench::OnCurlBody;
using bench::OnFreshThreads;

constexpr int kWaitMs = 30000;
constexpr int kRecordsPerFrame = 10;
constexpr std::int64_t kCatalogSize = 40000;
constexpr int kReplyRecords = 1000;
constexpr char kNameSpace[] = "Zq_Song_Cache";

// ---------------------------------------------------------------------------
// SQLite's change counter over every connection of the process.
//
// Every connection opened after main() starts gets a commit hook, which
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
// The local search server: real reply frames (10 records each) of a
// generated catalog, answers packed once per query and then served from
// memory, so that what is measured is the client side.
class ReplyServer {
 public:
  explicit ReplyServer(const songcache::Catalog& catalog) : catalog_(catalog) {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    // Idle connections close after a second, so that Stop() need not wait
    // for the read time-out of each.
    server_.set_keep_alive_timeout(1);
    server_.Get(R"(/r\.s)", [this](const httplib::Request& request, httplib::Response& response) {
      const std::size_t mark = request.target.find('?');
      const std::string query =
          mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
      std::shared_ptr<const songcache::SearchAnswer> answer = Answer(query);
      response.status = answer->status;
      response.set_content(answer->body, "application/octet-stream");
    });
  }
  ~ReplyServer() { Stop(); }

  // Listens on 127.0.0.1 at a free port; returns the port.
  int Start() {
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  std::shared_ptr<const songcache::SearchAnswer> Answer(const std::string& query) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = answers_.find(query);
      if (found != answers_.end()) return found->second;
    }
    auto answer = std::make_shared<const songcache::SearchAnswer>(
        songcache::AnswerSearch(catalog_, query, kRecordsPerFrame));
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.emplace(query, answer).first->second;
  }

 private:
  const songcache::Catalog& catalog_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const songcache::SearchAnswer>> answers_;
};

// ---------------------------------------------------------------------------
// Waits for completion messages: counts them and the records they carry.
class MessageWaiter : public IMessageObserver {
 public:
  void OnMessage(const std::string&, int, const std::vector<ZqLib::Variant>& params) override {
    std::size_t records = 0;
    if (params.size() == 2) {
      if (const auto* list = params[1].get<std::vector<CCacheSongInfo*>>()) records = list->size();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++messages_;
      records_ += records;
    }
    arrived_.notify_all();
  }

  // Waits until `messages` more messages than at the last Reset() came.
  bool WaitFor(long long messages) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return messages_ >= messages; });
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_ = 0;
    records_ = 0;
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
  std::unique_ptr<ReplyServer> server;
  std::string baseUrl;
  MessageWaiter waiter;

  std::vector<std::string> ten;             // the 10 rids of paths (a), (b), (e)
  std::vector<std::string> tenTexts;        // their record texts as the server sends them
  std::string tenUrl;                       // the request of the 10 rids
  std::string bigReply;                     // the 1000-record reply, frames of 10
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
  // count timed runs of body, each after its thread has slept for pause
  // (untimed): a run that does not follow the one before at once.
  template <typename Body>
  void TimeAfterSleep(const char* name, int count, std::chrono::microseconds pause, Body body) {
    std::vector<double>& samples = samples_[name];
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(pause);
      samples.push_back(TimeUs(body));
    }
  }
  void Report(benchmark::State& state) const {
    for (const auto& entry : samples_) state.counters[entry.first + "_us"] = Median(entry.second);
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

// A new std::thread, until its body runs.
// threads are (this one has nothing left to do).
void StartThreadAndWait() {
  bench::RunOnFreshThread([] {});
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
// blocks appended to the record texts (ParseNetString), a record filled
// from each text (ParseSongInfo without its write-back). The records go to
// results, for the caller to delete outside the timed part. Not inlined,
// so that callgrind can count it alone (--toggle-collect='*DecodeParse*').
__attribute__((noinline)) void DecodeParse(const std::string& reply, std::vector<CCacheSongInfo*>* results) {
  std::list<std::string> texts;
  bench::AppendSongBlocks(reply, &texts);
  for (const std::string& text : texts) {
    CCacheSongInfo* record = new CCacheSongInfo(std::string());
    results->push_back(record);
    FillRecord(*record, text);
  }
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
// thread start, 20 point reads (ten reads and ten identical write-backs,
// each of which reads), the split of the ten texts.
void BM_QueryCached(benchmark::State& state) {
  if (!QueryAndWait(world->ten, false)) state.SkipWithError("no message");
  Drain();
  PointReadDb db;
  Turns turns;
  bool failed = false;
  long long messages = 0;
  world->waiter.Reset();
  for (auto _ : state) {
    if (!QueryTurn(&turns, false, &messages)) state.SkipWithError("no message");
    turns.TimeWarm("thread", kTurnRuns, StartThreadAndWait);
    turns.TimeWarm("reads20", kTurnRuns, [&] { failed |= !db.ReadTen(20); });
    turns.TimeWarm("split", kTurnRuns, SplitTen);
  }
  if (failed) state.SkipWithError("point read missed");
  if (world->waiter.records() != messages * 10) state.SkipWithError("a message without 10 records");
  turns.Report(state);
  Drain();
}

// (b) a 10-rid query answered by the server, in turns with its limits: the
// bare fetch, a thread start, 10 point reads, the split.
void BM_QueryServer(benchmark::State& state) {
  if (!QueryAndWait(world->ten, true)) state.SkipWithError("no message");
  Drain();
  PointReadDb db;
  BareFetch fetch;
  Turns turns;
  bool failed = false;
  long long messages = 0;
  world->waiter.Reset();
  for (auto _ : state) {
    if (!QueryTurn(&turns, true, &messages)) state.SkipWithError("no message");
    turns.TimeWarm("fetch", kTurnRuns, [&] { failed |= !fetch.Get(); });
    turns.TimeWarm("thread", kTurnRuns, StartThreadAndWait);
    turns.TimeWarm("reads10", kTurnRuns, [&] { failed |= !db.ReadTen(10); });
    turns.TimeWarm("split", kTurnRuns, SplitTen);
    // Not a limit: the same fetch when it does not follow another at once
    // (its thread has slept), as a job's one GET does not.
    turns.TimeAfterSleep("fetch_after_sleep", kTurnRuns, std::chrono::microseconds(150),
                         [&] { failed |= !fetch.Get(); });
  }
  if (failed) state.SkipWithError("a limit failed");
  if (world->waiter.records() != messages * 10) state.SkipWithError("a message without 10 records");
  turns.Report(state);
  state.counters["bytes"] = static_cast<double>(fetch.bytes());
  Drain();
}

// (c) decoding and parsing the 1000-record reply, in turns with inflating
// its frames alone (a few milliseconds each: four runs a turn).
constexpr int kDecodeTurnRuns = 4;
void BM_DecodeParseTurns(benchmark::State& state) {
  const std::string& reply = world->bigReply;
  Inflater inflater(reply);
  Turns turns;
  bool failed = false;
  std::size_t records = 0;
  std::vector<CCacheSongInfo*> results;
  results.reserve(kReplyRecords);
  for (auto _ : state) {
    for (int i = 0; i < kDecodeTurnRuns; ++i) {
      turns.Time("path", 1, [&] { DecodeParse(reply, &results); });
      records = results.size();
      DeleteRecords(&results);
    }
    turns.TimeWarm("inflate", kDecodeTurnRuns, [&] { failed |= !inflater.InflateAll(); });
  }
  if (failed) state.SkipWithError("inflate failed");
  if (records != static_cast<std::size_t>(kReplyRecords)) state.SkipWithError("records missing");
  turns.Report(state);
  state.counters["plain_bytes"] = static_cast<double>(inflater.plain());
  state.counters["frames"] = static_cast<double>(inflater.frames());
}

// The HTTP manager's GET and the bare fetch of the same reply, one of each
// in turn (no warm-up for either): how much the manager adds to a GET.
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
void BM_LimitThreadStart(benchmark::State& state) {
  for (auto _ : state) StartThreadAndWait();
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

void BM_FreshThreadFetch(benchmark::State& state) {
  BareFetch fetch;
  fetch.Get();
  bool failed = false;
  OnFreshThreads(state, [&] { failed |= !fetch.Get(); });
  if (failed) state.SkipWithError("fetch failed");
}

// Heap (operator new and SQLite's allocator) held at the peak of one
// iteration, above what was held before it.
struct PeakMemory {
  void Begin() {
    Drain();
    heapcounter::Count(true);
    heapcounter::ResetPeak();
    sqlite3_memory_highwater(1);
    heapBefore = heapcounter::Live();
    sqliteBefore = sqlite3_memory_used();
  }
  double End() const {
    heapcounter::Count(false);
    return static_cast<double>(heapcounter::Peak() - heapBefore) +
           static_cast<double>(sqlite3_memory_highwater(0) - sqliteBefore);
  }
  long long heapBefore = 0;
  long long sqliteBefore = 0;
};

void BM_Concurrent(benchmark::State& state) {
  const int queries = static_cast<int>(state.range(0));
  if (!QueryAndWait(world->ten, false)) state.SkipWithError("no message");
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakMemory memory;
    memory.Begin();
    world->waiter.Reset();
    state.ResumeTiming();
    for (int i = 0; i < queries; ++i) AfxGetSongCache()->ASYN_QuerySong(world->ten, false);
    if (!world->waiter.WaitFor(queries)) state.SkipWithError("messages missing");
    state.PauseTiming();
    Drain();
    peak += memory.End();
    if (world->waiter.records() != 10LL * queries) state.SkipWithError("records missing");
    state.ResumeTiming();
  }
  state.counters["peak_bytes"] = benchmark::Counter(peak, benchmark::Counter::kAvgIterations);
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

// The namespace's capacity (the library's InitNameSpace sets at most 5000
// entries): one query of more rids than this evicts at every write-back.
constexpr int kNameSpaceEntries = 5000;

// Sizes of the one-query series, below and beyond the capacity. Beyond
// it, a query costs seconds and its writes wait on the disk, whose time
// varies much from one query to the next: the steps there are thousands of
// rids long against that noise, and far enough apart that a time quadratic
// in the rids would make the last step's cost per rid ×2.9 the step
// before's (below the capacity ×4.5). The largest size is left out with
// ZQ_BENCH_QUICK set (bench/run --quick).
std::vector<int> RidSizes() {
  std::vector<int> sizes = {10, 100, 1000, 4000, 6000, 12000, 40000};
  const char* quick = std::getenv("ZQ_BENCH_QUICK");
  if (quick != nullptr && *quick != '\0' && *quick != '0') sizes.pop_back();
  return sizes;
}

void Register() {
  auto real = [](benchmark::internal::Benchmark* b) {
    return b->UseRealTime()->Unit(benchmark::kMicrosecond);
  };
  real(benchmark::RegisterBenchmark("a/query_10_cached_turns", BM_QueryCached));
  real(benchmark::RegisterBenchmark("b/query_10_server_turns", BM_QueryServer));
  real(benchmark::RegisterBenchmark("c/decode_parse_1000_records_turns", BM_DecodeParseTurns));
  real(benchmark::RegisterBenchmark("alone/thread_start", BM_LimitThreadStart));
  real(benchmark::RegisterBenchmark("alone/sqlite_point_read", BM_LimitPointRead));
  real(benchmark::RegisterBenchmark("alone/curl_get_10_records", BM_LimitFetch));
  real(benchmark::RegisterBenchmark("alone/inflate_1000_records", BM_LimitInflate));
  real(benchmark::RegisterBenchmark("fresh/thread_then_20_reads", BM_FreshThreadReads));
  real(benchmark::RegisterBenchmark("fresh/thread_then_curl_get", BM_FreshThreadFetch));
  real(benchmark::RegisterBenchmark("a.piece/zqthread_start", BM_PieceZqThread));
  real(benchmark::RegisterBenchmark("a.piece/filecache_read_10", BM_PieceCacheReads));
  real(benchmark::RegisterBenchmark("a.piece/parse_10_records", BM_PieceParse));
  real(benchmark::RegisterBenchmark("a.piece/log_2_lines", BM_PieceLogLines));
  real(benchmark::RegisterBenchmark("b.piece/httpmgr_get_10_pair", BM_HttpGetPair));
  // A fixed count: the whole run stays well inside the file cache's two
  // seconds before queued recency is written.
  real(benchmark::RegisterBenchmark("e/identical_writeback_10", BM_IdenticalWriteBack))
      ->Iterations(200);
  real(benchmark::RegisterBenchmark("d/concurrent_queries", BM_Concurrent))
      ->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
  auto* many = real(benchmark::RegisterBenchmark("d/one_query_rids", BM_ManyRids));
  for (int size : RidSizes()) many->Arg(size);
}

// ---------------------------------------------------------------------------
// The table.

struct Result {
  double us = 0;  // real time per iteration, microseconds
  std::map<std::string, double> counters;
};

// Keeps every result (the median where there are repetitions) and prints
// the usual console lines.
class Collector : public benchmark::ConsoleReporter {
 public:
  // No colours: bench/run keeps the output in a file.
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        errors_.push_back(run.benchmark_name() + ": " + run.error_message);
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.str();
      Result& result = results_[name];
      if (run.run_type == Run::RT_Iteration && medians_.count(name)) continue;
      if (median) medians_[name] = true;
      result.us = run.GetAdjustedRealTime();
      result.counters.clear();
      for (const auto& counter : run.counters) result.counters[counter.first] = counter.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const Result* Find(const std::string& name) const {
    auto found = results_.find(name);
    return found == results_.end() ? nullptr : &found->second;
  }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, Result> results_;
  std::map<std::string, bool> medians_;
  std::vector<std::string> errors_;
};

double Counter(const Result* result, const char* name) {
  auto found = result->counters.find(name);
  return found == result->counters.end() ? -1 : found->second;
}

std::string Micros(double us) {
  char text[32];
  const double size = us < 0 ? -us : us;
  if (size >= 10000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
  } else if (size >= 100) {
    std::snprintf(text, sizeof text, "%.0f µs", us);
  } else if (size >= 10) {
    std::snprintf(text, sizeof text, "%.1f µs", us);
  } else {
    std::snprintf(text, sizeof text, "%.2f µs", us);
  }
  return text;
}

std::string Number(double value, const char* format) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Least-squares line through (x, y): y = intercept + slope * x.
void Fit(const std::vector<double>& x, const std::vector<double>& y, double* slope,
         double* intercept) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  *slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  *intercept = (sy - *slope * sx) / n;
}

// The cost of one more unit over the last step of sizes, against the step
// before it. Linear growth gives about 1; a step quadratic in the size
// gives about the ratio of the sizes.
double StepGrowth(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  const double last = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
  const double before = (y[n - 2] - y[n - 3]) / (x[n - 2] - x[n - 3]);
  return before > 0 ? last / before : 0;
}

constexpr double kMaxStepGrowth = 2.0;

struct Series {
  std::string label;
  std::string unit;
  std::vector<double> sizes, us, bytes;
};

Series Collect(const Collector& collector, const std::string& prefix, const std::string& label,
               const std::string& unit, const std::vector<int>& sizes) {
  Series series;
  series.label = label;
  series.unit = unit;
  for (int size : sizes) {
    const Result* result = collector.Find(prefix + "/" + std::to_string(size) + "/real_time");
    if (result == nullptr) continue;
    series.sizes.push_back(size);
    series.us.push_back(result->us);
    auto peak = result->counters.find("peak_bytes");
    series.bytes.push_back(peak == result->counters.end() ? 0 : peak->second);
  }
  return series;
}

// The points of a series whose size lies in [low, high].
Series Part(const Series& series, double low, double high, const std::string& label) {
  Series part;
  part.label = label;
  part.unit = series.unit;
  for (std::size_t i = 0; i < series.sizes.size(); ++i) {
    if (series.sizes[i] < low || series.sizes[i] > high) continue;
    part.sizes.push_back(series.sizes[i]);
    part.us.push_back(series.us[i]);
    part.bytes.push_back(series.bytes[i]);
  }
  return part;
}

// A series' fitted line and its growth over its last two steps.
struct Regime {
  std::string label;
  std::size_t points = 0;
  double slope = 0, intercept = 0, bytesSlope = 0, bytesIntercept = 0;
  double timeGrowth = 0, memoryGrowth = 0;
  bool judged = false;  // at least three sizes: two steps to compare
  bool linear = false;
};

Regime Judge(const Series& series) {
  Regime regime;
  regime.label = series.label;
  regime.points = series.sizes.size();
  if (regime.points >= 2) {
    Fit(series.sizes, series.us, &regime.slope, &regime.intercept);
    Fit(series.sizes, series.bytes, &regime.bytesSlope, &regime.bytesIntercept);
  }
  if (regime.points >= 3) {
    regime.judged = true;
    regime.timeGrowth = StepGrowth(series.sizes, series.us);
    regime.memoryGrowth = StepGrowth(series.sizes, series.bytes);
    regime.linear = regime.timeGrowth <= kMaxStepGrowth && regime.memoryGrowth <= kMaxStepGrowth;
  }
  return regime;
}

std::string Sizes(const Series& series) {
  if (series.sizes.empty()) return "none";
  return Number(series.sizes.front(), "%.0f") + "-" + Number(series.sizes.back(), "%.0f");
}

int PrintTable(const Collector& collector) {
  auto find = [&](const std::string& name) { return collector.Find(name + "/real_time"); };
  const Result* a = find("a/query_10_cached_turns");
  const Result* b = find("b/query_10_server_turns");
  const Result* c = find("c/decode_parse_1000_records_turns");
  const Result* e = collector.Find("e/identical_writeback_10/iterations:200/real_time");

  int met = 0;
  auto yes = [&met](bool ok) {
    if (ok) ++met;
    return ok ? "yes" : "NO";
  };
  std::printf("\n| path | measured | limit | limit made of | ratio | target | met |\n");
  std::printf("|---|---:|---:|---|---:|---|---|\n");
  // (a)'s limits, measured in turns with (a); also the pieces' limits below.
  double thread = 0, read = 0, split = 0;
  if (a) {
    thread = Counter(a, "thread_us");
    read = Counter(a, "reads20_us") / 20;
    split = Counter(a, "split_us");
    const double path = Counter(a, "path_us");
    const double limit = thread + 20 * read + split;
    const double ratio = path / limit;
    std::printf("| (a) 10-rid query from a warm cache | %s | %s | thread %s + 20 reads × %s + split %s "
                "| %.2f | ≤ 1.50 | %s |\n",
                Micros(path).c_str(), Micros(limit).c_str(), Micros(thread).c_str(),
                Micros(read).c_str(), Micros(split).c_str(), ratio, yes(ratio <= 1.5));
  } else {
    std::printf("| (a) 10-rid query from a warm cache | not run | | | | ≤ 1.50 | NO |\n");
  }
  if (b) {
    const double path = Counter(b, "path_us");
    const double fetch = Counter(b, "fetch_us");
    const double bThread = Counter(b, "thread_us");
    const double bRead = Counter(b, "reads10_us") / 10;
    const double bSplit = Counter(b, "split_us");
    const double limit = fetch + bThread + 10 * bRead + bSplit;
    const double ratio = path / limit;
    std::printf("| (b) 10-rid query from the local server | %s | %s | fetch %s + thread %s + 10 reads "
                "× %s + split %s | %.2f | ≤ 1.20 | %s |\n",
                Micros(path).c_str(), Micros(limit).c_str(), Micros(fetch).c_str(),
                Micros(bThread).c_str(), Micros(bRead).c_str(), Micros(bSplit).c_str(), ratio,
                yes(ratio <= 1.2));
  } else {
    std::printf("| (b) 10-rid query from the local server | not run | | | | ≤ 1.20 | NO |\n");
  }
  if (c) {
    const double path = Counter(c, "path_us");
    const double inflate = Counter(c, "inflate_us");
    const double plain = Counter(c, "plain_bytes");  // bytes; per µs is MB/s
    const double share = inflate / path;
    std::printf("| (c) decode+parse 1000 records, frames of 10 | %s (%.0f MB/s) | inflate %s (%.0f MB/s) "
                "| one-shot inflate, decompressor reused | %.2f | ≥ 0.70 | %s |\n",
                Micros(path).c_str(), plain / path, Micros(inflate).c_str(), plain / inflate, share,
                yes(share >= 0.7));
  } else {
    std::printf("| (c) decode+parse 1000 records, frames of 10 | not run | | | | ≥ 0.70 | NO |\n");
  }

  // (d): the concurrent queries form one regime; one query's rids form two,
  // up to the namespace's capacity and beyond it, where every write-back
  // also evicts. Each is judged within itself.
  const Series concurrent = Collect(collector, "d/concurrent_queries", "concurrent queries of 10 "
                                    "cached rids", "query", {1, 10, 100, 1000});
  const Series many = Collect(collector, "d/one_query_rids", "one query from the server", "rid",
                              RidSizes());
  const Series below = Part(many, 0, kNameSpaceEntries, "rids up to the capacity");
  const Series beyond = Part(many, kNameSpaceEntries + 1, 1e18, "rids beyond the capacity");
  const Regime regimes[] = {Judge(concurrent), Judge(below), Judge(beyond)};
  const Regime& queryRegime = regimes[0];
  const Regime& belowRegime = regimes[1];
  const Regime& beyondRegime = regimes[2];
  bool linear = true;
  std::string dText;
  for (const Regime& regime : regimes) {
    linear = linear && regime.judged && regime.linear;
    if (regime.points < 2) continue;
    if (!dText.empty()) dText += "; ";
    std::string name = &regime == &queryRegime ? "query"
                       : &regime == &belowRegime
                           ? "rid up to " + std::to_string(kNameSpaceEntries)
                           : "rid beyond " + std::to_string(kNameSpaceEntries);
    dText += name + ": " + Micros(regime.slope) + ", " +
             Number(regime.bytesSlope / 1024, "%.1f KiB");
    if (regime.judged) {
      dText += " (last step ×" + Number(regime.timeGrowth, "%.2f") + " time, ×" +
               Number(regime.memoryGrowth, "%.2f") + " memory)";
    } else {
      dText += " (one step: not judged)";
    }
  }
  if (belowRegime.points >= 2 && beyondRegime.points >= 2 && belowRegime.slope > 0) {
    dText += "; knee at the capacity (" + std::to_string(kNameSpaceEntries) + "): ×" +
             Number(beyondRegime.slope / belowRegime.slope, "%.1f") + " per rid";
  }
  if (dText.empty()) {
    std::printf("| (d) scaling: cost per query and per rid | not run | linear in each regime | | | "
                "in each regime the last step ≤ ×%.1f the one before | %s |\n",
                kMaxStepGrowth, yes(false));
  } else {
    std::printf("| (d) scaling: cost per query and per rid | %s | linear in each regime | fitted "
                "lines over %s queries, %s rids and %s rids | | in each regime the last step ≤ "
                "×%.1f the one before | %s |\n",
                dText.c_str(), Sizes(concurrent).c_str(), Sizes(below).c_str(),
                Sizes(beyond).c_str(), kMaxStepGrowth, yes(linear));
  }

  if (e) {
    const double changes = Counter(e, "changes");
    const double commits = Counter(e, "commits");
    std::printf("| (e) identical write-back | %.0f row changes, %.0f commits in %.0f write-backs | 0 "
                "| sqlite3_total_changes64 over every connection | | 0 changes | %s |\n",
                changes, commits, Counter(e, "writebacks"), yes(changes == 0 && commits == 0));
  } else {
    std::printf("| (e) identical write-back | not run | 0 | | | 0 changes | NO |\n");
  }

  // The same bare work done on a fresh thread per query, as a job does it:
  // how much of a path's distance from its limit is the new thread's.
  const Result* freshReads = find("fresh/thread_then_20_reads");
  const Result* freshFetch = find("fresh/thread_then_curl_get");
  if ((a && freshReads) || (b && freshFetch)) {
    std::printf("\n| path | measured | bare blocks on a fresh thread | ratio |\n|---|---:|---:|---:|\n");
    if (a && freshReads) {
      const double limit = freshReads->us + split;
      std::printf("| (a) | %s | %s (thread, 20 reads; + split) | %.2f |\n",
                  Micros(Counter(a, "path_us")).c_str(), Micros(limit).c_str(),
                  Counter(a, "path_us") / limit);
    }
    if (b && freshFetch) {
      const double limit =
          freshFetch->us + Counter(b, "reads10_us") + Counter(b, "split_us");
      std::printf("| (b) | %s | %s (thread, fetch; + 10 reads + split) | %.2f |\n",
                  Micros(Counter(b, "path_us")).c_str(), Micros(limit).c_str(),
                  Counter(b, "path_us") / limit);
    }
  }
  // The limits alone, each in a loop of its own at another moment of the
  // run: what the limits in turns are to be compared with, and the ratios
  // they would give (these move with the machine's load between them).
  const Result* aloneThread = find("alone/thread_start");
  const Result* aloneRead = find("alone/sqlite_point_read");
  const Result* aloneFetch = find("alone/curl_get_10_records");
  const Result* aloneInflate = find("alone/inflate_1000_records");
  if (aloneThread && aloneRead && aloneFetch && aloneInflate) {
    std::printf("\nThe limits alone, each in a loop of its own: thread %s, read %s, fetch %s, inflate "
                "%s",
                Micros(aloneThread->us).c_str(), Micros(aloneRead->us).c_str(),
                Micros(aloneFetch->us).c_str(), Micros(aloneInflate->us).c_str());
    if (a && b && c) {
      const double aLimit = aloneThread->us + 20 * aloneRead->us + split;
      const double bLimit = aloneFetch->us + aloneThread->us + 10 * aloneRead->us + split;
      std::printf("; the ratios against them: (a) %.2f, (b) %.2f, (c) %.2f",
                  Counter(a, "path_us") / aLimit, Counter(b, "path_us") / bLimit,
                  aloneInflate->us / Counter(c, "path_us"));
    }
    std::printf(".\n");
  }
  if (b != nullptr && Counter(b, "fetch_after_sleep_us") > 0) {
    std::printf("\nThe bare fetch of (b) when its thread has slept 150 µs before it: %s, against "
                "%s back to back (%.2f).\n",
                Micros(Counter(b, "fetch_after_sleep_us")).c_str(),
                Micros(Counter(b, "fetch_us")).c_str(),
                Counter(b, "fetch_after_sleep_us") / Counter(b, "fetch_us"));
  }
  const Result* httpGet = find("b.piece/httpmgr_get_10_pair");
  if (httpGet) {
    std::printf("\nThe HTTP manager's GET of the 10-rid reply alone: %s, the bare fetch in turns with "
                "it %s (%.2f).\n",
                Micros(Counter(httpGet, "manager_us")).c_str(),
                Micros(Counter(httpGet, "bare_us")).c_str(),
                Counter(httpGet, "manager_us") / Counter(httpGet, "bare_us"));
  }

  // The details behind (d) and (e).
  for (const Series* series : {&concurrent, &many}) {
    if (series->sizes.empty()) continue;
    const bool rids = series == &many;
    std::printf("\n| %s | time | per %s | peak heap | per %s |%s\n|---:|---:|---:|---:|---:|%s\n",
                series->label.c_str(), series->unit.c_str(), series->unit.c_str(),
                rids ? " regime |" : "", rids ? "---|" : "");
    for (std::size_t i = 0; i < series->sizes.size(); ++i) {
      const std::string regime =
          !rids ? ""
                : series->sizes[i] <= kNameSpaceEntries ? " up to the capacity |"
                                                        : " beyond: every write-back evicts |";
      std::printf("| %.0f | %s | %s | %s | %s |%s\n", series->sizes[i],
                  Micros(series->us[i]).c_str(), Micros(series->us[i] / series->sizes[i]).c_str(),
                  Number(series->bytes[i] / 1024, "%.0f KiB").c_str(),
                  Number(series->bytes[i] / series->sizes[i] / 1024, "%.1f KiB").c_str(),
                  regime.c_str());
    }
  }
  std::printf("\n| regime | sizes | fitted time per unit | fixed time | fitted heap per unit | last "
              "step / step before: time, memory |\n|---|---|---:|---:|---:|---|\n");
  const Series* parts[] = {&concurrent, &below, &beyond};
  for (std::size_t i = 0; i < 3; ++i) {
    const Regime& regime = regimes[i];
    if (regime.points < 2) continue;
    std::printf("| %s | %s | %s | %s | %s | %s |\n", regime.label.c_str(), Sizes(*parts[i]).c_str(),
                Micros(regime.slope).c_str(), Micros(regime.intercept).c_str(),
                Number(regime.bytesSlope / 1024, "%.2f KiB").c_str(),
                regime.judged ? ("×" + Number(regime.timeGrowth, "%.2f") + ", ×" +
                                 Number(regime.memoryGrowth, "%.2f"))
                                    .c_str()
                              : "one step only");
  }

  const Result* zqthread = find("a.piece/zqthread_start");
  const Result* reads = find("a.piece/filecache_read_10");
  const Result* parse = find("a.piece/parse_10_records");
  const Result* logs = find("a.piece/log_2_lines");
  if (a && e && zqthread && reads && parse && logs) {
    std::printf("\n| piece of (a), alone | time | its limit |\n|---|---:|---:|\n");
    std::printf("| ZqThread start until the runner runs | %s | %s |\n", Micros(zqthread->us).c_str(),
                Micros(thread).c_str());
    std::printf("| 10 file cache reads | %s | %s |\n", Micros(reads->us).c_str(),
                Micros(10 * read).c_str());
    std::printf("| 10 identical write-backs | %s | %s |\n", Micros(e->us).c_str(),
                Micros(10 * read).c_str());
    std::printf("| parsing 10 records | %s | %s |\n", Micros(parse->us).c_str(),
                Micros(split).c_str());
    std::printf("| 2 log lines | %s | |\n", Micros(logs->us).c_str());
    const double sum = zqthread->us + reads->us + e->us + parse->us + logs->us;
    std::printf("| sum of the pieces / the whole query | %s / %s | %s |\n", Micros(sum).c_str(),
                Micros(Counter(a, "path_us")).c_str(),
                Micros(thread + 20 * read + split).c_str());
  }
  if (e) {
    std::printf("\n(e) after the loop: the deferred recency of the 10 keys, written in one batch: "
                "%.0f row changes; one changed write-back: %.0f row changes.\n",
                Counter(e, "recency_changes"), Counter(e, "changed_write_changes"));
  }
  for (const std::string& error : collector.errors()) std::printf("error: %s\n", error.c_str());
  std::printf("\ntargets met: %d of 5\n", met);
  return met;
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
  world->server.reset(new ReplyServer(world->catalog));
  const int port = world->server->Start();
  if (port <= 0) return false;

  songcache::GlobalOptions host;
  host.cacheDir = world->directory + "/cache";
  host.logDir = world->directory + "/log";
  host.server = "http://127.0.0.1:" + std::to_string(port);
  songcache::PrepareHost(host);
  world->baseUrl = songcache::SearchBaseUrlFor(host.server);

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

  AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, &world->waiter);
  // Fills the file cache with the ten records, as the server sends them.
  return QueryAndWait(world->ten, false);
}

}  // namespace

int main(int argc, char** argv) {
  sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&OnOpen));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  world = new World;
  if (!SetUp()) {
    std::fprintf(stderr, "bench_paths: setting up the server and the host failed\n");
    return 1;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("machine: %u cores, load average %.2f %.2f %.2f at the start\n", cores, load[0],
              load[1], load[2]);

  Register();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("\nmachine: %u cores, load average %.2f %.2f %.2f at the end\n", cores, load[0],
              load[1], load[2]);
  PrintTable(collector);

  Drain();
  AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, &world->waiter);
  world->server->Stop();
  std::error_code error;
  std::filesystem::remove_all(world->directory, error);
  // The host libraries' singletons live on past main (by design); so does
  // the world, whose catalog they never touch. A benchmark that failed
  // (not a slow one) fails the run.
  return collector.errors().empty() ? 0 : 1;
}
