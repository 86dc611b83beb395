// The real file cache under a burst of threads, far more than the
// connections it keeps, as a thousand query jobs make it: every read and
// write is served, within a few file descriptors, and no writer of the
// process fails for a lock held by another writer of the same process,
// even with a busy time-out of 20 ms.
//
// Its own program: the busy time-out is read when the database opens,
// which happens once per process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IConfigManager.h"
#include "IFileCache.h"
#include "ScratchDirectory.h"
#include "ZqLog.h"

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CacheBurstTest, EveryCallOfABurstOfThreadsIsServedWithFewDescriptors) {
  const std::string& dir = testsupport::ScratchDirectory("zqburst");
  const std::string logDir = dir + "/log";
  YL_SetLogDirectory(logDir.c_str());
  ASSERT_EQ(1, AfxGetConfigManager()->SetConfigString("FileCache", "BusyTimeoutMs", "20"));
  IFileCache* cache = AfxGetFileCache();
  ASSERT_EQ(1, cache->SetCacheDirectory(dir + "/cache"));
  const std::string nameSpace = "Zq_Song_Cache";
  ASSERT_EQ(1, cache->InitNameSpace(nameSpace, 6, 10, 5000, 209715200, 0));

  // Room for 64 more descriptors than are open now, the most that the
  // cache's connections take, and 8 for the process itself (the checks of
  // UndefinedBehaviorSanitizer open a pipe). (Once each concurrent call
  // opened a database connection of its own, two descriptors apiece, and a
  // thousand query jobs ran out of a desktop's 1024.)
  long long open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open;
  }
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(open + 64 + 8);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));

  constexpr int kThreads = 300;
  constexpr int kRounds = 3;
  std::mutex mutex;
  std::condition_variable signal;
  bool go = false;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        signal.wait(lock, [&] { return go; });
      }
      const std::string key = "MUSIC_" + std::to_string(500000 + t);
      for (int round = 0; round < kRounds; ++round) {
        // A new text each round, so that every write is a real one.
        const std::string text = "MUSICRID=" + key + "\r\nTAG=" + std::to_string(round) +
                                 std::string(static_cast<std::size_t>(t) * 7, 'x');
        if (cache->WriteData(nameSpace, key, text.data(), static_cast<int>(text.size()), 1) != 1) {
          ++failures;
        }
        const char* bytes = nullptr;
        const int length = cache->ReadData(nameSpace, key, &bytes);
        if (length <= 0 || bytes == nullptr ||
            std::string(bytes, static_cast<std::size_t>(length)) != text) {
          ++failures;
        }
      }
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  signal.notify_all();
  for (std::thread& t : threads) t.join();
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(0, failures.load()) << ReadWholeFile(logDir + "/" ZQ_HOST_LOG_FILE).substr(0, 2000);
  FileCacheStats stats{};
  ASSERT_EQ(1, cache->GetStats(nameSpace, &stats));
  EXPECT_EQ(kThreads, stats.entries);
  if (HasFailure()) testsupport::KeepScratchFiles();
}

}  // namespace
