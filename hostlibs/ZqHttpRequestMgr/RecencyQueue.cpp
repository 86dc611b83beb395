/*
 * Gathers last-use stamps in hashed shards until a caller takes them as one batch. Add() merges a
 * stamp under its shard's mutex and reports when the batch is due; Take() empties the shards one
 * by one, while other threads may go on adding.
 */
#include "RecencyQueue.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace cachedb {

bool RecencyQueue::Add(const std::string& nameSpace, const std::string& key, long long stamp) {
  Shard& shard = shards_[std::hash<std::string>()(key) % kShards];
  const long long now = NowTicks();
  {
    Key entry(nameSpace, key);
    zq::MutexLock lock(&shard.mutex);
    auto found = shard.stamps.find(entry);
    if (found != shard.stamps.end()) {
      // Stamps can arrive out of order: 7 after 9 leaves 9. This needs no room, so it works at the
      // bound too.
      found->second = std::max(found->second, stamp);
    } else if (queued_.load(std::memory_order_relaxed) < kMaxQueued) {
      shard.stamps.emplace(std::move(entry), stamp);
      if (queued_.fetch_add(1, std::memory_order_relaxed) == 0) {
        long long none = 0;
        since_.compare_exchange_strong(none, now, std::memory_order_relaxed);
      }
    }
  }
  const long long since = since_.load(std::memory_order_relaxed);
  const long long maxDelay =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kMaxDelay).count();
  // No timer runs here: age is noticed only when some Add() call comes, even one that queued
  // nothing new.
  return queued_.load(std::memory_order_relaxed) >= kBatch ||
         (since != 0 && now - since >= maxDelay);
}

std::vector<RecencyQueue::Touch> RecencyQueue::Take() {
  std::vector<Touch> batch;
  batch.reserve(queued_.load(std::memory_order_relaxed));
  for (Shard& shard : shards_) {
    std::map<Key, long long> taken;
    {
      zq::MutexLock lock(&shard.mutex);
      taken.swap(shard.stamps);
    }
    if (taken.empty()) continue;
    // Subtracts instead of storing 0, since other threads may be adding to other shards meanwhile.
    queued_.fetch_sub(taken.size(), std::memory_order_relaxed);
    for (auto& entry : taken) {
      batch.push_back(Touch{entry.first.first, entry.first.second, entry.second});
    }
  }
  // Stamps queued while the shards were taken count from now.
  since_.store(queued_.load(std::memory_order_relaxed) == 0 ? 0 : NowTicks(),
               std::memory_order_relaxed);
  return batch;
}

}  // namespace cachedb
