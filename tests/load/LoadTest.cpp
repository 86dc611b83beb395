// Load: many concurrent ASYN_QuerySong calls of ten rids each through the
// real host services (SQLite file cache, libcurl HTTP manager, message
// manager, threads, logger) and the local search server (`songcache serve`,
// a child process, with a generated catalog), half of the rids stored in
// the file cache beforehand.
//
// Every request must end with exactly one message carrying its own cookie
// and the catalog's records of its rids, cache hits first and then the
// server's, each part in request order; the server is never asked for a
// stored rid; the library logs its two request lines per query and no
// failure. Peak memory (VmHWM) and the peak thread count (/proc/self/status,
// sampled) are printed and bounded. Leaks are checked by LeakSanitizer in the
// AddressSanitizer build and by valgrind in scripts/load-test.sh.
//
// Size and bounds from the environment:
//   ZQ_LOAD_QUERIES    queries (default 100; scripts/load-test.sh runs 1000)
//   ZQ_LOAD_CALLERS    host threads that issue them at once (default 8)
//   ZQ_LOAD_WAIT_S     how long to wait for all messages (default 120)
//   ZQ_LOAD_MAX_RSS_MB bound of VmHWM (default 2048)
//   ZQ_LOAD_SEED       seed of the rid choice (default 1)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CacheSongInfo.h"
#include "Catalog.h"
#include "ChildProcess.h"
#include "CompletionCollector.h"
#include "Host.h"
#include "SearchServer.h"
#include "IFileCache.h"
#include "IMessageManager.h"
#include "ScratchDirectory.h"
#include "SongCache.h"
#include "ZqLog.h"
#include "ZqThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using reliability::ChildProcess;

constexpr int kRidsPerQuery = 10;
// Distinct rids in all: below the entry limit that the library sets for its
// namespace (5000), so that nothing stored beforehand is evicted.
constexpr int kMaxCatalog = 4000;

long long EnvInt(const char* name, long long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoll(value) : fallback;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A field of /proc/self/status in kB (or the thread count), -1 if absent.
long long StatusField(const std::string& status, const char* field) {
  const std::string key = std::string("\n") + field + ":";
  const std::size_t at = ("\n" + status).find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + key.size() - 1);
}

std::string ProcStatus() { return ReadWholeFile("/proc/self/status"); }

// What a record holds, as one comparable text.
std::string Fingerprint(const ICacheSongInfo& record) {
  std::string text = record.GetRid() + "|" + record.GetTag() + "|" + record.GetMvProvider() + "|" +
                     record.GetUploadUser() + "|" + record.GetUploadTime();
  for (auto it = record.GetFormatBegin(); it != record.GetFormatEnd(); ++it) {
    text += "|" + std::to_string(it->format) + ":" + it->rid + ":" + std::to_string(it->sign.s1) +
            ":" + std::to_string(it->sign.s2) + ":" + std::to_string(it->size) + ":" +
            std::to_string(it->bt);
  }
  return text;
}

// The same from a generated catalog record's lines, which hold every key
// once, the MUSICRID line first, a tag "wma:X;mv:N" or a plain word, and
// format descriptors S1:a|S2:b|SIZE:c|BT:d.
std::string ExpectedFingerprint(const std::vector<std::string>& lines) {
  static const char* const kFormatKeys[] = {"WMA96", "WMA128", "WMAH",  "MP3128",  "MP3192",
                                            "MP3H",  "AAC48",  "AL",    "OMV",     "MV500",
                                            "MV700", "MVH",    "EXMV500", "EXMV700", "EXMVH"};
  std::map<std::string, std::string> values;
  std::string formats;
  std::string rid;
  for (const std::string& line : lines) {
    const std::size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "MUSICRID") rid = value;
    values[key] = value;
    for (int code = 0; code < 15; ++code) {
      if (key != kFormatKeys[code]) continue;
      unsigned long long s1 = 0, s2 = 0, size = 0;
      int bt = 0;
      std::sscanf(value.c_str(), "S1:%llu|S2:%llu|SIZE:%llu|BT:%d", &s1, &s2, &size, &bt);
      formats += "|" + std::to_string(code + 1) + ":" + rid + ":" + std::to_string(s1) + ":" +
                 std::to_string(s2) + ":" + std::to_string(size) + ":" + std::to_string(bt);
    }
  }
  std::string tag = values["TAG"];
  if (tag.compare(0, 4, "wma:") == 0) tag = tag.substr(4, tag.find(";mv:") - 4);
  return values["MUSICRID"] + "|" + tag + "|" + values["MVPROVIDER"] + "|" + values["UPLOAD_USER"] +
         "|" + values["UPLOAD_TIME"] + formats;
}

// Samples the thread count of this process until stopped.
class ThreadSampler {
 public:
  ThreadSampler() : thread_([this] { Loop(); }) {}
  ~ThreadSampler() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  long long peak() const { return peak_; }
  int samples() const { return samples_; }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      const long long threads = StatusField(ProcStatus(), "Threads");
      lock.lock();
      peak_ = std::max(peak_, threads);
      ++samples_;
      wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  long long peak_ = 0;
  int samples_ = 0;
  std::thread thread_;
};

// The directory of this test process (tests/support): the file cache and
// the logs live there for every test of the process (a process sets its
// cache directory once). Kept when a test failed.
const std::string& ProcessDirectory() { return testsupport::ScratchDirectory("zqload"); }

// Keeps the scratch files when the test that holds it has failed.
struct KeepFilesOnFailure {
  ~KeepFilesOnFailure() {
    if (::testing::Test::HasFailure()) testsupport::KeepScratchFiles();
  }
};

std::string CacheDirectory() { return ProcessDirectory() + "/cache"; }
std::string LogDirectory() { return ProcessDirectory() + "/log"; }

TEST(LoadTest, ConcurrentQueriesEachGetOneMessageWithTheirRecords) {
  const int queries = static_cast<int>(EnvInt("ZQ_LOAD_QUERIES", 100));
  const int callers = static_cast<int>(std::max(1LL, EnvInt("ZQ_LOAD_CALLERS", 8)));
  const long long waitSeconds = EnvInt("ZQ_LOAD_WAIT_S", 120);
  const long long maxRssMb = EnvInt("ZQ_LOAD_MAX_RSS_MB", 2048);
  ASSERT_GT(queries, 0);
  KeepFilesOnFailure keep;
  const std::string dir = ProcessDirectory() + "/concurrent";
  std::filesystem::create_directories(dir);
  const std::string cacheDir = CacheDirectory();
  const std::string logDir = LogDirectory();

  // The catalog: the rids are MUSIC_100001 on; the odd ones are stored in
  // the file cache beforehand.
  songcache::GeneratorOptions generator;
  generator.count = std::min<long long>(kMaxCatalog, static_cast<long long>(queries) * kRidsPerQuery);
  generator.seed = 7;
  const std::string catalogPath = dir + "/catalog.txt";
  {
    std::ofstream out(catalogPath, std::ios::binary);
    songcache::WriteGeneratedCatalog(out, generator);
  }
  std::vector<std::vector<std::string>> lines;
  std::map<std::string, std::size_t> indexOf;
  for (std::int64_t i = 0; i < generator.count; ++i) {
    lines.push_back(songcache::GeneratedRecordLines(i, generator));
    indexOf["MUSIC_" + std::to_string(generator.first + i)] = static_cast<std::size_t>(i);
  }
  auto stored = [](std::size_t index) { return index % 2 == 1; };

  // The search server.
  const std::string serverLog = dir + "/server.log";
  ChildProcess server({SONGCACHE_PROGRAM, "serve", "--catalog", catalogPath, "--port", "0"},
                      serverLog);
  std::string listening;
  ASSERT_TRUE(server.ReadLine(&listening, 30000)) << ReadWholeFile(serverLog);
  const std::string prefix = "listening on ";
  ASSERT_EQ(0u, listening.find(prefix)) << listening;
  const std::string serverUrl = "http://" + listening.substr(prefix.size());

  // The host, as a player sets it up; then the stored half.
  songcache::GlobalOptions host;
  host.server = serverUrl;
  host.cacheDir = cacheDir;
  host.logDir = logDir;
  songcache::PrepareHost(host);
  ISongCacheInterface* service = AfxGetSongCache();  // prepares the namespace
  std::size_t storedCount = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!stored(i)) continue;
    const std::string text = songcache::JoinLines(lines[i], "\r\n");
    ASSERT_EQ(1, AfxGetFileCache()->WriteData(songcache::kNameSpace, lines[i][0].substr(9), text.data(),
                                             static_cast<int>(text.size()), 1));
    ++storedCount;
  }

  // Each query: ten different rids, five stored and five not (as far as
  // the catalog has them), in a random order.
  std::mt19937 random(static_cast<unsigned>(EnvInt("ZQ_LOAD_SEED", 1)));
  std::vector<std::vector<std::string>> rids(static_cast<std::size_t>(queries));
  const std::size_t half = lines.size() / 2;
  for (auto& query : rids) {
    std::set<std::size_t> chosen;
    while (chosen.size() < static_cast<std::size_t>(kRidsPerQuery)) {
      const std::size_t pick = 2 * (random() % half) + (chosen.size() % 2);
      chosen.insert(pick);
    }
    std::vector<std::size_t> order(chosen.begin(), chosen.end());
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t index : order) query.push_back(lines[index][0].substr(9));
  }

  testsupport::CompletionCollector collector(Fingerprint);
  std::unique_ptr<testsupport::TopicAttachment> attachment(
      new testsupport::TopicAttachment(&collector));
  ASSERT_TRUE(attachment->attached());
  const long long rssBefore = StatusField(ProcStatus(), "VmRSS");
  const long long threadsBefore = StatusField(ProcStatus(), "Threads");
  ThreadSampler sampler;

  // The callers start together and issue their share of the queries as
  // fast as they can.
  std::vector<long> cookies(static_cast<std::size_t>(queries), 0);
  std::mutex startMutex;
  std::condition_variable startSignal;
  bool go = false;
  std::vector<std::thread> callerThreads;
  for (int c = 0; c < callers; ++c) {
    callerThreads.emplace_back([&, c] {
      {
        std::unique_lock<std::mutex> lock(startMutex);
        startSignal.wait(lock, [&] { return go; });
      }
      for (int q = c; q < queries; q += callers) {
        cookies[static_cast<std::size_t>(q)] = service->ASYN_QuerySong(rids[static_cast<std::size_t>(q)], false);
      }
    });
  }
  const Clock::time_point start = Clock::now();
  {
    std::lock_guard<std::mutex> lock(startMutex);
    go = true;
  }
  startSignal.notify_all();
  for (std::thread& t : callerThreads) t.join();
  const double issueMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  const bool allArrived = collector.WaitForTotal(queries, start + std::chrono::seconds(waitSeconds));
  const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const bool idle = ZqThread::WaitForIdle(30000);
  sampler.Stop();
  attachment.reset();
  const std::string status = ProcStatus();
  const long long hwm = StatusField(status, "VmHWM");
  const long long rssAfter = StatusField(status, "VmRSS");
  ASSERT_TRUE(allArrived) << collector.Total() << " of " << queries << " messages within "
                          << waitSeconds << " s";
  ASSERT_TRUE(idle) << ZqThread::ActiveCount() << " job threads still run";

  // One message per request, with its own cookie.
  EXPECT_EQ(0, collector.Malformed());
  EXPECT_EQ(queries, collector.Total());
  std::set<long> distinct(cookies.begin(), cookies.end());
  EXPECT_EQ(static_cast<std::size_t>(queries), distinct.size()) << "cookies repeat";
  for (const auto& entry : collector.Counts()) {
    EXPECT_TRUE(distinct.count(entry.first)) << "a message for cookie " << entry.first << ", never returned";
    EXPECT_EQ(1, entry.second) << "cookie " << entry.first;
  }

  // The right records, cache hits first (the stored rids among them), then
  // the server's, each part in request order.
  int wrong = 0;
  for (int q = 0; q < queries && wrong < 5; ++q) {
    SCOPED_TRACE("query " + std::to_string(q) + ", cookie " + std::to_string(cookies[static_cast<std::size_t>(q)]));
    const std::vector<std::vector<std::string>> messages =
        collector.MessagesOf(cookies[static_cast<std::size_t>(q)]);
    if (messages.empty()) {
      ADD_FAILURE() << "no message";
      ++wrong;
      continue;
    }
    const std::vector<std::string>& got = messages.front();
    const std::vector<std::string>& asked = rids[static_cast<std::size_t>(q)];
    std::vector<int> positions;
    for (const std::string& fingerprint : got) {
      const std::string rid = fingerprint.substr(0, fingerprint.find('|'));
      const auto position = std::find(asked.begin(), asked.end(), rid);
      const auto index = indexOf.find(rid);
      if (position == asked.end() || index == indexOf.end()) {
        ADD_FAILURE() << "a record for " << rid << ", which was not asked";
        ++wrong;
        break;
      }
      positions.push_back(static_cast<int>(position - asked.begin()));
      if (fingerprint != ExpectedFingerprint(lines[index->second])) {
        ADD_FAILURE() << "record " << fingerprint << "\nexpected " << ExpectedFingerprint(lines[index->second]);
        ++wrong;
      }
    }
    if (static_cast<int>(positions.size()) != kRidsPerQuery) {
      ADD_FAILURE() << got.size() << " records";
      ++wrong;
      continue;
    }
    std::vector<int> sorted = positions;
    std::sort(sorted.begin(), sorted.end());
    bool permutation = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    std::size_t split = 1;
    while (split < positions.size() && positions[split] > positions[split - 1]) ++split;
    bool ordered = std::is_sorted(positions.begin() + static_cast<long>(split), positions.end());
    for (std::size_t i = split; i < positions.size(); ++i) {
      if (stored(indexOf[asked[static_cast<std::size_t>(positions[i])]])) ordered = false;
    }
    if (!permutation || !ordered) {
      std::string order;
      for (int p : positions) order += " " + std::to_string(p);
      ADD_FAILURE() << "records in the order of request positions" << order;
      ++wrong;
    }
  }
  EXPECT_EQ(0, wrong);

  // The server: asked only for rids that were not stored, each of those at
  // least once, at most ten rids a request.
  // (Killed: a clean stop waits for the idle keep-alive connections of the
  // HTTP manager's pool to time out. Each log line is written before its
  // response goes out.)
  server.Kill();
  server.Wait();
  std::set<std::string> askedOfServer;
  int searchRequests = 0;
  for (const std::string& line : Lines(ReadWholeFile(serverLog))) {
    const std::size_t ids = line.find(" ids=");
    if (line.compare(0, 13, "request GET /") != 0 || ids == std::string::npos) continue;
    ++searchRequests;
    const std::string list = line.substr(ids + 5, line.find(' ', ids + 5) - ids - 5);
    const std::vector<std::string> requestRids = songcache::SplitIds(list);
    EXPECT_LE(requestRids.size(), static_cast<std::size_t>(kRidsPerQuery)) << line;
    for (const std::string& rid : requestRids) {
      EXPECT_FALSE(stored(indexOf.at(rid))) << rid << " was stored, yet asked of the server";
      askedOfServer.insert(rid);
    }
  }
  std::set<std::string> unstoredAsked;
  for (const auto& query : rids) {
    for (const std::string& rid : query) {
      if (!stored(indexOf[rid])) unstoredAsked.insert(rid);
    }
  }
  EXPECT_EQ(unstoredAsked, askedOfServer);
  EXPECT_LE(searchRequests, queries);

  // The library's log: two request lines per query, no failure.
  const std::vector<std::string> logLines = Lines(ReadWholeFile(logDir + "/SongCacheLog.txt"));
  int requestLines = 0;
  for (const std::string& line : logLines) {
    if (line.find("CSongCacheImpl::") != std::string::npos) {
      ++requestLines;
    } else {
      ADD_FAILURE() << "log: " << line;
    }
  }
  EXPECT_EQ(2 * queries, requestLines);
  const std::string hostLog = ReadWholeFile(logDir + "/" ZQ_HOST_LOG_FILE);
  EXPECT_EQ("", hostLog);

  // Everything is in the file cache now.
  FileCacheStats stats{};
  ASSERT_EQ(1, AfxGetFileCache()->GetStats(songcache::kNameSpace, &stats));
  EXPECT_EQ(static_cast<long long>(storedCount + unstoredAsked.size()), stats.entries);

  // Bounds: one thread per running job at most, on top of the host's own.
  EXPECT_LE(sampler.peak(), threadsBefore + queries + 16);
  EXPECT_LE(hwm, maxRssMb * 1024);
  std::printf(
      "load test: %d queries x %d rids (%zu stored beforehand of %lld in the catalog), %d callers; "
      "issued in %.1f ms, all %d messages in %.1f ms; %d search requests for %zu rids; "
      "peak threads %lld (before %lld, %d samples); VmHWM %lld kB, VmRSS before %lld kB, after %lld kB\n",
      queries, kRidsPerQuery, storedCount, static_cast<long long>(generator.count), callers, issueMs,
      collector.Total(), elapsedMs, searchRequests, askedOfServer.size(), sampler.peak(),
      threadsBefore, sampler.samples(), hwm, rssBefore, rssAfter);
  RecordProperty("queries", queries);
  RecordProperty("elapsed_ms", static_cast<int>(elapsedMs));
  RecordProperty("peak_threads", static_cast<int>(sampler.peak()));
  RecordProperty("vmhwm_kb", static_cast<int>(hwm));
}

// The search server takes a burst of connections at once, before it
// accepts any: its listen queue holds them all. (With httplib's own backlog
// of 5 the kernel dropped the others' connection attempts, and a thousand
// query jobs stalled for seconds while it retried.)
TEST(LoadTest, SearchServerQueuesABurstOfConnections) {
  const songcache::Catalog catalog = songcache::Catalog::Parse("MUSICRID=MUSIC_1\n", "catalog");
  std::ostringstream log;
  songcache::SearchServer server(catalog, 4, log);
  const int port = server.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);

  constexpr int kConnections = 64;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> pending;
  std::vector<int> sockets;
  int connected = 0;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      ++connected;
    } else if (errno == EINPROGRESS) {
      pending.push_back(pollfd{fd, POLLOUT, 0});
    }
  }
  // Each connection attempt that the queue holds completes at once; one
  // that it dropped stays pending however long it is given.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!pending.empty()) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(pending.data(), pending.size(), static_cast<int>(left)) <= 0) break;
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (pending[i].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) ++connected;
      pending.erase(pending.begin() + static_cast<long>(i));
    }
  }
  for (int fd : sockets) close(fd);
  EXPECT_EQ(kConnections, connected);
}

// A connection to 127.0.0.1:port, blocking; -1 on failure.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a keep-alive search request on fd and reads its whole response
// (headers and Content-Length bytes), waiting at most timeoutMs. True when
// a 200 response came whole.
bool SearchOnce(int fd, int timeoutMs) {
  const std::string request =
      "GET /r.s?stype=musicinfo&itemset=music_2014&ids=MUSIC_1 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string response;
  for (;;) {
    const std::size_t headerEnd = response.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      const std::size_t length = response.find("Content-Length: ");
      if (length == std::string::npos || length > headerEnd) return false;
      const std::size_t body = std::strtoul(response.c_str() + length + 16, nullptr, 10);
      if (response.size() >= headerEnd + 4 + body) return response.compare(0, 12, "HTTP/1.1 200") == 0;
    }
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    response.append(chunk, static_cast<std::size_t>(n));
  }
}

// Each new client is served while the connections of the earlier ones
// stay open and idle on the server: idle connections do not hold every
// worker. (With httplib's own number of workers, fewer than the sixteen
// idle connections that one HTTP manager keeps, a new request waited until
// the client's low-speed time-out gave it up.) Each request is given less
// than the server's keep-alive time-out of 5 s, after which idle
// connections would free their workers anyway.
TEST(LoadTest, SearchServerServesNewClientsWhileIdleConnectionsWait) {
  const songcache::Catalog catalog = songcache::Catalog::Parse("MUSICRID=MUSIC_1\n", "catalog");
  std::ostringstream log;
  songcache::SearchServer server(catalog, 4, log);
  const int port = server.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread running([&server] { server.Run(); });

  constexpr int kClients = 33;
  std::vector<int> open;
  int served = 0;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) break;
    open.push_back(fd);
    if (!SearchOnce(fd, 4000)) break;
    ++served;
  }
  EXPECT_EQ(kClients, served) << "no answer while " << served << " connections idle";
  for (int fd : open) close(fd);
  server.Stop();
  running.join();
}

}  // namespace
