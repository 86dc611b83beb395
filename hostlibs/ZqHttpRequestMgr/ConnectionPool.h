// The file cache's pool of SQLite connections, and everything its mutex
// guards: the cache directory, whether the database is open, and the
// replacement of a database file that turned out corrupt or was moved
// away. Internal to ZqHttpRequestMgr.
//
// A thread borrows a connection for the length of one call (Lease) and
// hands it back, because the threads that call the cache (one per query
// job) may live for one query only. The idle connections are kept in
// shards, each with a mutex of its own, and a thread goes to the shard
// assigned to it: while the database is open, borrowing and returning
// touch only that shard and two atomic counters, so that threads of many
// queries at once do not queue on one lock. The pool's own mutex is taken
// only to open the database, to wait for a connection when too many are
// lent out, and to replace the file.
//
// Safe for concurrent use. Lock order: mutex_, then a shard's mutex.
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_CONNECTIONPOOL_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_CONNECTIONPOOL_H_

#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "LockWaitGate.h"
#include "SqliteConnection.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqMutex.h"

namespace cachedb {

// The database file in the cache directory.
constexpr char kDatabaseFileName[] = "ZqFileCache.sqlite";
constexpr int kSchemaVersion = 1;
constexpr int kDefaultBusyTimeoutMs = 10000;

// The platform's default cache directory; "" when there is no home
// directory to put it in (the cache is then off, never in a shared place).
std::string DefaultCacheDirectory();
// The database's path in directory ("": the default one); "" when there is
// no directory.
std::string DatabasePathIn(const std::string& directory);

// zqfilecache::SetReadOnly: whether the pools of this process open their
// database read-only. The first pool to ask fixes the answer.
bool SetReadOnlyMode(bool readOnly);

class ConnectionPool {
 public:
  // Connections lent out at once. More concurrent calls wait for one to
  // come back, so that a burst of threads does not open a connection
  // each: every one costs two file descriptors and its own page cache,
  // and SQLite lets only one of them write at a time anyway.
  static constexpr int kMaxLent = 32;

  // While one lives on a thread, the database is opened there without
  // waiting for another process's lock (a try that finds it busy fails
  // at once and leaves the gate of opening as it is). Not copyable.
  class NoWait {
   public:
    NoWait();
    ~NoWait();
    NoWait(const NoWait&) = delete;
    NoWait& operator=(const NoWait&) = delete;

   private:
    const bool outer_;
  };

  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // IFileCache::SetCacheDirectory: 1 when directory (or the default, for
  // an empty one) is the cache directory now, 0 when it cannot be made or
  // the cache has been used with another one.
  int SetDirectory(const std::string& directory) ZQ_EXCLUDES(mutex_);
  std::string Directory() ZQ_EXCLUDES(mutex_);

  // A connection to the database at the path, opening the database
  // (creating file and schema when missing) on first use and after a
  // replacement; nullptr when it cannot be opened. Give it back with
  // Release(), from any thread.
  Connection* Acquire() ZQ_EXCLUDES(mutex_);
  // A connection that is corrupt, or whose file has moved away
  // (knownMoved()), makes the pool replace the database once every lent
  // connection is back.
  void Release(Connection* conn) ZQ_EXCLUDES(mutex_);

  // Trades mine, a lent connection, for the writer connection: the one
  // that commits the groups of writes, kept apart from the readers' so
  // that its page cache stays warm from one group to the next (SQLite
  // empties a connection's cache whenever another connection has written).
  // Mine becomes the writer when there is none (or it is of a replaced
  // database). Counts as one lent connection either way; Release() puts
  // the writer back in its place.
  Connection* SwapForWriter(Connection* mine) ZQ_EXCLUDES(mutex_);

  // Whether the database has been opened at least once.
  bool EverOpened() ZQ_EXCLUDES(mutex_);
  // How long a connection waits for a lock of another process, as the
  // configuration sets it.
  int busyTimeoutMs() const { return busyTimeoutMs_.load(std::memory_order_relaxed); }
  // Closes the idle connections (at exit).
  void CloseIdle() ZQ_EXCLUDES(mutex_);
  // zqfilecache::StorageEvents.
  std::vector<zqfilecache::StorageEvent> StorageEvents() ZQ_EXCLUDES(eventsMutex_);
  // zqfilecache::GetDatabaseStatus.
  zqfilecache::DatabaseStatus Status() ZQ_EXCLUDES(mutex_);
  // zqfilecache::MoveDatabaseAside: once no connection is lent out.
  bool MoveAside(std::string* reason) ZQ_EXCLUDES(mutex_);
  // The pool of the process's file cache (the last one made), for the
  // controls of ZqHttpRequestMgrControl.h; null before there is one.
  static ConnectionPool* Current();

 private:
  static constexpr std::size_t kShards = 16;
  // Enough that the connections lent out at the most all find room when
  // they come back, unless the threads crowd into a few shards.
  static constexpr std::size_t kMaxIdlePerShard = 4;

  struct alignas(64) Shard {
    zq::Mutex mutex;
    std::vector<Connection*> idle ZQ_GUARDED_BY(mutex);
  };

  Shard& MyShard();
  // Where the idle writer connection waits (at most one).
  Shard& WriterShard() { return shards_[kShards]; }
  Connection* PopIdle(int generation);
  // Keeps conn idle in this thread's shard; false when that is full.
  bool PushIdle(Connection* conn, bool overflow);
  Connection* OpenConnection(int generation);
  // How long an open waits for another process's lock.
  LockWaitGate::Wait OpenWait(int busyTimeoutMs) const;
  // Gives back the lent count of a connection (or of an attempt that took
  // none), waking a waiter and finishing a pending replacement.
  void ReleaseSlot() ZQ_EXCLUDES(mutex_);
  Connection* AcquireSlow() ZQ_EXCLUDES(mutex_);
  void ReleaseSlow(Connection* conn) ZQ_EXCLUDES(mutex_);

  std::string PathLocked() ZQ_REQUIRES(mutex_);
  bool OpenStoreLocked() ZQ_REQUIRES(mutex_);
  // One attempt to open path in mode, with the retries of a busy answer
  // within the wait; the connection (SQLITE_OK) or the failure.
  int OpenOnce(const std::string& path, Connection::Mode mode, int generation,
               const LockWaitGate::Wait& wait, Connection** out, std::string* failure)
      ZQ_REQUIRES(mutex_);
  void ReplaceStoreLocked() ZQ_REQUIRES(mutex_);
  // Renames the database's files to .corrupt; false (nothing removed, the
  // reason in *reason) when that fails.
  bool MoveAsideLocked(std::string* reason) ZQ_REQUIRES(mutex_);
  // Marks the database read-only and asks for it to be opened anew once
  // every lent connection is back, when its file and directory can be
  // written again.
  void ReopenWhenWritable() ZQ_EXCLUDES(mutex_);
  // Sets the status and logs a failure the first time the process meets
  // its cause. Returns false.
  bool FailLocked(zqfilecache::DatabaseStatus::State state, const std::string& path,
                  const std::string& reason) ZQ_REQUIRES(mutex_);
  // Logs message once per process (per distinct text).
  void LogOnceLocked(const char* operation, const std::string& message) ZQ_REQUIRES(mutex_);
  // The tables of a new database (create), or the check of an existing
  // one's layout. SQLITE_FORMAT (which SQLite itself does not answer) for
  // a layout this cache does not know, *userVersion telling which.
  static int EnsureSchema(Connection* conn, bool create, long long* userVersion);
  void RecordEvent(zqfilecache::StorageEvent::Kind kind, const std::string& path,
                   const std::string& reason) ZQ_EXCLUDES(eventsMutex_);

  zq::Mutex mutex_;
  zq::CondVar replaced_{&mutex_};  // a replacement ended
  zq::CondVar returned_{&mutex_};  // a lent connection came back
  std::string directory_ ZQ_GUARDED_BY(mutex_);
  bool used_ ZQ_GUARDED_BY(mutex_) = false;   // a call has used the cache: the directory is fixed
  bool ready_ ZQ_GUARDED_BY(mutex_) = false;  // the database is open and has its tables
  bool moveAside_ ZQ_GUARDED_BY(mutex_) = false;  // the file being replaced goes aside as .corrupt
  std::string openFailure_ ZQ_GUARDED_BY(mutex_);  // why the database last failed to open
  bool readOnly_ ZQ_GUARDED_BY(mutex_) = false;   // zqfilecache::SetReadOnly, fixed at first use
  bool modeFixed_ ZQ_GUARDED_BY(mutex_) = false;
  bool moveAsideFailed_ ZQ_GUARDED_BY(mutex_) = false;
  long long lastUserVersion_ ZQ_GUARDED_BY(mutex_) = 0;  // of the last unknown layout  // the last MoveAsideLocked failed
  std::string moveAsideFailure_ ZQ_GUARDED_BY(mutex_);
  zqfilecache::DatabaseStatus status_ ZQ_GUARDED_BY(mutex_) = {
      zqfilecache::DatabaseStatus::kNotOpened, std::string(), std::string()};
  std::set<std::string> logged_ ZQ_GUARDED_BY(mutex_);  // messages logged once
  // Written under mutex_, read without it:
  std::atomic<bool> replacing_{false};  // a corrupt or moved file waits for its connections
  std::atomic<bool> open_{false};       // ready_ and not replacing_: the fast path may lend
  // Opened read-only because the file or its directory could not be
  // written: each call looks whether they can be again.
  std::atomic<bool> fallback_{false};
  // How the open database's connections open it.
  std::atomic<Connection::Mode> openMode_{Connection::Mode::kReadWrite};
  std::atomic<int> generation_{0};      // databases opened so far
  std::atomic<int> outstanding_{0};     // connections lent out (or being lent)
  std::atomic<int> waiting_{0};         // callers waiting for outstanding_ to drop
  std::atomic<int> busyTimeoutMs_{kDefaultBusyTimeoutMs};
  // The causes of the failures to open another connection logged so far.
  std::atomic<unsigned long long> openConnectionFailures_{0};
  // The database's path: set under mutex_ before open_ first becomes true,
  // never changed after (the directory is fixed once used).
  std::string path_;
  // Opening the database waits for another process's lock (an exclusive
  // one, or the recovery of its shared memory) once, not at every call.
  LockWaitGate openGate_{"attempts to open it"};
  std::atomic<unsigned> nextShard_{0};
  Shard shards_[kShards + 1];  // the readers' shards, then the writer's
  // Taken after mutex_ (or alone), never before it.
  zq::Mutex eventsMutex_;
  std::vector<zqfilecache::StorageEvent> events_ ZQ_GUARDED_BY(eventsMutex_);
};

// A connection borrowed from the pool for one call.
class Lease {
 public:
  explicit Lease(ConnectionPool* pool) : pool_(pool), conn_(pool->Acquire()) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn_) pool_->Release(conn_);
  }
  Connection* get() const { return conn_; }
  // Trades the connection for the pool's writer connection.
  Connection* UseWriter() {
    if (conn_) conn_ = pool_->SwapForWriter(conn_);
    return conn_;
  }
  // Gives the connection back and borrows another, from a database opened
  // anew when this one's file has moved.
  Connection* Renew() {
    if (conn_) pool_->Release(conn_);
    conn_ = pool_->Acquire();
    return conn_;
  }

 private:
  ConnectionPool* pool_;
  Connection* conn_;
};

}  // namespace cachedb

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_CONNECTIONPOOL_H_
