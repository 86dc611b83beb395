/*
 * Times batches of SQLite reads, HTTP fetches and batched writes in a child process, and holds
 * both ends of the line protocol that drives it. The child's side fills a table, starts a pool of
 * workers for each size, prints a "ready" line and answers each "run" line with one line of times.
 * The parent's side spawns the child, parses the ready line, then sends a request and blocks for
 * its answer; the lines carry no ids, so requests and answers must alternate. In a playlist run
 * the workers queue new records for a single writer thread, the clock stops after its commits, and
 * a separate connection deletes the records before the next run.
 */
#include "FloorProcess.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CacheSchema.h"
#include "CacheSongInfo.h"
#include "Catalog.h"
#include "RidQueries.h"
#include "WorkerPool.h"
#include "codec/SongCacheCodec.h"

// Handed to posix_spawn so that the child inherits this environment; POSIX leaves the declaration
// to the program.
extern char** environ;

namespace bench {
namespace {

constexpr int kEntries = 5000;  // the song records' namespace capacity
// The two parts below must add up to this: slots 0 to 6 of a playlist query come from the table, 7
// to 9 from the fetch.
constexpr std::size_t kQueryRids = 10;
constexpr std::size_t kPlaylistCached = 7;
constexpr std::size_t kPlaylistFetched = 3;

// Wall-clock time for the stored column; the runs themselves are timed with steady_clock, which
// never steps back.
long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// libcurl may deliver one reply in several pieces, hence the append. Returning anything but size *
// count would make it abort the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Reads 4 bytes, lowest first, as an unsigned number. The loop starts at the highest byte: 10 27
// 00 00 (hex) gives 0, 0, 0x27 = 39, then 39 * 256 + 16 = 10000. The cast keeps bytes above 0x7F
// from being sign-extended. The caller must make sure that at + 4 lies within bytes.
std::uint32_t Field(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// One writer with a connection of its own: whatever the workers hand it is
// written in one transaction per batch, a batch being all that waits when
// the writer comes to it.
class Writer {
 public:
  explicit Writer(const std::string& path) : tables_(path, kSongCacheNameSpace) {
    // Checkpoints are run between runs (Checkpoint()), not by a commit.
    tables_.Exec("PRAGMA wal_autocheckpoint=0");
    // Started last, when the connection is set up: it has no mutex of its own, and from here on
    // the writer's thread alone runs statements on it.
    thread_ = std::thread([this] { Serve(); });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Serve() leaves only when the queue is empty, so records still waiting are written before the
  // join returns.
  ~Writer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  bool ok() const { return tables_.ok(); }

  // Moves the records into the queue and leaves the caller's vector empty. Returns before anything
  // is written; WaitCommitted() is the way to learn of the commit.
  void Add(std::vector<std::pair<std::string, std::string>>* records) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& record : *records) queue_.push_back(std::move(record));
    }
    records->clear();
    wake_.notify_one();
  }

  // Waits until count records in all have been committed; false when one
  // was not stored.
  bool WaitCommitted(long long count) {
    // count is a total since the writer was made, not per run, so callers add to an earlier
    // committed(). A failure sticks: once a batch has failed, every later call returns false too.
    std::unique_lock<std::mutex> lock(mutex_);
    committed_cv_.wait(lock, [&] { return committed_ >= count; });
    return !failed_;
  }
  long long committed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return committed_;
  }

 private:
  void Serve() {
    std::vector<std::pair<std::string, std::string>> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Woken with nothing queued can only mean stop_.
      if (queue_.empty()) return;
      // Takes everything queued at once and leaves the emptied vector of the last batch in its
      // place. With the lock released below, workers can queue more during the transaction, and
      // that becomes the next batch.
      batch.swap(queue_);
      lock.unlock();
      const long long now = NowMs();
      bool ok = tables_.Exec("BEGIN");
      // &= does not short-circuit, so every record of the batch is tried even after one has
      // failed.
      for (const auto& record : batch) ok &= tables_.Add(record.first, record.second, now);
      ok &= tables_.Exec("COMMIT");
      lock.lock();
      // Records that failed count as well; otherwise a waiter would block for good instead of
      // seeing failed_.
      committed_ += static_cast<long long>(batch.size());
      failed_ = failed_ || !ok;
      batch.clear();
      committed_cv_.notify_all();
    }
  }

  CacheTables tables_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable committed_cv_;
  std::vector<std::pair<std::string, std::string>> queue_;  // GUARDED_BY(mutex_)
  long long committed_ = 0;                                 // GUARDED_BY(mutex_)
  bool failed_ = false;                                     // GUARDED_BY(mutex_)
  bool stop_ = false;                                       // GUARDED_BY(mutex_)
  std::thread thread_;
};

// What one worker holds: its own connection, a curl handle with its
// keep-alive connection, a decompressor, and the texts of its query.
struct Worker {
  Worker(const std::string& path, const std::string& url)
      : tables(path, kSongCacheNameSpace), searchUrl(url) {
    easy = curl_easy_init();
    // Keeps libcurl from using signals, which do not go well with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Matches every host, so a proxy set in the environment is not used.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    // libcurl keeps this address, so a Worker must stay where it was made; the deleted copy
    // operations also rule out moves.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    body.reserve(1 << 16);
    decompressor = libdeflate_alloc_decompressor();
  }
  ~Worker() {
    curl_easy_cleanup(easy);
    libdeflate_free_decompressor(decompressor);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The reply to the rids, its blocks in fetched. False when the GET or an
  // inflate failed.
  bool Fetch(const std::vector<std::string>& rids) {
    url = searchUrl;
    // Joins the rids with commas and none in front: A, B, C append "A,B,C" to the base URL.
    for (std::size_t i = 0; i < rids.size(); ++i) (url += i ? "," : "") += rids[i];
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    body.clear();
    fetched.clear();
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    // The reply is a run of frames: 4 bytes of inflated size, 4 bytes of packed length, then the
    // packed data. With a packed length of 100 the first frame's data starts at 8 and the next
    // frame at 108.
    for (std::size_t at = 0; at + 8 <= body.size();) {
      const std::size_t size = Field(body, at);
      const std::size_t packed = Field(body, at + 4);
      // Checked before inflating, which would otherwise read past the end of the body.
      if (at + 8 + packed > body.size()) return false;
      plain.resize(size);
      std::size_t produced = 0;
      if (libdeflate_zlib_decompress(decompressor, body.data() + at + 8, packed, &plain[0], size,
                                     &produced) != LIBDEFLATE_SUCCESS) {
        return false;
      }
      // The output may come out shorter than the announced size; the rest must not reach the block
      // splitter.
      plain.resize(produced);
      // The views point into plain, which the next frame overwrites, so each block is copied.
      ForEachSongBlockView(plain, [&](std::string_view block) { fetched.emplace_back(block); });
      at += 8 + packed;
    }
    return true;
  }

  CacheTables tables;
  std::string searchUrl;
  CURL* easy = nullptr;
  libdeflate_decompressor* decompressor = nullptr;
  // Kept between queries so that their capacity is reused and a warm worker allocates less.
  std::string url, body, plain, check, scratch;
  std::string texts[kQueryRids];
  std::vector<std::string> fetched;
  CCacheSongInfo* records[kQueryRids] = {};
};

// (f)'s query: the 10 look-ups, the 10 records filled from their texts,
// the 10 reads that find each write-back identical, the records freed (as
// the requester frees them).
bool ReadQuery(Worker& worker, const RidQuery& keys) {
  // Precondition: keys holds ten rids, as the loops below index ten. Because of &= a miss does not
  // cut the query short; it only turns the result false.
  bool ok = keys.size() == kQueryRids;
  for (std::size_t i = 0; i < kQueryRids; ++i) ok &= worker.tables.Read(keys[i], &worker.texts[i]);
  for (std::size_t i = 0; i < kQueryRids; ++i) {
    worker.records[i] = new CCacheSongInfo(std::string());
    FillRecord(*worker.records[i], worker.texts[i], worker.scratch);
  }
  for (std::size_t i = 0; i < kQueryRids; ++i) {
    ok &= worker.tables.Read(keys[i], &worker.check) && worker.check == worker.texts[i];
  }
  for (std::size_t i = 0; i < kQueryRids; ++i) delete worker.records[i];
  return ok;
}

struct PlaylistQuery {
  RidQuery cached;  // 7 rids the table holds
  RidQuery fresh;   // 3 it does not
};

// (g)'s query: 7 hits and 3 misses; the 3 fetched in one GET, inflated and
// split; 10 records filled; 7 reads that find the write-backs identical;
// the 3 new records handed to the writer.
bool PlaylistQueryRun(Worker& worker, const PlaylistQuery& query, Writer* writer) {
  bool ok = query.cached.size() == kPlaylistCached && query.fresh.size() == kPlaylistFetched;
  for (std::size_t i = 0; i < kPlaylistCached; ++i) {
    ok &= worker.tables.Read(query.cached[i], &worker.texts[i]);
  }
  // A hit here is a failure: the rids must be new, which depends on the rows of the run before
  // having been deleted.
  for (std::size_t i = 0; i < kPlaylistFetched; ++i) ok &= !worker.tables.Read(query.fresh[i], &worker.check);
  ok &= worker.Fetch(query.fresh) && worker.fetched.size() == kPlaylistFetched;
  if (!ok) return false;
  for (std::size_t i = 0; i < kQueryRids; ++i) {
    worker.records[i] = new CCacheSongInfo(std::string());
    // Slot 8, for instance, takes fetched[8 - 7], the second block of the reply.
    FillRecord(*worker.records[i],
               i < kPlaylistCached ? worker.texts[i] : worker.fetched[i - kPlaylistCached],
               worker.scratch);
  }
  for (std::size_t i = 0; i < kPlaylistCached; ++i) {
    ok &= worker.tables.Read(query.cached[i], &worker.check) && worker.check == worker.texts[i];
  }
  std::vector<std::pair<std::string, std::string>> records;
  for (std::size_t i = 0; i < kPlaylistFetched; ++i) {
    // Rids and blocks are paired by position, so the reply must list its blocks in the order
    // asked. The blocks are moved out only after the records have been filled from them.
    records.emplace_back(query.fresh[i], std::move(worker.fetched[i]));
  }
  writer->Add(&records);
  for (std::size_t i = 0; i < kQueryRids; ++i) delete worker.records[i];
  return ok;
}

// The words must match those of WorkWord(), which the parent sends. For an unknown word the
// returned value means nothing and *known is false.
FloorWork ParseWork(const std::string& word, bool* known) {
  *known = true;
  if (word == "distinct") return FloorWork::kDistinct;
  if (word == "same") return FloorWork::kSameTen;
  if (word == "playlist") return FloorWork::kPlaylist;
  *known = false;
  return FloorWork::kDistinct;
}

const char* WorkWord(FloorWork work) {
  switch (work) {
    case FloorWork::kDistinct:
      return "distinct";
    case FloorWork::kSameTen:
      return "same";
    case FloorWork::kPlaylist:
      return "playlist";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

}  // namespace

// The order of the setup matters: library settings, then the table, then the pools, whose warm-up
// reads the table, then the writer. Returns 1 if the setup fails or any run failed, else 0 once
// standard input ends.
int RunFloorProcess(const std::string& directory, const std::string& searchUrl) {
  // Before SQLite is first used: no global mutex around every allocation.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return 1;
  // Called before any thread is started, as libcurl's global setup is not thread-safe everywhere.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // The first records of the benchmark's generated catalog, under their
  // rids; the rids after them are the ones a playlist open fetches.
  songcache::GeneratorOptions options;
  options.count = kEntries;
  std::ostringstream text;
  songcache::WriteGeneratedCatalog(text, options);
  const songcache::Catalog catalog = songcache::Catalog::Parse(text.str(), "generated catalog");
  const std::string path = directory + "/floor.sqlite";
  std::vector<std::string> keys;
  double valueBytes = 0;
  {
    // One transaction for all the records rather than a commit each; the block closes this
    // connection before the workers open theirs.
    CacheTables tables(path, kSongCacheNameSpace);
    bool ok = tables.ok() && tables.Exec("BEGIN");
    const long long now = NowMs();
    for (const songcache::CatalogRecord& record : catalog.records()) {
      ok &= tables.Add(record.rid, record.block, now);
      valueBytes += static_cast<double>(record.block.size());
      keys.push_back(record.rid);
    }
    ok &= tables.Exec("COMMIT");
    if (!ok) return 1;
  }
  const int entries = static_cast<int>(keys.size());
  if (entries < kEntries) return 1;
  const RidQuery sameTen(keys.begin(), keys.begin() + kQueryRids);
  // Counts on from the last stored rid: if options.first were 1, i = 4 would give MUSIC_5005.
  auto freshRid = [&](std::size_t i) {
    return "MUSIC_" + std::to_string(options.first + kEntries + static_cast<std::int64_t>(i));
  };

  std::map<int, std::unique_ptr<WorkerPool<Worker>>> pools;
  std::atomic<bool> ok{true};
  for (int size : FloorPoolSizes()) {
    // The lambda holds references to path, searchUrl, sameTen and keys; these are declared before
    // the pools and so outlive them.
    pools[size] = std::make_unique<WorkerPool<Worker>>(size, [&] {
      auto worker = std::make_unique<Worker>(path, searchUrl);
      ReadQuery(*worker, sameTen);  // a warm connection and statements
      worker->Fetch({keys[0]});     // and a connection to the server
      return worker;
    });
  }
  Writer writer(path);
  CacheTables admin(path, kSongCacheNameSpace);
  if (!writer.ok() || !admin.ok()) return 1;
  // A fixed seed, so the random numbers are the same at every start.
  std::mt19937 random(7);
  std::cout << "ready " << entries << ' ' << valueBytes / entries;
  for (const auto& pool : pools) std::cout << ' ' << pool.first;
  // endl also flushes; the parent is blocked reading this line.
  std::cout << std::endl;

  // "run WORK QUERIES WORKERS RUNS" -> "ok US..." (one time per run) or "error".
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream request(line);
    std::string verb, workWord;
    int queries = 0, workers = 0, runs = 0;
    request >> verb >> workWord >> queries >> workers >> runs;
    bool known = false;
    const FloorWork work = ParseWork(workWord, &known);
    auto pool = pools.find(workers);
    // A missing or malformed number leaves the stream failed, which !request catches. workers must
    // be exactly one of the announced pool sizes.
    if (verb != "run" || !known || !request || pool == pools.end() || queries <= 0 || runs <= 0) {
      std::cout << "error" << std::endl;
      continue;
    }
    bool runOk = true;
    // Written before the outcome is known; a failure shows as a trailing " miss" instead.
    std::cout << "ok";
    for (int run = 0; run < runs; ++run) {
      // The queries' rids, made before the clock starts.
      std::vector<RidQuery> reads;
      std::vector<PlaylistQuery> playlist;
      if (work == FloorWork::kDistinct) {
        reads = DistinctQueries(keys, queries, kQueryRids, &random);
      } else if (work == FloorWork::kSameTen) {
        reads.assign(static_cast<std::size_t>(queries), sameTen);
      } else {
        const std::vector<RidQuery> cached = DistinctQueries(keys, queries, kPlaylistCached, &random);
        for (int i = 0; i < queries; ++i) {
          PlaylistQuery query;
          query.cached = cached[static_cast<std::size_t>(i)];
          for (std::size_t j = 0; j < kPlaylistFetched; ++j) {
            // Query i takes the numbers 3i to 3i + 2, query 4 thus 12, 13 and 14, so no two
            // queries of a run add the same rid.
            query.fresh.push_back(freshRid(static_cast<std::size_t>(i) * kPlaylistFetched + j));
          }
          playlist.push_back(std::move(query));
        }
      }
      // Taken before any query starts, as the writer's total goes on from run to run: at 2000 with
      // 50 queries, the wait below is for 2150.
      const long long committed = writer.committed();
      const auto start = std::chrono::steady_clock::now();
      if (work == FloorWork::kPlaylist) {
        pool->second->Run(queries, [&](Worker& worker, int i) {
          if (!PlaylistQueryRun(worker, playlist[static_cast<std::size_t>(i)], &writer)) {
            // Workers on several threads may get here at once, hence the atomic.
            ok.store(false);
          }
        });
        runOk &= writer.WaitCommitted(committed + static_cast<long long>(queries) * kPlaylistFetched);
      } else {
        pool->second->Run(queries, [&](Worker& worker, int i) {
          if (!ReadQuery(worker, reads[static_cast<std::size_t>(i)])) ok.store(false);
        });
      }
      std::cout << ' '
                << std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                             start)
                       .count();
      if (work == FloorWork::kPlaylist) {
        // Untimed: the new records removed again, the log checkpointed.
        const std::string remove =
            "DELETE FROM entries WHERE id > " + std::to_string(entries);
        runOk &= admin.Exec(remove.c_str());
        // PASSIVE copies what it can from the log without waiting for readers or writers.
        admin.Exec("PRAGMA wal_checkpoint(PASSIVE)");
      }
    }
    if (!runOk) ok.store(false);
    // ok is never set back to true, so after one failure every later answer ends in " miss" as
    // well.
    std::cout << (ok ? "" : " miss") << std::endl;
  }
  return ok ? 0 : 1;
}

// The requests are closed first: the child's getline then fails and it leaves its loop, which
// waitpid waits for. The members are reset, so a second call, such as the destructor's, does
// nothing.
void FloorProcess::Stop() {
  if (requests_ != nullptr) std::fclose(requests_);  // the floor process ends at end of input
  if (answers_ != nullptr) std::fclose(answers_);
  requests_ = answers_ = nullptr;
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool FloorProcess::Start(const std::string& program, const std::string& directory,
                         const std::string& searchUrl) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child held the write end of its
  // own input, it would never see the end of that input.
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 do not carry close-on-exec, so descriptors 0 and 1 stay open in
  // the new program.
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  // argv needs writable char pointers, hence the local copies; they have to live until posix_spawn
  // returns.
  std::string flag = kFloorProcessFlag;
  std::string dir = directory;
  std::string url = searchUrl;
  std::string name = program;
  char* argv[] = {name.data(), flag.data(), dir.data(), url.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; with fromChild[1] still open here, reading the answers
  // would not end when the child dies.
  close(toChild[0]);
  close(fromChild[1]);
  if (spawned != 0) {
    // pid_ is unspecified after a failed spawn; -1 keeps Stop() from waiting for it.
    pid_ = -1;
    close(toChild[1]);
    close(fromChild[0]);
    return false;
  }
  // From here the streams own the descriptors, and Stop() closes them. A false return below leaves
  // streams and child to Stop().
  requests_ = fdopen(toChild[1], "w");
  answers_ = fdopen(fromChild[0], "r");
  if (requests_ == nullptr || answers_ == nullptr) return false;

  char buffer[256];
  // Blocks until the child has finished its whole setup, or returns null if it exits first.
  if (std::fgets(buffer, sizeof buffer, answers_) == nullptr) return false;
  std::istringstream ready(buffer);
  std::string word;
  ready >> word >> entries_ >> valueBytes_;
  // Whatever follows the two figures is pool sizes: "ready 5000 812.5 1 4" gives entries_ 5000,
  // valueBytes_ 812.5 and pools_ {1, 4}.
  for (int size = 0; ready >> size;) pools_.push_back(size);
  return word == "ready" && entries_ > 0 && !pools_.empty();
}

bool FloorProcess::Run(FloorWork work, int queries, int workers, int runs,
                       std::vector<double>* us) {
  if (requests_ == nullptr || answers_ == nullptr) return false;
  std::fprintf(requests_, "run %s %d %d %d\n", WorkWord(work), queries, workers, runs);
  // A stream on a pipe is fully buffered; without the flush the request would stay here and both
  // sides would wait.
  std::fflush(requests_);
  std::string line;
  char buffer[4096];
  // An answer longer than the buffer arrives in pieces, joined until the newline. If the child
  // ends, the loop stops with what came so far.
  while (std::fgets(buffer, sizeof buffer, answers_) != nullptr) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') break;
  }
  std::istringstream answer(line);
  std::string word;
  answer >> word;
  if (word != "ok") return false;
  int read = 0;
  // Appends to *us without clearing it, and times read before a failure is noticed stay in it.
  // read is tested first, so nothing past the expected count is consumed.
  for (double time = 0; read < runs && answer >> time; ++read) us->push_back(time);
  std::string rest;
  // Reading a number up to the end of the line sets eofbit; cleared, the stream can be asked for
  // one more word. With runs = 2, "ok 812.5 790.1 miss" leaves "miss" in rest, and the result is
  // false.
  answer.clear();
  answer >> rest;
  return read == runs && rest.empty();
}

}  // namespace bench
