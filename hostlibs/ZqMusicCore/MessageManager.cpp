// ZqMusicCore: the message manager.
//
// Each topic keeps its observers in attach order, each as an Entry shared
// with the deliveries under way, in a list that is never changed once
// made: attaching or detaching puts a new list in the topic's place.
// Notify takes the topic's list with the topics' lock held shared (threads
// notifying at once do not wait for each other) and delivers without
// holding any lock, so that an observer may attach, detach or notify from
// inside its delivery.
//
// Before each delivery Notify counts it in the entry's count of deliveries
// under way and then checks that the entry is still attached; it records
// the entry in its thread's list of deliveries under way as well. Detaching
// marks the entry detached (no delivery starts after that) and then waits
// until the count comes down to the deliveries to it on the detaching
// thread itself, which are not waited for: an observer detaching itself,
// or a detach further down its call chain, returns before its delivery
// completes. A delivery that ends while a detach waits wakes it.
//
// A wait that would close a circle (thread A, inside a delivery to X, waits
// for a delivery to Y on thread B, while B, inside that delivery, detaches
// X and would wait for A) is not entered: the second detach returns without
// waiting, so that neither thread hangs. The detached observer then receives
// no further message, but the delivery that its thread is waiting on may
// still be running.
//
// Lock order: topicsMutex_ and waitMutex_ are never held together, and
// neither is held while an observer runs.
#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IMessageManager.h"
#include "ZqLog.h"
#include "ZqMutex.h"
#include "ZqSharedMutex.h"

namespace {

struct Entry {
  explicit Entry(IMessageObserver* o) : observer(o) {}
  IMessageObserver* const observer;  // Constant after construction.
  // False once detached: no delivery starts after that.
  std::atomic<bool> attached{true};
  // Deliveries under way, on every thread, counted before each looks at
  // attached (so that a detach that finds none started has nothing to wait
  // for).
  std::atomic<int> delivering{0};
  // Detaches waiting for this entry's deliveries to end.
  std::atomic<int> waiters{0};
};

using EntryPtr = std::shared_ptr<Entry>;
using EntryList = std::vector<EntryPtr>;

// The entries whose deliveries run on this thread, the innermost last.
// Only its own thread changes it; another thread reads it only while its
// thread waits in a detach, under waitMutex_.
thread_local std::vector<const Entry*> tlsDelivering;

// How many of this thread's deliveries under way are to entry.
int OwnDeliveries(const Entry& entry) {
  return static_cast<int>(std::count(tlsDelivering.begin(), tlsDelivering.end(), &entry));
}

bool DeliversHere(const std::vector<const Entry*>& delivering, const Entry* entry) {
  return std::find(delivering.begin(), delivering.end(), entry) != delivering.end();
}

class CMessageManager final : public IMessageManager {
 public:
  int AttachObserver(const std::string& topic, IMessageObserver* observer) override {
    if (observer == nullptr) return 0;
    try {
      zq::WriterLock lock(&topicsMutex_);
      const auto found = topics_.find(topic);
      auto changed = std::make_shared<EntryList>();
      if (found != topics_.end()) {
        for (const EntryPtr& entry : *found->second) {
          if (entry->observer == observer) return 1;
        }
        changed->reserve(found->second->size() + 1);
        *changed = *found->second;
      }
      changed->push_back(std::make_shared<Entry>(observer));
      topics_[topic] = std::move(changed);
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int DetachObserver(const std::string& topic, IMessageObserver* observer) override {
    if (observer == nullptr) return 0;
    try {
      EntryPtr entry;
      {
        zq::WriterLock lock(&topicsMutex_);
        const auto found = topics_.find(topic);
        if (found == topics_.end()) return 0;
        entry = Remove(found, observer);
      }
      if (!entry) return 0;
      WaitForDeliveries(*entry);
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int DetachAll(IMessageObserver* observer) override {
    if (observer == nullptr) return 0;
    try {
      std::vector<EntryPtr> removed;
      {
        zq::WriterLock lock(&topicsMutex_);
        for (auto it = topics_.begin(); it != topics_.end();) {
          const auto current = it++;  // Remove may erase current
          EntryPtr entry = Remove(current, observer);
          if (entry) removed.push_back(std::move(entry));
        }
      }
      for (const EntryPtr& entry : removed) WaitForDeliveries(*entry);
      return static_cast<int>(removed.size());
    } catch (...) {
      return 0;
    }
  }

  int ObserverCount(const std::string& topic) override {
    try {
      zq::ReaderLock lock(&topicsMutex_);
      const auto found = topics_.find(topic);
      return found == topics_.end() ? 0 : static_cast<int>(found->second->size());
    } catch (...) {
      return 0;
    }
  }

  int Notify(const std::string& topic, int param, std::vector<ZqLib::Variant>* params) override {
    try {
      std::shared_ptr<const EntryList> snapshot;
      {
        zq::ReaderLock lock(&topicsMutex_);
        const auto found = topics_.find(topic);
        if (found == topics_.end()) return 0;
        snapshot = found->second;
      }
      const std::vector<ZqLib::Variant> none;
      const std::vector<ZqLib::Variant>& values = params != nullptr ? *params : none;
      tlsDelivering.reserve(tlsDelivering.size() + 1);
      int delivered = 0;
      for (const EntryPtr& entry : *snapshot) {
        // Counted before attached is read, and Remove clears attached before
        // a detach reads the count: either this delivery sees the entry
        // detached, or the detach sees the delivery and waits for it.
        entry->delivering.fetch_add(1);
        if (entry->attached.load()) {
          tlsDelivering.push_back(entry.get());
          Deliver(*entry, topic, param, values);
          tlsDelivering.pop_back();
          ++delivered;
        }
        Ended(*entry);
      }
      return delivered;
    } catch (...) {
      return 0;
    }
  }

 private:
  using Topics = std::map<std::string, std::shared_ptr<const EntryList>>;

  // What a thread waiting in a detach waits on, and the entries it
  // delivers to meanwhile.
  struct Waiter {
    const Entry* entry;
    const std::vector<const Entry*>* delivering;
  };

  // Takes observer's entry out of the topic at it (erasing the topic when
  // it becomes empty) and marks it detached.
  EntryPtr Remove(Topics::iterator it, IMessageObserver* observer)
      ZQ_REQUIRES(topicsMutex_) {
    const EntryList& entries = *it->second;
    for (auto e = entries.begin(); e != entries.end(); ++e) {
      if ((*e)->observer != observer) continue;
      EntryPtr entry = *e;
      entry->attached.store(false);
      if (entries.size() == 1) {
        topics_.erase(it);
      } else {
        auto changed = std::make_shared<EntryList>();
        changed->reserve(entries.size() - 1);
        changed->insert(changed->end(), entries.begin(), e);
        changed->insert(changed->end(), e + 1, entries.end());
        it->second = std::move(changed);
      }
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

  // Ends a delivery counted in entry, waking the detaches that wait on it.
  void Ended(Entry& entry) ZQ_EXCLUDES(waitMutex_) {
    // The count comes down before waiters is read, and a detach counts
    // itself in waiters before it reads the count: either the detach sees
    // the delivery ended, or the wake-up below reaches it.
    entry.delivering.fetch_sub(1);
    if (entry.waiters.load() == 0) return;
    {
      // Taken so that the wake-up cannot fall between a waiting detach's
      // look at the count and its wait.
      zq::MutexLock lock(&waitMutex_);
    }
    idle_.SignalAll();
  }

  // True when waiting for entry's deliveries would wait, through threads
  // that are themselves waiting in a detach, on this thread. A waiting
  // thread waits on every thread delivering to its entry other than
  // itself.
  bool WouldWaitOnSelf(const Entry& entry) const ZQ_REQUIRES(waitMutex_) {
    std::vector<const Entry*> pending{&entry};
    std::set<const Entry*> seen;
    while (!pending.empty()) {
      const Entry* waitedOn = pending.back();
      pending.pop_back();
      if (!seen.insert(waitedOn).second) continue;
      // The waiting threads that deliver to waitedOn, and what they wait on.
      for (const Waiter& waiter : waiters_) {
        if (!DeliversHere(*waiter.delivering, waitedOn)) continue;
        if (DeliversHere(tlsDelivering, waiter.entry)) return true;
        pending.push_back(waiter.entry);
      }
    }
    return false;
  }

  // Waits for idle_. The analysis cannot tell that idle_ is bound to
  // waitMutex_, so this says it.
  void WaitIdle() ZQ_REQUIRES(waitMutex_) ZQ_NO_THREAD_SAFETY_ANALYSIS { idle_.Wait(); }

  // Waits until no other thread delivers to entry (already detached).
  void WaitForDeliveries(Entry& entry) ZQ_EXCLUDES(waitMutex_) {
    const int own = OwnDeliveries(entry);
    if (entry.delivering.load() <= own) return;
    bool circle = false;
    {
      zq::MutexLock lock(&waitMutex_);
      entry.waiters.fetch_add(1);
      circle = WouldWaitOnSelf(entry);
      if (!circle) {
        waiters_.push_back(Waiter{&entry, &tlsDelivering});
        while (entry.delivering.load() > own) WaitIdle();
        waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(),
                                    [](const Waiter& w) { return w.delivering == &tlsDelivering; }));
      }
      entry.waiters.fetch_sub(1);
    }
    if (circle) {
      ZqHostLog("CMessageManager::DetachObserver",
                "threads detach each other's observers during deliveries; "
                "this detach returns without waiting for the delivery under way");
    }
  }

  // Guards the topics; held shared to look one up.
  zq::SharedMutex topicsMutex_;
  Topics topics_ ZQ_GUARDED_BY(topicsMutex_);

  // Guards the list of waiting detaches; idle_ is signalled when a
  // delivery ends while a detach waits.
  zq::Mutex waitMutex_;
  zq::CondVar idle_{&waitMutex_};
  std::vector<Waiter> waiters_ ZQ_GUARDED_BY(waitMutex_);
};

}  // namespace

IMessageManager* AfxGetMessageManager() {
  // Never destroyed: worker threads may still notify while the process runs
  // its static destructors.
  static CMessageManager* manager = new CMessageManager;
  return manager;
}
