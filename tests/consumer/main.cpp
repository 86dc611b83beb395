// A host of the installed package, built from the README's snippets by
// tests/consumer/run.sh: it prepares the bundled host services as a player
// does, asks the library for the rids on its command line and prints the
// records that the completion message brings.
//
//   consumer BASE_URL CACHE_DIR LOG_DIR RID...
//
// Exit status 0 when every rid got its record.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CacheSongInfo.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "IMessageManager.h"
#include "SongCache.h"
#include "Variant.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"
#include "ZqLogControl.h"
#include "ZqThread.h"

namespace {

// Takes the rids of the records of one cookie's message.
class Collector : public IMessageObserver {
 public:
  void OnMessage(const std::string& /*topic*/, int /*param*/,
                 const std::vector<ZqLib::Variant>& params) override {
    if (params.size() != 2) return;
    const long* cookie = params[0].get<long>();
    const auto* records = params[1].get<std::vector<CCacheSongInfo*>>();
    if (cookie == nullptr || records == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const CCacheSongInfo* record : *records) rids_[*cookie].insert(record->GetRid());
    done_.insert(*cookie);
    arrived_.notify_all();
  }

  bool Wait(long cookie, std::set<std::string>* rids) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return done_.count(cookie) != 0; })) {
      return false;
    }
    *rids = rids_[cookie];
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::set<long> done_;
  std::map<long, std::set<std::string>> rids_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: consumer BASE_URL CACHE_DIR LOG_DIR RID...\n");
    return 2;
  }
  YL_SetLogDirectory(argv[3]);
  if (zqlog::LogDirectory() != argv[3]) {
    std::fprintf(stderr, "consumer: the log directory is %s\n", zqlog::LogDirectory().c_str());
    return 1;
  }
  if (AfxGetConfigManager()->SetConfigString("Netsong", "SecondSearch", argv[1]) == 0 ||
      AfxGetFileCache()->SetCacheDirectory(argv[2]) == 0) {
    std::fprintf(stderr, "consumer: the host services refused the settings\n");
    return 1;
  }
  if (zqfilecache::DatabasePath() != zqfilecache::DatabasePathIn(argv[2])) {
    std::fprintf(stderr, "consumer: the cache database is %s\n", zqfilecache::DatabasePath().c_str());
    return 1;
  }
  const std::vector<std::string> rids(argv + 4, argv + argc);
  Collector collector;
  AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, &collector);
  const long cookie = AfxGetSongCache()->ASYN_QuerySong(rids, true);
  std::set<std::string> answered;
  const bool came = collector.Wait(cookie, &answered);
  AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, &collector);
  if (!came || !ZqThread::WaitForIdle(60000)) {
    std::fprintf(stderr, "consumer: no answer for cookie %ld\n", cookie);
    return 1;
  }
  int missing = 0;
  for (const std::string& rid : rids) {
    const bool found = answered.count(rid) != 0;
    std::printf("%s %s\n", rid.c_str(), found ? "found" : "missing");
    missing += found ? 0 : 1;
  }
  return missing == 0 ? 0 : 1;
}
