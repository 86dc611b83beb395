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
// Paths:
//   (a) a 10-rid query from a warm file cache, ASYN_QuerySong to the message
//   (b) a 10-rid query answered by the local server through the HTTP manager
//   (c) decoding and parsing the 1000-record reply in frames of 10
//   (d) 1/10/100/1000 concurrent queries; one query of 10..10000 rids
//   (e) identical write-backs: SQLite's change counter across them
// Diagnostics: the pieces of (a) and the HTTP manager's GET alone, and the
// bare blocks run on a fresh thread per query, as a job runs them.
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

#include "CacheSongInfo.h"
#include "Catalog.h"
#include "HeapCounter.h"
#include "Host.h"
#include "IFileCache.h"
#include "IHttpRequestMgr.h"
#include "IMessageManager.h"
#include "ReplyWriter.h"
#include "SearchServer.h"
#include "SongCache.h"
#include "ZqLog.h"
#include "ZqThread.h"
#include "protocol/ReplyReader.h"
#include "protocol/ResponseBlocks.h"
#include "record/RecordParser.h"

namespace {

constexpr int kWaitMs = 30000;
constexpr int kRecordsPerFrame = 10;
constexpr std::int64_t kCatalogSize = 10000;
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
// Limits.

void BM_LimitThreadStart(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable ran;
  for (auto _ : state) {
    bool done = false;
    std::thread thread([&] {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ran.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ran.wait(lock, [&] { return done; });
    }
    // Detached, as the library's threads are; this one has nothing left to do.
    thread.detach();
  }
}

// Runs body on a new std::thread per iteration and waits until it has run:
// the bare building blocks of a query on a fresh thread, as a job runs them.
template <typename Body>
void OnFreshThreads(benchmark::State& state, Body body) {
  std::mutex mutex;
  std::condition_variable ran;
  for (auto _ : state) {
    bool done = false;
    std::thread thread([&] {
      body();
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ran.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ran.wait(lock, [&] { return done; });
    }
    thread.detach();
  }
}

// A warm connection with the record texts stored under their rids, the
// same WAL mode and synchronous setting as the file cache.
class PointReadDb {
 public:
  PointReadDb() {
    const std::string path = world->directory + "/limit.sqlite";
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS kv(key BLOB PRIMARY KEY, data BLOB NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv(key, data) VALUES(?1, ?2)", -1, &insert,
                       nullptr);
    for (std::size_t i = 0; i < world->ten.size(); ++i) {
      sqlite3_bind_blob(insert, 1, world->ten[i].data(), static_cast<int>(world->ten[i].size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, world->tenTexts[i].data(),
                        static_cast<int>(world->tenTexts[i].size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_prepare_v3(db_, "SELECT data FROM kv WHERE key = ?1", -1, SQLITE_PREPARE_PERSISTENT,
                       &select_, nullptr);
  }
  ~PointReadDb() {
    sqlite3_finalize(select_);
    sqlite3_close_v2(db_);
  }
  // Reads the text of key into out; false on a miss.
  bool Read(const std::string& key, std::string* out) {
    sqlite3_bind_blob(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const bool hit = sqlite3_step(select_) == SQLITE_ROW;
    if (hit) {
      out->assign(static_cast<const char*>(sqlite3_column_blob(select_, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
    }
    sqlite3_reset(select_);
    return hit;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

void BM_LimitPointRead(benchmark::State& state) {
  PointReadDb db;
  std::string text;
  std::size_t next = 0;
  for (auto _ : state) {
    if (!db.Read(world->ten[next], &text)) state.SkipWithError("point read missed");
    next = (next + 1) % world->ten.size();
    benchmark::DoNotOptimize(text.data());
  }
}

// Lines at LF, key and value at the first "=", one CR dropped: the cut the
// record parser makes, on the ten texts.
void BM_LimitSplit(benchmark::State& state) {
  std::vector<std::string_view> texts(world->tenTexts.begin(), world->tenTexts.end());
  for (auto _ : state) {
    std::size_t pairs = 0;
    for (std::string_view text : texts) {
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

void BM_LimitInflate(benchmark::State& state) {
  const std::vector<PackedFrame> frames = FramesOf(world->bigReply);
  std::size_t largest = 0;
  std::size_t plain = 0;
  for (const PackedFrame& frame : frames) {
    largest = std::max(largest, frame.plain);
    plain += frame.plain;
  }
  std::vector<unsigned char> out(largest);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    for (const PackedFrame& frame : frames) {
      std::size_t produced = 0;
      if (libdeflate_zlib_decompress(decompressor, frame.data, frame.size, out.data(), frame.plain,
                                     &produced) != LIBDEFLATE_SUCCESS) {
        state.SkipWithError("inflate failed");
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  libdeflate_free_decompressor(decompressor);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plain));
  state.counters["frames"] = static_cast<double>(frames.size());
}

void BM_FreshThreadReads(benchmark::State& state) {
  PointReadDb db;
  std::string text;
  bool missed = false;
  OnFreshThreads(state, [&] {
    for (int i = 0; i < 20; ++i) {
      if (!db.Read(world->ten[static_cast<std::size_t>(i) % world->ten.size()], &text)) missed = true;
    }
  });
  if (missed) state.SkipWithError("point read missed");
}

std::size_t OnCurlBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_LimitFetch(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::string body;
  body.reserve(1 << 16);
  curl_easy_setopt(easy, CURLOPT_URL, world->tenUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnCurlBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body.empty()) state.SkipWithError("fetch failed");
  }
  curl_easy_cleanup(easy);
  state.counters["bytes"] = static_cast<double>(body.size());
}

void BM_FreshThreadFetch(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::string body;
  body.reserve(1 << 16);
  curl_easy_setopt(easy, CURLOPT_URL, world->tenUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnCurlBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(easy);
  bool failed = false;
  OnFreshThreads(state, [&] {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body.empty()) failed = true;
  });
  if (failed) state.SkipWithError("fetch failed");
  curl_easy_cleanup(easy);
}

// ---------------------------------------------------------------------------
// Paths.

void BM_QueryCached(benchmark::State& state) {
  if (!QueryAndWait(world->ten, false)) state.SkipWithError("no message");
  Drain();
  long long messages = 0;
  world->waiter.Reset();
  for (auto _ : state) {
    AfxGetSongCache()->ASYN_QuerySong(world->ten, false);
    if (!world->waiter.WaitFor(++messages)) state.SkipWithError("no message");
  }
  if (world->waiter.records() != messages * 10) state.SkipWithError("a message without 10 records");
  Drain();
}

void BM_QueryServer(benchmark::State& state) {
  if (!QueryAndWait(world->ten, true)) state.SkipWithError("no message");
  Drain();
  long long messages = 0;
  world->waiter.Reset();
  for (auto _ : state) {
    AfxGetSongCache()->ASYN_QuerySong(world->ten, true);
    if (!world->waiter.WaitFor(++messages)) state.SkipWithError("no message");
  }
  if (world->waiter.records() != messages * 10) state.SkipWithError("a message without 10 records");
  Drain();
}

// What a job does with a reply: ReadReplyFrames with Memzip, the song
// blocks appended to the record texts (ParseNetString), a record filled
// from each text (ParseSongInfo without its write-back).
void BM_DecodeParse(benchmark::State& state) {
  const std::string& reply = world->bigReply;
  std::size_t records = 0;
  for (auto _ : state) {
    std::size_t at = 0;
    std::list<std::string> texts;
    ReadReplyFrames(
        [&](void* buffer, std::int32_t* count) {
          const std::size_t n = std::min(static_cast<std::size_t>(*count), reply.size() - at);
          std::memcpy(buffer, reply.data() + at, n);
          at += n;
          *count = static_cast<std::int32_t>(n);
          return 1;
        },
        [&](const FrameInfo&, const std::string& text) {
          ForEachSongBlockView(text, [&](std::string_view block) { texts.emplace_back(block); });
        });
    std::vector<CCacheSongInfo*> results;
    for (const std::string& text : texts) {
      CCacheSongInfo* record = new CCacheSongInfo(std::string());
      results.push_back(record);
      FillRecord(*record, text);
    }
    records = results.size();
    state.PauseTiming();
    for (CCacheSongInfo* record : results) delete record;
    state.ResumeTiming();
  }
  if (records != static_cast<std::size_t>(kReplyRecords)) state.SkipWithError("records missing");
  std::size_t plain = 0;
  for (const PackedFrame& frame : FramesOf(reply)) plain += frame.plain;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plain));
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

// The HTTP manager's GET of the 10-rid reply, read as the library reads
// it (two 4-byte header fields, then the frame's data, to the end).
void BM_PieceHttpGet(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    int handle = 0;
    int errorCode = 0;
    IHttpRequestMgr* http = AfxGetHttpRequestMgr();
    if (http->OpenFile(world->tenUrl, 0, std::string(), MakeHttpParam("bench", 0), &handle,
                       &errorCode, 0) == 0 ||
        errorCode != 0) {
      state.SkipWithError("OpenFile failed");
      break;
    }
    for (;;) {
      unsigned char header[8];
      int count = 4;
      if (http->ReadFileData(handle, header, &count, &errorCode) == 0 || count < 4) break;
      count = 4;
      if (http->ReadFileData(handle, header + 4, &count, &errorCode) == 0 || count < 4) break;
      int packed = header[4] | header[5] << 8 | header[6] << 16 | header[7] << 24;
      if (packed <= 0 || packed > static_cast<int>(buffer.size())) break;
      count = packed;
      if (http->ReadFileData(handle, buffer.data(), &count, &errorCode) == 0) break;
    }
    http->CloseFile(handle);
  }
}

void Register() {
  auto real = [](benchmark::internal::Benchmark* b) {
    return b->UseRealTime()->Unit(benchmark::kMicrosecond);
  };
  real(benchmark::RegisterBenchmark("limit/thread_start", BM_LimitThreadStart));
  real(benchmark::RegisterBenchmark("limit/sqlite_point_read", BM_LimitPointRead));
  real(benchmark::RegisterBenchmark("limit/split_10_records", BM_LimitSplit));
  real(benchmark::RegisterBenchmark("limit/inflate_1000_records", BM_LimitInflate));
  real(benchmark::RegisterBenchmark("limit/curl_get_10_records", BM_LimitFetch));
  real(benchmark::RegisterBenchmark("fresh/thread_then_20_reads", BM_FreshThreadReads));
  real(benchmark::RegisterBenchmark("fresh/thread_then_curl_get", BM_FreshThreadFetch));
  real(benchmark::RegisterBenchmark("a/query_10_cached", BM_QueryCached));
  real(benchmark::RegisterBenchmark("a.piece/zqthread_start", BM_PieceZqThread));
  real(benchmark::RegisterBenchmark("a.piece/filecache_read_10", BM_PieceCacheReads));
  real(benchmark::RegisterBenchmark("a.piece/parse_10_records", BM_PieceParse));
  real(benchmark::RegisterBenchmark("a.piece/log_2_lines", BM_PieceLogLines));
  real(benchmark::RegisterBenchmark("b/query_10_server", BM_QueryServer));
  real(benchmark::RegisterBenchmark("b.piece/httpmgr_get_10", BM_PieceHttpGet));
  real(benchmark::RegisterBenchmark("c/decode_parse_1000_records", BM_DecodeParse));
  // A fixed count: the whole run stays well inside the file cache's two
  // seconds before queued recency is written.
  real(benchmark::RegisterBenchmark("e/identical_writeback_10", BM_IdenticalWriteBack))
      ->Iterations(200);
  real(benchmark::RegisterBenchmark("d/concurrent_queries", BM_Concurrent))
      ->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
  real(benchmark::RegisterBenchmark("d/one_query_rids", BM_ManyRids))
      ->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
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
  if (us >= 10000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
  } else if (us >= 100) {
    std::snprintf(text, sizeof text, "%.0f µs", us);
  } else if (us >= 10) {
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
// gives about the ratio of the sizes (10).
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
  bool complete = true;
};

Series Collect(const Collector& collector, const std::string& prefix, const std::string& label,
               const std::string& unit, const std::vector<int>& sizes) {
  Series series;
  series.label = label;
  series.unit = unit;
  for (int size : sizes) {
    const Result* result = collector.Find(prefix + "/" + std::to_string(size) + "/real_time");
    if (result == nullptr) {
      series.complete = false;
      continue;
    }
    series.sizes.push_back(size);
    series.us.push_back(result->us);
    auto peak = result->counters.find("peak_bytes");
    series.bytes.push_back(peak == result->counters.end() ? 0 : peak->second);
  }
  if (series.sizes.size() < 3) series.complete = false;
  return series;
}

int PrintTable(const Collector& collector) {
  auto find = [&](const std::string& name) { return collector.Find(name + "/real_time"); };
  const Result* thread = find("limit/thread_start");
  const Result* read = find("limit/sqlite_point_read");
  const Result* split = find("limit/split_10_records");
  const Result* inflate = find("limit/inflate_1000_records");
  const Result* fetch = find("limit/curl_get_10_records");
  const Result* a = find("a/query_10_cached");
  const Result* b = find("b/query_10_server");
  const Result* c = find("c/decode_parse_1000_records");
  const Result* e = collector.Find("e/identical_writeback_10/iterations:200/real_time");

  int met = 0;
  auto yes = [&met](bool ok) {
    if (ok) ++met;
    return ok ? "yes" : "NO";
  };
  std::printf("\n| path | measured | limit | limit made of | ratio | target | met |\n");
  std::printf("|---|---:|---:|---|---:|---|---|\n");
  if (a && thread && read && split) {
    const double limit = thread->us + 20 * read->us + split->us;
    const double ratio = a->us / limit;
    std::printf("| (a) 10-rid query from a warm cache | %s | %s | thread %s + 20 reads × %s + split %s "
                "| %.2f | ≤ 1.50 | %s |\n",
                Micros(a->us).c_str(), Micros(limit).c_str(), Micros(thread->us).c_str(),
                Micros(read->us).c_str(), Micros(split->us).c_str(), ratio, yes(ratio <= 1.5));
  } else {
    std::printf("| (a) 10-rid query from a warm cache | not run | | | | ≤ 1.50 | NO |\n");
  }
  if (b && fetch && thread && read && split) {
    const double limit = fetch->us + thread->us + 10 * read->us + split->us;
    const double ratio = b->us / limit;
    std::printf("| (b) 10-rid query from the local server | %s | %s | fetch %s + thread %s + 10 reads "
                "× %s + split %s | %.2f | ≤ 1.20 | %s |\n",
                Micros(b->us).c_str(), Micros(limit).c_str(), Micros(fetch->us).c_str(),
                Micros(thread->us).c_str(), Micros(read->us).c_str(), Micros(split->us).c_str(),
                ratio, yes(ratio <= 1.2));
  } else {
    std::printf("| (b) 10-rid query from the local server | not run | | | | ≤ 1.20 | NO |\n");
  }
  if (c && inflate) {
    const double plainMB = inflate->counters.count("bytes_per_second")
                               ? inflate->counters.at("bytes_per_second") * inflate->us / 1e12
                               : 0;
    const double share = inflate->us / c->us;
    std::printf("| (c) decode+parse 1000 records, frames of 10 | %s (%.0f MB/s) | inflate %s (%.0f MB/s) "
                "| one-shot inflate, decompressor reused | %.2f | ≥ 0.70 | %s |\n",
                Micros(c->us).c_str(), plainMB / (c->us / 1e6), Micros(inflate->us).c_str(),
                plainMB / (inflate->us / 1e6), share, yes(share >= 0.7));
  } else {
    std::printf("| (c) decode+parse 1000 records, frames of 10 | not run | | | | ≥ 0.70 | NO |\n");
  }

  const Series concurrent = Collect(collector, "d/concurrent_queries", "concurrent queries of 10 "
                                    "cached rids", "query", {1, 10, 100, 1000});
  const Series many = Collect(collector, "d/one_query_rids", "one query from the server",
                              "rid", {10, 100, 1000, 10000});
  bool linear = concurrent.complete && many.complete;
  std::string dText;
  for (const Series* series : {&concurrent, &many}) {
    if (!series->complete) continue;
    double slope, intercept, bytesSlope, bytesIntercept;
    Fit(series->sizes, series->us, &slope, &intercept);
    Fit(series->sizes, series->bytes, &bytesSlope, &bytesIntercept);
    const double timeGrowth = StepGrowth(series->sizes, series->us);
    const double memoryGrowth = StepGrowth(series->sizes, series->bytes);
    linear = linear && timeGrowth <= kMaxStepGrowth && memoryGrowth <= kMaxStepGrowth;
    if (!dText.empty()) dText += "; ";
    dText += series->unit + ": " + Micros(slope) + ", " + Number(bytesSlope / 1024, "%.1f KiB") +
             " (last step ×" + Number(timeGrowth, "%.2f") + " time, ×" +
             Number(memoryGrowth, "%.2f") + " memory)";
  }
  std::printf("| (d) scaling: cost per query and per rid | %s | linear | fitted line over 1-1000 "
              "queries and 10-10000 rids | | last step ≤ ×%.1f the one before | %s |\n",
              dText.empty() ? "not run" : dText.c_str(), kMaxStepGrowth, yes(linear));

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
  if ((a && freshReads && split) || (b && freshFetch && read && split)) {
    std::printf("\n| path | measured | bare blocks on a fresh thread | ratio |\n|---|---:|---:|---:|\n");
    if (a && freshReads && split) {
      const double limit = freshReads->us + split->us;
      std::printf("| (a) | %s | %s (thread, 20 reads; + split) | %.2f |\n", Micros(a->us).c_str(),
                  Micros(limit).c_str(), a->us / limit);
    }
    if (b && freshFetch && read && split) {
      const double limit = freshFetch->us + 10 * read->us + split->us;
      std::printf("| (b) | %s | %s (thread, fetch; + 10 reads + split) | %.2f |\n",
                  Micros(b->us).c_str(), Micros(limit).c_str(), b->us / limit);
    }
  }
  const Result* httpGet = find("b.piece/httpmgr_get_10");
  if (httpGet && fetch) {
    std::printf("\nThe HTTP manager's GET of the 10-rid reply alone: %s, the bare fetch %s (%.2f).\n",
                Micros(httpGet->us).c_str(), Micros(fetch->us).c_str(), httpGet->us / fetch->us);
  }

  // The details behind (d) and (e).
  for (const Series* series : {&concurrent, &many}) {
    if (series->sizes.empty()) continue;
    std::printf("\n| %s | time | per %s | peak heap | per %s |\n|---:|---:|---:|---:|---:|\n",
                series->label.c_str(), series->unit.c_str(), series->unit.c_str());
    for (std::size_t i = 0; i < series->sizes.size(); ++i) {
      std::printf("| %.0f | %s | %s | %s | %s |\n", series->sizes[i], Micros(series->us[i]).c_str(),
                  Micros(series->us[i] / series->sizes[i]).c_str(),
                  Number(series->bytes[i] / 1024, "%.0f KiB").c_str(),
                  Number(series->bytes[i] / series->sizes[i] / 1024, "%.1f KiB").c_str());
    }
  }
  const Result* zqthread = find("a.piece/zqthread_start");
  const Result* reads = find("a.piece/filecache_read_10");
  const Result* parse = find("a.piece/parse_10_records");
  const Result* logs = find("a.piece/log_2_lines");
  if (a && e && zqthread && reads && parse && logs && thread && read && split) {
    std::printf("\n| piece of (a), alone | time | its limit |\n|---|---:|---:|\n");
    std::printf("| ZqThread start until the runner runs | %s | %s |\n", Micros(zqthread->us).c_str(),
                Micros(thread->us).c_str());
    std::printf("| 10 file cache reads | %s | %s |\n", Micros(reads->us).c_str(),
                Micros(10 * read->us).c_str());
    std::printf("| 10 identical write-backs | %s | %s |\n", Micros(e->us).c_str(),
                Micros(10 * read->us).c_str());
    std::printf("| parsing 10 records | %s | %s |\n", Micros(parse->us).c_str(),
                Micros(split->us).c_str());
    std::printf("| 2 log lines | %s | |\n", Micros(logs->us).c_str());
    const double sum = zqthread->us + reads->us + e->us + parse->us + logs->us;
    std::printf("| sum of the pieces / the whole query | %s / %s | %s |\n", Micros(sum).c_str(),
                Micros(a->us).c_str(), Micros(thread->us + 20 * read->us + split->us).c_str());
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
