// The recency of cache hits, queued in memory and written in batches.
//
// A hit (or a write of the bytes already stored) changes only when the
// entry was last used, which orders eviction and nothing else. Writing it
// at once would make every read a write transaction; instead the newest
// stamp of each entry waits here until the queue is due (full, or its
// oldest stamp old enough) and the file cache's worker writes the whole
// batch in one transaction, or a write group takes it into its own.
//
// Safe for concurrent use. The queue is split into shards by key, each
// with a mutex of its own, so that threads reading different keys do not
// wait for one another. What cannot be queued (the queue is at its bound,
// for example while another process holds the write lock) is dropped.
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_RECENCYQUEUE_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_RECENCYQUEUE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ZqMutex.h"

namespace cachedb {

class RecencyQueue {
 public:
  // Queued entries at which the queue is due.
  static constexpr std::size_t kBatch = 256;
  // Entries queued at most; more are dropped.
  static constexpr std::size_t kMaxQueued = 16384;
  // Age of the oldest queued stamp at which the queue is due.
  static constexpr std::chrono::seconds kMaxDelay{2};

  struct Touch {
    std::string nameSpace;
    std::string key;
    long long stamp;
  };

  RecencyQueue() = default;
  RecencyQueue(const RecencyQueue&) = delete;
  RecencyQueue& operator=(const RecencyQueue&) = delete;

  // Queues the stamp of an entry (an entry queued already keeps the newer
  // stamp). Returns true when the queue is due to be written.
  bool Add(const std::string& nameSpace, const std::string& key, long long stamp);

  bool Empty() const { return queued_.load(std::memory_order_relaxed) == 0; }

  // Takes everything queued, each shard's entries in key order.
  std::vector<Touch> Take();

 private:
  static constexpr std::size_t kShards = 16;
  using Key = std::pair<std::string, std::string>;

  struct alignas(64) Shard {
    zq::Mutex mutex;
    std::map<Key, long long> stamps ZQ_GUARDED_BY(mutex);
  };

  static long long NowTicks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }

  Shard shards_[kShards];
  std::atomic<std::size_t> queued_{0};
  // When the queue last went from empty to not empty, in steady clock
  // ticks; 0 while empty.
  std::atomic<long long> since_{0};
};

}  // namespace cachedb

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_RECENCYQUEUE_H_
