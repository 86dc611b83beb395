// ZqMusicCore: the message manager.
//
// Each topic keeps its observers in attach order, each as an Entry shared
// with the deliveries under way. Notify takes a snapshot of the topic's
// entries under the lock and delivers without holding it, so that an
// observer may attach, detach or notify from inside its delivery. Before
// each delivery it checks, under the lock, that the entry is still
// attached and records the delivering thread in the entry; detaching marks
// the entry detached (no delivery starts after that) and then waits until
// the deliveries to it on other threads have ended. A delivery on the
// detaching thread itself (an observer detaching itself, or a detach
// further down its call chain) is not waited for: it completes after the
// detach returns.
//
// A wait that would close a circle (thread A, inside a delivery to X, waits
// for a delivery to Y on thread B, while B, inside that delivery, detaches
// X and would wait for A) is not entered: the second detach returns without
// waiting, so that neither thread hangs. The detached observer then receives
// no further message, but the delivery that its thread is waiting on may
// still be running.
//
// Lock order: one mutex, never held while an observer runs.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IMessageManager.h"
#include "ZqLog.h"

namespace {

struct Entry {
  explicit Entry(IMessageObserver* o) : observer(o) {}
  IMessageObserver* const observer;  // Constant after construction.
  bool attached = true;              // GUARDED_BY(CMessageManager::mutex_)
  // One element per delivery under way, the thread that runs it.
  std::vector<std::thread::id> delivering;  // GUARDED_BY(CMessageManager::mutex_)
};

using EntryPtr = std::shared_ptr<Entry>;

class CMessageManager final : public IMessageManager {
 public:
  int AttachObserver(const std::string& topic, IMessageObserver* observer) override {
    if (observer == nullptr) return 0;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<EntryPtr>& entries = topics_[topic];
      for (const EntryPtr& entry : entries) {
        if (entry->observer == observer) return 1;
      }
      entries.push_back(std::make_shared<Entry>(observer));
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int DetachObserver(const std::string& topic, IMessageObserver* observer) override {
    if (observer == nullptr) return 0;
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto found = topics_.find(topic);
      if (found == topics_.end()) return 0;
      EntryPtr entry = Remove(found, observer);
      if (!entry) return 0;
      WaitForDeliveries(lock, *entry);
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int DetachAll(IMessageObserver* observer) override {
    if (observer == nullptr) return 0;
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      std::vector<EntryPtr> removed;
      for (auto it = topics_.begin(); it != topics_.end();) {
        const auto current = it++;  // Remove may erase current
        EntryPtr entry = Remove(current, observer);
        if (entry) removed.push_back(std::move(entry));
      }
      for (const EntryPtr& entry : removed) WaitForDeliveries(lock, *entry);
      return static_cast<int>(removed.size());
    } catch (...) {
      return 0;
    }
  }

  int ObserverCount(const std::string& topic) override {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = topics_.find(topic);
      return found == topics_.end() ? 0 : static_cast<int>(found->second.size());
    } catch (...) {
      return 0;
    }
  }

  int Notify(const std::string& topic, int param, std::vector<ZqLib::Variant>* params) override {
    try {
      std::vector<EntryPtr> snapshot;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = topics_.find(topic);
        if (found == topics_.end()) return 0;
        snapshot = found->second;
      }
      const std::vector<ZqLib::Variant> none;
      const std::vector<ZqLib::Variant>& values = params != nullptr ? *params : none;
      const std::thread::id self = std::this_thread::get_id();
      int delivered = 0;
      for (const EntryPtr& entry : snapshot) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!entry->attached) continue;
          entry->delivering.push_back(self);
        }
        Deliver(*entry, topic, param, values);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto& threads = entry->delivering;
          threads.erase(std::find(threads.begin(), threads.end(), self));
        }
        idle_.notify_all();
        ++delivered;
      }
      return delivered;
    } catch (...) {
      return 0;
    }
  }

 private:
  using Topics = std::map<std::string, std::vector<EntryPtr>>;

  // Takes observer's entry out of the topic at it (erasing the topic when
  // it becomes empty) and marks it detached. REQUIRES: mutex_ held.
  EntryPtr Remove(Topics::iterator it, IMessageObserver* observer) {
    std::vector<EntryPtr>& entries = it->second;
    for (auto e = entries.begin(); e != entries.end(); ++e) {
      if ((*e)->observer != observer) continue;
      EntryPtr entry = *e;
      entry->attached = false;
      entries.erase(e);
      if (entries.empty()) topics_.erase(it);
      return entry;
    }
    return nullptr;
  }

  static void Deliver(Entry& entry, const std::string& topic, int param,
                      const std::vector<ZqLib::Variant>& values) {
    try {
      entry.observer->OnMessage(topic, param, values);
    } catch (const std::exception& error) {
      ZqHostLog("CMessageManager::Notify", "an observer of \"%s\" threw: %s", topic.c_str(),
                error.what());
    } catch (...) {
      ZqHostLog("CMessageManager::Notify", "an observer of \"%s\" threw", topic.c_str());
    }
  }

  // True when some thread other than self is delivering to entry.
  static bool BusyElsewhere(const Entry& entry, std::thread::id self) {
    for (const std::thread::id& thread : entry.delivering) {
      if (thread != self) return true;
    }
    return false;
  }

  // True when waiting for entry's deliveries would wait, through threads
  // that are themselves waiting in a detach, on self. A waiting thread w
  // waits on every thread delivering to its entry other than w itself.
  // REQUIRES: mutex_ held.
  bool WouldWaitOnSelf(const Entry& entry, std::thread::id self) const {
    std::vector<std::thread::id> pending;
    for (const std::thread::id& thread : entry.delivering) {
      if (thread != self) pending.push_back(thread);
    }
    std::set<std::thread::id> seen;
    while (!pending.empty()) {
      const std::thread::id thread = pending.back();
      pending.pop_back();
      if (thread == self) return true;
      if (!seen.insert(thread).second) continue;
      const auto waiting = waiting_.find(thread);
      if (waiting == waiting_.end()) continue;
      for (const std::thread::id& next : waiting->second->delivering) {
        if (next != thread) pending.push_back(next);
      }
    }
    return false;
  }

  // Waits until no other thread delivers to entry (already detached).
  // REQUIRES: lock holds mutex_.
  void WaitForDeliveries(std::unique_lock<std::mutex>& lock, const Entry& entry) {
    const std::thread::id self = std::this_thread::get_id();
    if (!BusyElsewhere(entry, self)) return;
    if (WouldWaitOnSelf(entry, self)) {
      lock.unlock();
      ZqHostLog("CMessageManager::DetachObserver",
                "threads detach each other's observers during deliveries; "
                "this detach returns without waiting for the delivery under way");
      lock.lock();
      return;
    }
    waiting_[self] = &entry;
    idle_.wait(lock, [&entry, self] { return !BusyElsewhere(entry, self); });
    waiting_.erase(self);
  }

  std::mutex mutex_;
  std::condition_variable idle_;  // a delivery ended
  Topics topics_;                 // GUARDED_BY(mutex_)
  // The threads waiting in a detach, and the entry each waits on.
  std::map<std::thread::id, const Entry*> waiting_;  // GUARDED_BY(mutex_)
};

}  // namespace

IMessageManager* AfxGetMessageManager() {
  // Never destroyed: worker threads may still notify while the process runs
  // its static destructors.
  static CMessageManager* manager = new CMessageManager;
  return manager;
}
