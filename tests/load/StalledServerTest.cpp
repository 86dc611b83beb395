// Queries answered from the file cache while hundreds of others wait on a
// search server that accepts connections and never answers, through the
// shipped library and the real host libraries.
//
// The cache hits must not wait for the stalled queries: every one of their
// messages comes before the first message of a stalled query, which can
// come only when that query's transfer time-out has run out. And every
// stalled query still ends, with one message and no records, within its
// own time-out (and a margin), not after the time-outs of the others.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CacheSongInfo.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "IMessageManager.h"
#include "SongCache.h"
#include "ZqLog.h"
#include "ZqThread.h"
#include "../support/SilentServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStalledQueries = 300;
constexpr int kCachedQueries = 40;
constexpr int kRidsPerQuery = 10;
// The HTTP manager's time-out for a whole transfer: the stalled queries end
// after it. Long beside what the cache hits need, short for a test.
constexpr int kTransferTimeoutMs = 6000;
constexpr int kWaitMs = 120000;

// The completion messages: for each cookie, when it came and how many
// records it carried.
class Arrivals : public IMessageObserver {
 public:
  void OnMessage(const std::string&, int, const std::vector<ZqLib::Variant>& params) override {
    const Clock::time_point now = Clock::now();
    long cookie = -1;
    std::size_t records = 0;
    if (params.size() == 2) {
      if (const long* c = params[0].get<long>()) cookie = *c;
      if (const auto* list = params[1].get<std::vector<CCacheSongInfo*>>()) records = list->size();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Arrival& arrival = arrivals_[cookie];
    ++arrival.messages;
    arrival.at = now;
    arrival.records = records;
    changed_.notify_all();
  }

  struct Arrival {
    int messages = 0;
    Clock::time_point at;
    std::size_t records = 0;
  };

  bool WaitFor(const std::vector<long>& cookies) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (long cookie : cookies) {
        if (arrivals_.count(cookie) == 0) return false;
      }
      return true;
    });
  }
  Arrival Get(long cookie) {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_[cookie];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long, Arrival> arrivals_;
};

std::string Rid(int query, int i) {
  return "MUSIC_" + std::to_string(100000 + query * kRidsPerQuery + i);
}

TEST(StalledServerTest, CacheHitsAreAnsweredWhileQueriesWaitOnASilentServer) {
  testsupport::SilentServer server;
  ASSERT_NE(0, server.port());
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zqstalled-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  ASSERT_NE(nullptr, mkdtemp(buffer.data()));
  const std::string root = buffer.data();

  YL_SetLogDirectory((root + "/log").c_str());
  IConfigManager* config = AfxGetConfigManager();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) +
                           "/r.s?stype=musicinfo&itemset=music_2014&ids=";
  ASSERT_EQ(1, config->SetConfigString("Netsong", "SecondSearch", base));
  ASSERT_EQ(1, config->SetConfigString("Http", "TransferTimeoutMs",
                                       std::to_string(kTransferTimeoutMs)));
  ASSERT_EQ(1, config->SetConfigString("Http", "MaxRetries", "0"));
  ASSERT_EQ(1, AfxGetFileCache()->SetCacheDirectory(root + "/cache"));
  Arrivals arrivals;
  ASSERT_EQ(1, AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, &arrivals));
  ISongCacheInterface* service = AfxGetSongCache();

  // The cached queries' records, stored as the library stores them.
  for (int q = 0; q < kCachedQueries; ++q) {
    for (int i = 0; i < kRidsPerQuery; ++i) {
      const std::string text = "MUSICRID=" + Rid(q, i) + "\r\nTAG=stored\r\n";
      ASSERT_EQ(1, AfxGetFileCache()->WriteData("Zq_Song_Cache", Rid(q, i), text.data(),
                                               static_cast<int>(text.size()), 1));
    }
  }

  std::vector<long> stalled;
  const Clock::time_point stalledStart = Clock::now();
  for (int q = 0; q < kStalledQueries; ++q) {
    std::vector<std::string> rids;
    for (int i = 0; i < kRidsPerQuery; ++i) rids.push_back(Rid(kCachedQueries + q, i));
    stalled.push_back(service->ASYN_QuerySong(rids, false));
  }
  std::vector<long> cached;
  for (int q = 0; q < kCachedQueries; ++q) {
    std::vector<std::string> rids;
    for (int i = 0; i < kRidsPerQuery; ++i) rids.push_back(Rid(q, i));
    cached.push_back(service->ASYN_QuerySong(rids, false));
  }

  ASSERT_TRUE(arrivals.WaitFor(cached)) << "a cache hit got no message";
  ASSERT_TRUE(arrivals.WaitFor(stalled)) << "a stalled query got no message";
  Clock::time_point firstStalled = Clock::time_point::max();
  Clock::time_point lastStalled = Clock::time_point::min();
  for (long cookie : stalled) {
    const Arrivals::Arrival arrival = arrivals.Get(cookie);
    EXPECT_EQ(1, arrival.messages) << "cookie " << cookie;
    EXPECT_EQ(0u, arrival.records) << "cookie " << cookie;
    firstStalled = std::min(firstStalled, arrival.at);
    lastStalled = std::max(lastStalled, arrival.at);
  }
  for (long cookie : cached) {
    const Arrivals::Arrival arrival = arrivals.Get(cookie);
    EXPECT_EQ(1, arrival.messages) << "cookie " << cookie;
    EXPECT_EQ(static_cast<std::size_t>(kRidsPerQuery), arrival.records) << "cookie " << cookie;
    EXPECT_LT(arrival.at, firstStalled)
        << "cookie " << cookie << ": a cache hit waited for a stalled query";
  }
  // Each stalled query's time-out ran from its own start: the last ended
  // well before two time-outs, which it would not if they ran in turns.
  EXPECT_LT(lastStalled - stalledStart, std::chrono::milliseconds(2 * kTransferTimeoutMs))
      << "the stalled queries waited for one another";

  ASSERT_TRUE(ZqThread::WaitForIdle(kWaitMs));
  AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, &arrivals);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
