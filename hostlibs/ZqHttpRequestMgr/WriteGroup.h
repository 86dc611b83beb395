// Concurrent writers of one process committed in groups.
//
// A writer joins the queue and waits. The writer at its front is the
// leader: it takes the writers queued behind it (at most kMaxWrites, or
// kMaxBytes of data) and commits them all in one transaction, then wakes
// each with its result and hands the lead to the next writer in the queue.
// A writer alone is its own leader and waits for no one; under load the
// writers that arrive while one group commits form the next group, so the
// process pays one transaction (one commit, one wait for the write lock)
// per group instead of one per write.
//
// Safe for concurrent use. The commit function runs on the leader's thread
// without the queue's mutex.
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_WRITEGROUP_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_WRITEGROUP_H_

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "ZqMutex.h"

namespace cachedb {

class WriteGroup {
 public:
  static constexpr std::size_t kMaxWrites = 128;
  static constexpr std::size_t kMaxBytes = 4 << 20;

  // One write: what it stores, and what came of it. The pointers stay the
  // writer's, valid until Submit() returns.
  struct Write {
    const std::string* nameSpace;
    const std::string* key;
    const char* data;
    int length;
    long long storedMs;  // the entry's time stored
    long long stamp;     // its recency stamp
    int result = 0;      // 1 stored, 0 not; set by the commit function
  };

  // Commits a group, setting each write's result: the writes of one
  // transaction, in the order they were submitted.
  class Committer {
   public:
    virtual void CommitGroup(const std::vector<Write*>& group) = 0;

   protected:
    ~Committer() = default;
  };

  WriteGroup() = default;
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;

  // Commits write, alone or in a group, through committer (this thread's,
  // when it leads). Returns its result once its group is committed.
  int Submit(Write* write, Committer* committer) ZQ_EXCLUDES(mutex_);

 private:
  struct Waiter {
    explicit Waiter(Write* w, zq::Mutex* mu) : write(w), wake(mu) {}
    Write* write;
    zq::CondVar wake;
    bool done = false;
  };

  zq::Mutex mutex_;
  std::deque<Waiter*> queue_ ZQ_GUARDED_BY(mutex_);
};

}  // namespace cachedb

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_WRITEGROUP_H_
