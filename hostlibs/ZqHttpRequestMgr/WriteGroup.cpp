#include "WriteGroup.h"

#include "ZqBlocking.h"

namespace cachedb {

int WriteGroup::Submit(Write* write, Committer* committer) {
  Waiter self(write, &mutex_);
  zq::MutexLock lock(&mutex_);
  queue_.push_back(&self);
  if (!self.done && queue_.front() != &self) {
    // Waiting for the leader's commit uses no core.
    ZqBlockingScope blocking;
    while (!self.done && queue_.front() != &self) self.wake.Wait();
  }
  if (self.done) return write->result;

  // The leader: the front of the queue, and those behind it up to a
  // group's size.
  std::vector<Write*> group;
  std::size_t bytes = 0;
  for (Waiter* waiter : queue_) {
    const std::size_t length = static_cast<std::size_t>(waiter->write->length);
    if (!group.empty() && (group.size() >= kMaxWrites || bytes + length > kMaxBytes)) break;
    group.push_back(waiter->write);
    bytes += length;
  }
  lock.Unlock();
  committer->CommitGroup(group);
  lock.Lock();
  // The group is the front of the queue: nobody but the leader takes
  // waiters out of it.
  for (std::size_t i = 0; i < group.size(); ++i) {
    Waiter* waiter = queue_.front();
    queue_.pop_front();
    waiter->done = true;
    if (waiter != &self) waiter->wake.Signal();
  }
  if (!queue_.empty()) queue_.front()->wake.Signal();
  return write->result;
}

}  // namespace cachedb
