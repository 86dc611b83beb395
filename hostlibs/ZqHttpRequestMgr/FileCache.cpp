// The host's persistent file cache on SQLite: its operations. The storage
// format, the meaning of InitNameSpace's integers and the settings are
// described in docs/file-cache.md.
//
// One database file, ZqFileCache.sqlite, in the cache directory, opened in
// WAL mode. Entries live in two tables: "entries" holds the small row of a
// key (size, time stored, recency) and "blobs" the data, so that a change
// of recency never rewrites the data. Triggers keep each namespace's entry
// count and byte total in "namespaces" up to date in the same transaction
// as the change, so the limits are checked without scanning. The
// statements are in FileCacheSql.h.
//
// The pieces, each with its own lock: the connections in ConnectionPool
// (borrowed for one call), the recency of hits in RecencyQueue, the
// writers of this process in WriteGroup (committed in groups) and their
// turn to write in SqliteConnection (ProcessWriteTurn), the waits for
// another process's locks in LockWaitGate, and the background work in
// CacheWorker. The namespaces' settings are guarded here.
//
// What a caller waits for: its own reads, and the commit of its own write
// (with the writes grouped with it). Recency, checkpoints, the removal of
// expired entries and settings that could not be stored at once are left
// to the worker.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CacheWorker.h"
#include "ConnectionPool.h"
#include "FileCacheSql.h"
#include "FileCacheTesting.h"
#include "IFileCache.h"
#include "LockWaitGate.h"
#include "RecencyQueue.h"
#include "SqliteConnection.h"
#include "WriteGroup.h"
#include "ZqBlocking.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"
#include "ZqMutex.h"
#include "ZqObserverSlot.h"

namespace cachedb {
namespace {

// The limits of a namespace that was never initialised, or initialised
// with a limit of 0 or less.
constexpr int kDefaultMaxEntries = 5000;
constexpr int kDefaultMaxBytes = 200 * 1024 * 1024;
// A namespace beyond one of its limits is evicted down to this fraction of
// each limit below it (1/32: 156 of 5000 entries), so that a full
// namespace pays for an eviction once per batch of writes.
constexpr long long kEvictFraction = 32;
// How long a connection's answer to "has the file moved?" stands for a
// write that turns out identical and writes nothing. The answer costs a
// stat() of the path; identical write-backs come in runs, one per record
// of a query. A write that stores bytes always asks anew.
constexpr auto kMoveCheckInterval = std::chrono::milliseconds(10);
constexpr long long kMsPerDay = 86400000LL;
// The resolution of recency: a hit (or an identical write) of an entry
// whose last use is recorded as less than this long ago records nothing.
// Eviction is least recently used to within it.
constexpr long long kRecencyResolutionMs = 60 * 1000;
// An entry stored (or used) more than this far in the future, by a clock
// that has since been set back, counts as expired (as last used long ago).
constexpr long long kFutureSlackMs = 60 * 60 * 1000;
// Pages in the write-ahead log at which a commit asks the worker for a
// checkpoint (SQLite's own automatic checkpoint, on the committing thread,
// is off).
constexpr int kCheckpointPages = 1000;
// Pages in the log at which a checkpoint also empties it (RestartLog),
// and how long it waits for the readers of the log (and another process's
// writer) to let it.
constexpr int kRestartPages = 4 * kCheckpointPages;
constexpr int kRestartWaitMs = 20;
// Pages in the log beyond which the worker has fallen behind the writers:
// the writer that finds the log this long holds the writes back until it
// is emptied (HoldWritesUntilLogEmptied).
constexpr int kMostLogPages = 2 * kRestartPages;
// A log that its readers kept from being emptied is tried again after
// this, twice as long after each try that they keep it, up to the longest.
constexpr std::chrono::milliseconds kRestartRetry{50};
constexpr std::chrono::milliseconds kLongestRestartRetry{5000};
// How long the writes wait at most for a log at kMostLogPages to be
// emptied, and the pause between two tries.
constexpr auto kMostRestartWait = std::chrono::seconds(2);
constexpr auto kRestartPause = std::chrono::milliseconds(2);
// Expired entries queued for removal at most; more wait until read again.
constexpr std::size_t kMaxExpiredQueued = 1024;
// Recency that the worker could not write (another process's lock) is
// tried again after this long.
constexpr auto kRecencyRetry = std::chrono::seconds(1);
// A write of the bytes that the same thread has read from the key less
// than this long ago, with no change of the key by this process since, is
// taken as identical without reading them again (see RecentReads). Another
// process's change within it may go unseen by that write.
constexpr auto kRecentReadWindow = std::chrono::seconds(1);
// Reads that a thread remembers, and the largest entry it remembers.
constexpr std::size_t kRecentReads = 16;
constexpr int kRecentReadMaxBytes = 64 * 1024;
// Buckets of the keys' change counts.
constexpr std::size_t kChangeBuckets = 1024;

// How far ZqFileCacheAdvanceCheckClock has moved the check clock.
std::atomic<long long> g_checkClockOffsetMs{0};

std::chrono::steady_clock::time_point CheckClockNow() {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(g_checkClockOffsetMs.load(std::memory_order_relaxed));
}

long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A recency stamp's milliseconds (stamps are ms since the epoch times 1000,
// plus a counter).
constexpr long long StampOf(long long ms) { return ms * 1000; }

// Namespaces and keys in the log: printable ASCII as it is, other bytes as
// \xHH, so that a key cannot forge a line.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// A namespace's settings as InitNameSpace gives them, limits of 0 or less
// replaced by the defaults.
struct NameSpaceSettings {
  int version = 0;
  int maxAgeDays = 0;
  int maxEntries = kDefaultMaxEntries;
  int maxBytes = kDefaultMaxBytes;
  int flags = 0;
};

// Binds ?1 to the namespace's name and ?2 to ?6 to its settings, in the
// order of the namespaces table.
void BindSettings(Statement* statement, const std::string& nameSpace,
                  const NameSpaceSettings& settings) {
  statement->Blob(1, nameSpace);
  statement->Int(2, settings.version);
  statement->Int(3, settings.maxAgeDays);
  statement->Int(4, settings.maxEntries);
  statement->Int(5, settings.maxBytes);
  statement->Int(6, settings.flags);
}

// zqfilecache::SetReadObserver's. Never destroyed: query threads may still
// read while the process exits.
using ReadSlot = zq::ObserverSlot<const std::string&, const std::string&, int>;
ReadSlot& Reads() {
  static ReadSlot* slot = new ReadSlot;
  return *slot;
}

// The thread's read buffer: ReadData's result stays valid until the same
// thread reads again.
thread_local std::vector<char> tlsReadBuffer;

// What a write finds stored under its key.
enum class Stored { kNothingAlike, kIdentical, kFailed };

// The last reads of this thread that found bytes, so that the write-back
// of the same bytes (the song cache writes back every record it has just
// read) costs no second read. Each remembers the change counts of its key
// as they were before the read: a change of the key by this process since
// then shows in them.
struct RecentRead {
  std::string nameSpace;
  std::string key;
  std::string bytes;
  long long used = 0;
  std::uint64_t keyChanges = 0;
  std::uint64_t allChanges = 0;
  std::chrono::steady_clock::time_point at;
  bool valid = false;
};
struct RecentReads {
  RecentRead reads[kRecentReads];
  std::size_t next = 0;
};
thread_local RecentReads tlsRecentReads;

class FileCache final : public IFileCache, private CacheWorker::Runner {
 public:
  FileCache() = default;

  int SetCacheDirectory(const std::string& directory) override {
    return pool_.SetDirectory(directory);
  }

  // Stores the settings at once if that needs no wait; otherwise (another
  // process holds the write lock) they are kept, and the worker or the
  // namespace's next write stores them: the caller never waits here.
  int InitNameSpace(std::string nameSpace, int version, int maxAgeDays, int maxEntries,
                    int maxBytes, int flags) override {
    NameSpaceSettings settings;
    settings.version = version;
    settings.maxAgeDays = maxAgeDays < 0 ? 0 : maxAgeDays;
    settings.maxEntries = maxEntries <= 0 ? kDefaultMaxEntries : maxEntries;
    settings.maxBytes = maxBytes <= 0 ? kDefaultMaxBytes : maxBytes;
    settings.flags = flags;
    RememberSettings(nameSpace, settings);
    ConnectionPool::NoWait noWait;
    Lease lease(&pool_);
    Connection* conn = Ready(&lease);
    if (conn && conn->CheckMoved()) conn = Ready(&lease, true);
    if (!conn) return 0;
    const int rc = StoreSettings(conn, nameSpace, settings, LockWait::kTryOnce);
    if (IsBusy(rc)) {
      worker_.Post(CacheWorker::kSettings);
      return 0;
    }
    if (rc != SQLITE_OK) return Fail(conn, "FileCache::InitNameSpace", nameSpace);
    return 1;
  }

  int WriteData(std::string nameSpace, std::string key, const char* data, int length,
                int /*flags*/) override {
    if (length < 0 || (length > 0 && !data)) return 0;
    long long recentUse = 0;
    if (ReadJustNow(nameSpace, key, data, length, &recentUse)) {
      NoteUse(nameSpace, key, recentUse, NowMs());
      return 1;
    }
    Lease lease(&pool_);
    Connection* conn = Ready(&lease);
    // Anything written goes into the file at the path: a connection whose
    // file has moved away is given back for one to the path's file. Asked
    // now when the connection's last answer is old, and always before
    // something is written (CommitGroup).
    if (conn && conn->MoveCheckDue(CheckClockNow(), kMoveCheckInterval) && conn->CheckMoved()) {
      conn = Ready(&lease, true);
    }
    if (!conn) return 0;
    const long long now = NowMs();

    // Bytes identical to those stored (and not expired) cost no write:
    // only their use is noted.
    long long used = 0;
    switch (FindStored(conn, nameSpace, key, data, length, now, &used)) {
      case Stored::kFailed:
        return Fail(conn, "FileCache::WriteData", nameSpace, key);
      case Stored::kIdentical:
        NoteUse(nameSpace, key, used, now);
        return 1;
      case Stored::kNothingAlike:
        break;
    }
    WriteGroup::Write write{&nameSpace, &key, data, length, now, NextStamp(now)};
    LeaderCommit leader(this, &lease);
    return writes_.Submit(&write, &leader);
  }

  int RemoveData(std::string nameSpace, std::string key) override {
    Lease lease(&pool_);
    Connection* conn = Ready(&lease);
    if (!conn) return 0;
    WriteTransaction txn(conn, &writeGate_, pool_.busyTimeoutMs());
    int rc = txn.result();
    if (rc == SQLITE_OK) {
      Statement drop(conn, sql::kDeleteEntry);
      drop.Blob(1, nameSpace);
      drop.Blob(2, key);
      rc = drop.Run();
    }
    const int changes = rc == SQLITE_OK ? sqlite3_changes(conn->db()) : 0;
    if (rc == SQLITE_OK) {
      ChangeScope change(this, {ChangeBucket(nameSpace, key)}, false);
      rc = txn.Commit();
    }
    if (rc != SQLITE_OK) return Fail(conn, "FileCache::RemoveData", nameSpace, key);
    return changes > 0 ? 1 : 0;
  }

  int ClearNameSpace(std::string nameSpace) override {
    Lease lease(&pool_);
    Connection* conn = Ready(&lease);
    if (!conn) return 0;
    WriteTransaction txn(conn, &writeGate_, pool_.busyTimeoutMs());
    int rc = txn.result();
    if (rc == SQLITE_OK) {
      Statement clear(conn, sql::kDeleteNamespaceEntries);
      clear.Blob(1, nameSpace);
      rc = clear.Run();
    }
    if (rc == SQLITE_OK) {
      ChangeScope change(this, {}, true);
      rc = txn.Commit();
    }
    if (rc != SQLITE_OK) return Fail(conn, "FileCache::ClearNameSpace", nameSpace);
    return 1;
  }

  int ReadData(std::string nameSpace, std::string key, const char** buffer) override {
    if (!buffer) return -1;
    *buffer = nullptr;
    Lease lease(&pool_);
    Connection* conn = Ready(&lease);
    if (!conn) return -1;
    const long long now = NowMs();
    int length = 0;
    long long used = 0;
    const std::size_t bucket = ChangeBucket(nameSpace, key);
    const std::uint64_t keyChanges = changes_[bucket].load(std::memory_order_acquire);
    const std::uint64_t allChanges = allChanges_.load(std::memory_order_acquire);
    {
      Statement select(conn, sql::kSelectEntry);
      select.Blob(1, nameSpace);
      select.Blob(2, key);
      LockWait wait(&readGate_, conn, pool_.busyTimeoutMs());
      int rc = wait.Done(select.Step());
      if (rc == SQLITE_DONE) return 0;
      bool expired = false;
      if (rc == SQLITE_ROW) rc = Expired(conn, nameSpace, select, now, &expired);
      if (rc != SQLITE_OK) {
        Fail(conn, "FileCache::ReadData", nameSpace, key);
        return -1;
      }
      if (expired) {
        QueueExpired(select.ColumnInt(sql::kEntryId), select.ColumnInt(sql::kEntryStored));
        return 0;
      }
      length = select.ColumnSize(sql::kEntryData);
      used = select.ColumnInt(sql::kEntryUsed);
      const void* data = select.ColumnBlob(sql::kEntryData);
      tlsReadBuffer.resize(static_cast<std::size_t>(length) + 1);
      if (length > 0) std::memcpy(tlsReadBuffer.data(), data, static_cast<std::size_t>(length));
      tlsReadBuffer[static_cast<std::size_t>(length)] = '\0';
    }
    // An empty entry is found but has no bytes: 0 with a non-null buffer.
    *buffer = tlsReadBuffer.data();
    if (length <= kRecentReadMaxBytes && keyChanges % 2 == 0 && allChanges % 2 == 0) {
      RememberRead(nameSpace, key, tlsReadBuffer.data(), length, used, keyChanges, allChanges);
    }
    NoteUse(nameSpace, key, used, now);
    if (Reads().IsSet()) Reads().Notify(nameSpace, key, length);
    return length;
  }

  int GetStats(const std::string& nameSpace, FileCacheStats* stats) override {
    if (!stats) return 0;
    Lease lease(&pool_);
    Connection* conn = Ready(&lease);
    if (!conn) return 0;
    Statement select(conn, sql::kSelectNamespace);
    select.Blob(1, nameSpace);
    LockWait wait(&readGate_, conn, pool_.busyTimeoutMs());
    const int rc = wait.Done(select.Step());
    if (rc == SQLITE_ROW) {
      stats->maxEntries = select.ColumnInt(sql::kNamespaceMaxEntries);
      stats->maxBytes = select.ColumnInt(sql::kNamespaceMaxBytes);
      stats->entries = select.ColumnInt(sql::kNamespaceEntries);
      stats->bytes = select.ColumnInt(sql::kNamespaceBytes);
      return 1;
    }
    if (rc == SQLITE_DONE) {
      *stats = FileCacheStats{0, 0, kDefaultMaxEntries, kDefaultMaxBytes};
      return 1;
    }
    return Fail(conn, "FileCache::GetStats", nameSpace);
  }

  int ListKeys(const std::string& nameSpace, std::vector<std::string>* keys) override {
    if (!keys) return -1;
    Lease lease(&pool_);
    Connection* conn = Ready(&lease);
    if (!conn) return -1;
    // The order is that of the uses noted so far.
    if (!recency_.Empty()) WriteQueuedUses(conn, LockWait::kGated);
    Statement select(conn, sql::kSelectKeysByUse);
    select.Blob(1, nameSpace);
    LockWait wait(&readGate_, conn, pool_.busyTimeoutMs());
    int count = 0;
    int rc = wait.Done(select.Step());
    std::vector<std::string> found;
    for (; rc == SQLITE_ROW; rc = select.Step()) {
      found.push_back(select.ColumnBytes(0));
      ++count;
    }
    if (rc != SQLITE_DONE) {
      Fail(conn, "FileCache::ListKeys", nameSpace);
      return -1;
    }
    keys->insert(keys->end(), found.begin(), found.end());
    return count;
  }

  int Verify(std::string* report) override {
    std::string problems;
    auto problem = [&problems](const std::string& text) {
      problems += text;
      problems += '\n';
    };
    {
      Lease lease(&pool_);
      Connection* conn = Ready(&lease);
      if (!conn) {
        problem("the cache database cannot be opened in " + pool_.Directory());
      } else {
        LockWait wait(&readGate_, conn, pool_.busyTimeoutMs());
        {
          Statement check(conn, sql::kIntegrityCheck);
          int rc = wait.Done(check.Step());
          for (; rc == SQLITE_ROW; rc = check.Step()) {
            std::string line = check.ColumnBytes(0);
            if (line != "ok") problem("integrity: " + line);
          }
          if (rc != SQLITE_DONE) problem(std::string("integrity check failed: ") + conn->Error());
        }
        {
          Statement counts(conn, sql::kNamespaceTotals);
          while (counts.Step() == SQLITE_ROW) {
            if (counts.ColumnInt(1) != counts.ColumnInt(3) ||
                counts.ColumnInt(2) != counts.ColumnInt(4)) {
              char text[160];
              std::snprintf(text, sizeof text,
                            "recorded %lld entries / %lld bytes, stored %lld / %lld",
                            counts.ColumnInt(1), counts.ColumnInt(2), counts.ColumnInt(3),
                            counts.ColumnInt(4));
              problem("namespace " + Printable(counts.ColumnBytes(0)) + ": " + text);
            }
          }
        }
        {
          Statement torn(conn, sql::kTornEntries);
          while (torn.Step() == SQLITE_ROW) {
            problem("entry " + Printable(torn.ColumnBytes(1)) + " in " +
                    Printable(torn.ColumnBytes(0)) + ": " +
                    (torn.ColumnIsNull(3) ? std::string("data missing")
                                          : "data of " + std::to_string(torn.ColumnInt(3)) +
                                                " bytes, " + std::to_string(torn.ColumnInt(2)) +
                                                " recorded"));
          }
        }
        {
          Statement orphans(conn, sql::kOrphanBlobs);
          if (orphans.Step() == SQLITE_ROW && orphans.ColumnInt(0) > 0) {
            problem(std::to_string(orphans.ColumnInt(0)) + " data rows without an entry");
          }
        }
        {
          Statement homeless(conn, sql::kHomelessEntries);
          if (homeless.Step() == SQLITE_ROW && homeless.ColumnInt(0) > 0) {
            problem(std::to_string(homeless.ColumnInt(0)) + " entries without a namespace");
          }
        }
      }
    }
    if (report) *report += problems;
    return problems.empty() ? 1 : 0;
  }

  // zqfilecache::StorageEvents.
  std::vector<zqfilecache::StorageEvent> StorageEvents() { return pool_.StorageEvents(); }

  std::string DatabasePath() { return DatabasePathIn(pool_.Directory()); }

  bool WaitForWorker(int timeoutMs) {
    return worker_.WaitIdle(std::chrono::milliseconds(timeoutMs));
  }

  // At exit: the worker takes nothing more, the queued recency is written
  // if that needs no wait, and the idle connections close.
  void Shutdown() {
    worker_.Stop();
    if (!pool_.EverOpened()) return;
    if (!recency_.Empty()) {
      Lease lease(&pool_);
      if (Connection* conn = Ready(&lease)) WriteQueuedUses(conn, LockWait::kTryOnce);
    }
    pool_.CloseIdle();
  }

 private:
  // The leader of a write group commits it with its own connection.
  class LeaderCommit final : public WriteGroup::Committer {
   public:
    LeaderCommit(FileCache* cache, Lease* lease) : cache_(cache), lease_(lease) {}
    void CommitGroup(const std::vector<WriteGroup::Write*>& group) override {
      cache_->CommitGroup(lease_, group);
    }

   private:
    FileCache* const cache_;
    Lease* const lease_;
  };

  // The lease's connection (a new one when renew is set), with the cache's
  // hooks in place; null when there is none.
  Connection* Ready(Lease* lease, bool renew = false) {
    Connection* conn = renew ? lease->Renew() : lease->get();
    if (conn) conn->EnsureWalHook(&FileCache::OnWalCommit, this);
    return conn;
  }

  // After each commit of any of the cache's connections, on the committing
  // thread: asks the worker for a checkpoint once the log is long.
  static int OnWalCommit(void* context, sqlite3* /*db*/, const char* /*name*/, int pages) {
    static_cast<FileCache*>(context)->logPages_.store(pages, std::memory_order_relaxed);
    if (pages >= kCheckpointPages) {
      static_cast<FileCache*>(context)->worker_.Post(CacheWorker::kCheckpoint);
    }
    return SQLITE_OK;
  }

  // Whether key holds exactly data (and has not expired); its last use in
  // *used when it does.
  Stored FindStored(Connection* conn, const std::string& nameSpace, const std::string& key,
                    const char* data, int length, long long now, long long* used) {
    Statement select(conn, sql::kSelectEntry);
    select.Blob(1, nameSpace);
    select.Blob(2, key);
    LockWait wait(&readGate_, conn, pool_.busyTimeoutMs());
    int rc = wait.Done(select.Step());
    if (rc == SQLITE_DONE) return Stored::kNothingAlike;
    if (rc != SQLITE_ROW) return Stored::kFailed;
    bool expired = false;
    if (Expired(conn, nameSpace, select, now, &expired) != SQLITE_OK) return Stored::kFailed;
    if (expired || select.ColumnSize(sql::kEntryData) != length) return Stored::kNothingAlike;
    const void* stored = select.ColumnBlob(sql::kEntryData);
    if (length > 0 && (!stored || std::memcmp(stored, data, static_cast<std::size_t>(length)))) {
      return Stored::kNothingAlike;
    }
    *used = select.ColumnInt(sql::kEntryUsed);
    return Stored::kIdentical;
  }

  // A namespace that writes of a group go to: whether the transaction has
  // made it ready (its settings and row stored), its byte limit, and the
  // entries the group has stored in it, which its eviction keeps.
  struct GroupNameSpace {
    const std::string* name = nullptr;
    bool ready = false;
    bool settingsStored = false;  // this transaction stored its settings
    long long maxBytes = kDefaultMaxBytes;
    std::vector<long long> written;
  };

  // Runs on the leader's thread: the group in one transaction, each write
  // in a savepoint of its own so that one that fails leaves the others
  // stored, then each namespace's eviction once. A write answers 1 only
  // once the transaction is committed.
  void CommitGroup(Lease* lease, const std::vector<WriteGroup::Write*>& group) {
    for (WriteGroup::Write* write : group) write->result = 0;
    // The pool's writer connection, whose page cache the last group left
    // warm.
    Connection* conn = lease->UseWriter();
    if (conn) conn->EnsureWalHook(&FileCache::OnWalCommit, this);
    if (conn && conn->CheckMoved()) conn = Ready(lease, true);
    if (!conn) return;
    WriteTransaction txn(conn, &writeGate_, pool_.busyTimeoutMs());
    if (!txn.begun()) {
      for (WriteGroup::Write* write : group) {
        Fail(conn, "FileCache::WriteData", *write->nameSpace, *write->key);
      }
      return;
    }
    WriteTouches(conn);
    std::vector<int> answers(group.size(), 0);
    std::vector<GroupNameSpace> spaces;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const WriteGroup::Write& write = *group[i];
      GroupNameSpace* space = nullptr;
      for (GroupNameSpace& known : spaces) {
        if (*known.name == *write.nameSpace) space = &known;
      }
      if (!space) {
        spaces.emplace_back();
        space = &spaces.back();
        space->name = write.nameSpace;
      }
      conn->ClearError();
      const bool wasReady = space->ready;
      // A write alone needs no savepoint: its failure rolls the whole
      // transaction back.
      const bool alone = group.size() == 1;
      long long id = 0;
      int rc = alone ? SQLITE_OK : Statement(conn, sql::kSavepoint).Run();
      if (rc == SQLITE_OK && !space->ready) rc = PrepareNameSpace(conn, space);
      if (rc == SQLITE_OK) rc = StoreEntry(conn, write, *space, &id, &answers[i]);
      if (rc == SQLITE_OK && !alone) rc = Statement(conn, sql::kRelease).Run();
      if (rc == SQLITE_OK) {
        if (id != 0) space->written.push_back(id);
        continue;
      }
      answers[i] = 0;
      Fail(conn, "FileCache::WriteData", *write.nameSpace, *write.key);
      if (alone || sqlite3_get_autocommit(conn->db())) {
        // The write was alone, or SQLite rolled the whole transaction back
        // (out of memory, an I/O error): nothing of the group is stored.
        return;
      }
      Statement(conn, sql::kRollbackTo).Run();
      Statement(conn, sql::kRelease).Run();
      if (!wasReady) space->ready = space->settingsStored = false;
    }
    bool settingsStored = false;
    for (GroupNameSpace& space : spaces) {
      settingsStored = settingsStored || space.settingsStored;
      if (!space.ready || space.written.empty()) continue;
      conn->ClearError();
      if (Evict(conn, *space.name, space.written) != SQLITE_OK) {
        // Stored beyond the limit: the namespace's next write evicts.
        Fail(conn, "FileCache::WriteData", *space.name);
        if (sqlite3_get_autocommit(conn->db())) return;
      }
    }
    conn->ClearError();
    std::vector<std::size_t> buckets;
    for (const WriteGroup::Write* write : group) {
      buckets.push_back(ChangeBucket(*write->nameSpace, *write->key));
    }
    // Evictions and emptied namespaces change keys of any name.
    const bool all = settingsStored || evicted_.exchange(false);
    ChangeScope change(this, std::move(buckets), all);
    if (txn.Commit() != SQLITE_OK) {
      Fail(conn, "FileCache::WriteData", *group.front()->nameSpace, *group.front()->key);
      return;
    }
    for (const GroupNameSpace& space : spaces) {
      if (space.settingsStored) MarkApplied(*space.name, conn->generation());
    }
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->result = answers[i];
    // What goes wrong here, the worker's next checkpoint reports.
    const int logPages = logPages_.load(std::memory_order_relaxed);
    if (logPages < kMostLogPages) holdAtLogPages_ = kMostLogPages;  // emptied since
    if (logPages >= holdAtLogPages_) {
      holdAtLogPages_ = HoldWritesUntilLogEmptied(conn) ? kMostLogPages : logPages + kMostLogPages;
    }
  }

  // Makes a namespace ready for the writes of a group, inside the first
  // one's savepoint: settings that InitNameSpace could not store in this
  // database (it failed, or the file has been replaced since) are stored
  // first, so that no entry is kept under a namespace of the wrong
  // version; a namespace never initialised gets its row.
  int PrepareNameSpace(Connection* conn, GroupNameSpace* space) {
    const std::string& nameSpace = *space->name;
    int rc = SQLITE_OK;
    NameSpaceSettings pending;
    if (PendingSettings(nameSpace, conn->generation(), &pending)) {
      rc = ApplySettings(conn, nameSpace, pending);
      space->settingsStored = rc == SQLITE_OK;
    }
    if (rc == SQLITE_OK) {
      Statement ensure(conn, sql::kEnsureNamespace);
      ensure.Blob(1, nameSpace);
      ensure.Int(2, kDefaultMaxEntries);
      ensure.Int(3, kDefaultMaxBytes);
      rc = ensure.Run();
    }
    if (rc == SQLITE_OK) {
      Statement limits(conn, sql::kSelectNamespace);
      limits.Blob(1, nameSpace);
      rc = limits.Step();
      if (rc == SQLITE_ROW) {
        space->maxBytes = limits.ColumnInt(sql::kNamespaceMaxBytes);
        rc = SQLITE_OK;
      }
    }
    space->ready = rc == SQLITE_OK;
    return rc;
  }

  // One write of a group, inside its savepoint. *answer: 1 stored (its
  // entry's id in *id), 0 too large for its namespace (what the key held
  // is dropped, so that no older bytes are served in its place).
  // SQLITE_OK, or the failure.
  int StoreEntry(Connection* conn, const WriteGroup::Write& write, const GroupNameSpace& space,
                 long long* id, int* answer) {
    const std::string& nameSpace = *write.nameSpace;
    *answer = 0;
    *id = 0;
    int rc;
    if (write.length > space.maxBytes) {
      Statement drop(conn, sql::kDeleteEntry);
      drop.Blob(1, nameSpace);
      drop.Blob(2, *write.key);
      rc = drop.Run();
      ZqHostLog("FileCache::WriteData", "entry of %d bytes exceeds the limit of namespace %s",
                write.length, Printable(nameSpace).c_str());
      return rc;
    }
    {
      Statement upsert(conn, sql::kUpsertEntry);
      upsert.Blob(1, nameSpace);
      upsert.Blob(2, *write.key);
      upsert.Int(3, write.length);
      upsert.Int(4, write.storedMs);
      upsert.Int(5, write.stamp);
      rc = upsert.Step();
      if (rc != SQLITE_ROW) return rc;
      *id = upsert.ColumnInt(0);
    }
    Statement put(conn, sql::kPutBlob);
    put.Int(1, *id);
    put.Blob(2, write.data, static_cast<std::size_t>(write.length));
    rc = put.Run();
    if (rc == SQLITE_OK) *answer = 1;
    return rc;
  }

  // Stores a namespace's settings in a transaction of its own.
  int StoreSettings(Connection* conn, const std::string& nameSpace,
                    const NameSpaceSettings& settings, LockWait::Mode mode) {
    WriteTransaction txn(conn, &writeGate_, pool_.busyTimeoutMs(), mode);
    int rc = txn.result();
    if (rc == SQLITE_OK) {
      WriteTouches(conn);
      rc = ApplySettings(conn, nameSpace, settings);
    }
    if (rc == SQLITE_OK) {
      evicted_.store(false);
      ChangeScope change(this, {}, true);
      rc = txn.Commit();
    }
    if (rc == SQLITE_OK) MarkApplied(nameSpace, conn->generation());
    return rc;
  }

  // Whether the entry of a kSelectEntry row, which holds the read
  // transaction open, has expired: older than its namespace's age limit
  // (an entry without a namespace has none), or stored further in the
  // future than the slack. SQLITE_OK, or the failure of reading the limit.
  static int Expired(Connection* conn, const std::string& nameSpace, const Statement& row,
                     long long now, bool* expired) {
    *expired = false;
    long long maxAgeDays = 0;
    const unsigned version = conn->DataVersion();
    if (!conn->CachedMaxAge(nameSpace, version, &maxAgeDays)) {
      Statement select(conn, sql::kSelectMaxAge);
      select.Blob(1, nameSpace);
      int rc = select.Step();
      if (rc == SQLITE_ROW) {
        maxAgeDays = select.ColumnInt(0);
      } else if (rc != SQLITE_DONE) {
        return rc;
      }
      conn->RememberMaxAge(nameSpace, version, maxAgeDays);
    }
    if (maxAgeDays <= 0) return SQLITE_OK;
    const long long stored = row.ColumnInt(sql::kEntryStored);
    *expired = stored < now - maxAgeDays * kMsPerDay || stored > now + kFutureSlackMs;
    return SQLITE_OK;
  }

  // Once the namespace is beyond one of its limits, deletes its least
  // recently used entries (never those of keep: the entries just written)
  // until it is at or below both low marks, a 32nd under each limit: a
  // full namespace then evicts once per batch of writes, where one entry
  // per write would cost each write a deletion in every table and index.
  // Inside a write transaction.
  int Evict(Connection* conn, const std::string& nameSpace, const std::vector<long long>& keep) {
    long long maxEntries, maxBytes, entries, bytes;
    {
      Statement select(conn, sql::kSelectNamespace);
      select.Blob(1, nameSpace);
      int rc = select.Step();
      if (rc == SQLITE_DONE) return SQLITE_OK;
      if (rc != SQLITE_ROW) return rc;
      maxEntries = select.ColumnInt(sql::kNamespaceMaxEntries);
      maxBytes = select.ColumnInt(sql::kNamespaceMaxBytes);
      entries = select.ColumnInt(sql::kNamespaceEntries);
      bytes = select.ColumnInt(sql::kNamespaceBytes);
    }
    if (entries <= maxEntries && bytes <= maxBytes) return SQLITE_OK;
    const long long lowEntries = maxEntries - maxEntries / kEvictFraction;
    const long long lowBytes = maxBytes - maxBytes / kEvictFraction;
    std::vector<long long> victims;
    {
      Statement oldest(conn, sql::kSelectOldest);
      oldest.Blob(1, nameSpace);
      while (entries > lowEntries || bytes > lowBytes) {
        int rc = oldest.Step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return rc;
        const long long id = oldest.ColumnInt(0);
        if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
        victims.push_back(id);
        entries -= 1;
        bytes -= oldest.ColumnInt(1);
      }
    }
    if (!victims.empty()) evicted_.store(true);
    Statement drop(conn, sql::kDeleteById);
    for (long long id : victims) {
      drop.Int(1, id);
      int rc = drop.Run();
      if (rc != SQLITE_OK) return rc;
      drop.Reset();
    }
    return SQLITE_OK;
  }

  void RememberSettings(const std::string& nameSpace, const NameSpaceSettings& settings)
      ZQ_EXCLUDES(settingsMutex_) {
    zq::MutexLock lock(&settingsMutex_);
    settings_[nameSpace] = std::make_pair(settings, 0);
  }

  // The settings of nameSpace that the database of the given generation
  // does not hold yet.
  bool PendingSettings(const std::string& nameSpace, int generation, NameSpaceSettings* settings)
      ZQ_EXCLUDES(settingsMutex_) {
    zq::MutexLock lock(&settingsMutex_);
    auto found = settings_.find(nameSpace);
    if (found == settings_.end() || found->second.second == generation) return false;
    *settings = found->second.first;
    return true;
  }

  // Every namespace's settings that the database of the given generation
  // does not hold yet.
  std::vector<std::pair<std::string, NameSpaceSettings>> AllPendingSettings(int generation)
      ZQ_EXCLUDES(settingsMutex_) {
    zq::MutexLock lock(&settingsMutex_);
    std::vector<std::pair<std::string, NameSpaceSettings>> pending;
    for (const auto& entry : settings_) {
      if (entry.second.second != generation) pending.emplace_back(entry.first, entry.second.first);
    }
    return pending;
  }

  // Marks the settings of nameSpace stored in the database of the given
  // generation (that of the connection whose transaction stored them).
  void MarkApplied(const std::string& nameSpace, int generation) ZQ_EXCLUDES(settingsMutex_) {
    zq::MutexLock lock(&settingsMutex_);
    auto found = settings_.find(nameSpace);
    if (found != settings_.end()) found->second.second = generation;
  }

  // Stores a namespace's settings: creates it, or empties it when its
  // version changes and updates its limits; then removes what is expired
  // or beyond the limits. Inside a write transaction.
  int ApplySettings(Connection* conn, const std::string& nameSpace,
                    const NameSpaceSettings& settings) {
    bool exists = false;
    long long storedVersion = 0;
    {
      Statement select(conn, sql::kSelectNamespace);
      select.Blob(1, nameSpace);
      int rc = select.Step();
      if (rc == SQLITE_ROW) {
        exists = true;
        storedVersion = select.ColumnInt(sql::kNamespaceVersion);
      } else if (rc != SQLITE_DONE) {
        return rc;
      }
    }
    int rc = SQLITE_OK;
    if (!exists) {
      Statement insert(conn, sql::kInsertNamespace);
      BindSettings(&insert, nameSpace, settings);
      rc = insert.Run();
    } else {
      if (storedVersion != settings.version) {
        Statement clear(conn, sql::kDeleteNamespaceEntries);
        clear.Blob(1, nameSpace);
        rc = clear.Run();
        if (rc == SQLITE_OK) {
          ZqHostLog("FileCache::InitNameSpace", "namespace %s emptied: version %lld -> %d",
                    Printable(nameSpace).c_str(), storedVersion, settings.version);
        }
      }
      if (rc == SQLITE_OK) {
        Statement update(conn, sql::kUpdateNamespace);
        BindSettings(&update, nameSpace, settings);
        rc = update.Run();
      }
    }
    if (rc == SQLITE_OK && settings.maxAgeDays > 0) {
      const long long now = NowMs();
      Statement expire(conn, sql::kDeleteExpired);
      expire.Blob(1, nameSpace);
      expire.Int(2, now - settings.maxAgeDays * kMsPerDay);
      expire.Int(3, now + kFutureSlackMs);
      rc = expire.Run();
    }
    if (rc == SQLITE_OK) rc = Evict(conn, nameSpace, {});
    return rc;
  }

  int Fail(Connection* conn, const char* operation, const std::string& nameSpace,
           const std::string& key = std::string()) {
    if (conn->writeRefused()) return 0;  // a read-only database: logged once when opened
    ZqHostLog(operation, "namespace %s key %s: %s", Printable(nameSpace).c_str(),
              Printable(key).c_str(), conn->Error());
    return 0;
  }

  // A recency stamp: milliseconds since the epoch (nowMs) times 1000, plus
  // a counter that keeps the stamps of this process strictly increasing.
  long long NextStamp(long long nowMs) {
    long long now = StampOf(nowMs);
    long long last = lastStamp_.load();
    long long next;
    do {
      next = std::max(now, last + 1);
    } while (!lastStamp_.compare_exchange_weak(last, next));
    return next;
  }

  static std::size_t ChangeBucket(const std::string& nameSpace, const std::string& key) {
    return (std::hash<std::string>()(key) * 31 + std::hash<std::string>()(nameSpace)) %
           kChangeBuckets;
  }
  // Around a commit: the change counts of the keys it changes (of all
  // keys, when all is set) are odd from before the commit until after it,
  // and have moved on by two once it is over. A read that remembers its
  // counts from before its read, even, thus sees any commit of this
  // process that its bytes may predate.
  class ChangeScope {
   public:
    ChangeScope(FileCache* cache, std::vector<std::size_t> buckets, bool all)
        : cache_(cache), buckets_(std::move(buckets)), all_(all) {
      std::sort(buckets_.begin(), buckets_.end());
      buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());
      Step();
    }
    ~ChangeScope() { Step(); }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

   private:
    void Step() {
      for (std::size_t bucket : buckets_) {
        cache_->changes_[bucket].fetch_add(1, std::memory_order_acq_rel);
      }
      if (all_) cache_->allChanges_.fetch_add(1, std::memory_order_acq_rel);
    }
    FileCache* const cache_;
    std::vector<std::size_t> buckets_;
    const bool all_;
  };

  // Remembers a read of this thread; the change counts are those read
  // before it.
  void RememberRead(const std::string& nameSpace, const std::string& key, const char* data,
                    int length, long long used, std::uint64_t keyChanges,
                    std::uint64_t allChanges) {
    RecentReads& recent = tlsRecentReads;
    RecentRead* slot = nullptr;
    for (RecentRead& read : recent.reads) {
      if (read.valid && read.key == key && read.nameSpace == nameSpace) slot = &read;
    }
    if (!slot) {
      slot = &recent.reads[recent.next];
      recent.next = (recent.next + 1) % kRecentReads;
    }
    slot->nameSpace = nameSpace;
    slot->key = key;
    slot->bytes.assign(data, static_cast<std::size_t>(length));
    slot->used = used;
    slot->keyChanges = keyChanges;
    slot->allChanges = allChanges;
    slot->at = std::chrono::steady_clock::now();
    slot->valid = true;
  }

  // Whether this thread read exactly data from key just now, and this
  // process has not changed the key since; its last use in *used.
  bool ReadJustNow(const std::string& nameSpace, const std::string& key, const char* data,
                   int length, long long* used) {
    for (RecentRead& read : tlsRecentReads.reads) {
      if (!read.valid || read.key != key || read.nameSpace != nameSpace) continue;
      const bool same =
          read.bytes.size() == static_cast<std::size_t>(length) &&
          (length == 0 || std::memcmp(read.bytes.data(), data, read.bytes.size()) == 0) &&
          std::chrono::steady_clock::now() - read.at < kRecentReadWindow &&
          read.keyChanges == changes_[ChangeBucket(nameSpace, key)].load(std::memory_order_acquire) &&
          read.allChanges == allChanges_.load(std::memory_order_acquire);
      if (!same) read.valid = false;
      *used = read.used;
      return same;
    }
    return false;
  }

  // A hit (or an identical write) of an entry last used at stamp used:
  // queued for the worker when that is older than the resolution (or in
  // the future beyond the slack).
  void NoteUse(const std::string& nameSpace, const std::string& key, long long used,
               long long now) {
    if (used >= StampOf(now - kRecencyResolutionMs) && used <= StampOf(now + kFutureSlackMs)) {
      return;
    }
    if (recency_.Add(nameSpace, key, NextStamp(now))) {
      worker_.Post(CacheWorker::kRecency);
    } else {
      worker_.PostBy(CacheWorker::kRecency, CacheWorker::Clock::now() + RecencyQueue::kMaxDelay);
    }
  }

  // An expired entry that a read found, for the worker to remove.
  void QueueExpired(long long id, long long stored) ZQ_EXCLUDES(expiredMutex_) {
    {
      zq::MutexLock lock(&expiredMutex_);
      if (expired_.size() >= kMaxExpiredQueued) return;
      expired_.emplace_back(id, stored);
    }
    worker_.Post(CacheWorker::kExpired);
  }

  // Writes the queued recency in a transaction of its own. What cannot be
  // written is dropped: it orders eviction only. False when another
  // process held the write lock.
  bool WriteQueuedUses(Connection* conn, LockWait::Mode mode) {
    WriteTransaction txn(conn, &writeGate_, pool_.busyTimeoutMs(), mode);
    if (!txn.begun()) return !IsBusy(txn.result());
    WriteTouches(conn);
    txn.Commit();
    return true;
  }

  // Writes the queued recency; inside a write transaction.
  void WriteTouches(Connection* conn) {
    if (recency_.Empty()) return;
    const long long now = NowMs();
    for (const RecencyQueue::Touch& touch : recency_.Take()) {
      Statement update(conn, sql::kTouch);
      update.Blob(1, touch.nameSpace);
      update.Blob(2, touch.key);
      update.Int(3, touch.stamp);
      update.Int(4, StampOf(now + kFutureSlackMs));
      if (update.Run() != SQLITE_OK) break;
    }
  }

  // CacheWorker::Runner: the background work, on the worker's thread. It
  // never waits for another process's lock but to store settings (and that
  // once, through the gate).
  void RunWork(unsigned work) override {
    Lease lease(&pool_);
    Connection* conn = Ready(&lease);
    if (!conn) return;
    if (work & CacheWorker::kSettings) {
      for (const auto& entry : AllPendingSettings(conn->generation())) {
        StoreSettings(conn, entry.first, entry.second, LockWait::kGated);
      }
    }
    if (work & CacheWorker::kRecency) {
      if (!WriteQueuedUses(conn, LockWait::kTryOnce)) {
        worker_.PostBy(CacheWorker::kRecency, CacheWorker::Clock::now() + kRecencyRetry);
      }
    }
    if (work & CacheWorker::kExpired) RemoveExpired(conn);
    if (work & CacheWorker::kCheckpoint) Checkpoint(conn);
  }

  void RemoveExpired(Connection* conn) ZQ_EXCLUDES(expiredMutex_) {
    std::vector<std::pair<long long, long long>> expired;
    {
      zq::MutexLock lock(&expiredMutex_);
      expired.swap(expired_);
    }
    if (expired.empty()) return;
    WriteTransaction txn(conn, &writeGate_, pool_.busyTimeoutMs(), LockWait::kTryOnce);
    if (!txn.begun()) return;  // read again, they are queued again
    Statement drop(conn, sql::kDeleteEntryById);
    for (const auto& entry : expired) {
      drop.Int(1, entry.first);
      drop.Int(2, entry.second);
      if (drop.Run() != SQLITE_OK) return;
      drop.Reset();
    }
    ChangeScope change(this, {}, true);
    txn.Commit();
  }

  // A passive checkpoint: copies what it can of the log into the database
  // without waiting for readers or writers. A failure is logged when it
  // starts or changes, and the end of failures once.
  void Checkpoint(Connection* conn) {
    int logPages = 0;
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(conn->db(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                       &logPages, &copied);
    const auto now = CacheWorker::Clock::now();
    if (rc == SQLITE_OK && logPages >= kRestartPages && now >= nextRestart_) {
      rc = RestartLog(conn);
      if (IsBusy(rc)) {
        // The readers did not let it: again soon, and less often while
        // they keep it (a reader of another process in a long transaction),
        // since each try holds this process's writes back for a moment.
        // Commits ask for checkpoints all the while; they wait for this.
        nextRestart_ = now + restartRetry_;
        worker_.PostBy(CacheWorker::kCheckpoint, nextRestart_);
        restartRetry_ = std::min(restartRetry_ * 2, kLongestRestartRetry);
      } else {
        restartRetry_ = kRestartRetry;
      }
    }
    std::string failure;
    if (rc != SQLITE_OK && !IsBusy(rc)) {
      failure = std::string(sqlite3_errstr(rc)) + " (" + sqlite3_errmsg(conn->db()) + ")";
    }
    if (failure == checkpointFailure_) return;
    const char* path = sqlite3_db_filename(conn->db(), "main");
    if (failure.empty()) {
      ZqHostLog("FileCache::Checkpoint", "checkpoints of the cache database %s succeed again",
                path ? path : "");
    } else {
      ZqHostLog("FileCache::Checkpoint", "checkpoint of the cache database %s failed: %s",
                path ? path : "", failure.c_str());
    }
    checkpointFailure_ = failure;
  }

  // After a passive checkpoint: the rest of the log copied, and the log
  // emptied. Writers only ever append to the log while readers come and
  // go; SQLite starts it again only when a write begins while it is copied
  // whole, which queries that keep reading (and writes that keep coming)
  // keep from happening, so it would grow with every write for as long as
  // the cache is busy. So the process's writers are held back for this
  // (they wait for their turn, not for the lock), the readers of the log
  // are waited for briefly (one of another process that stays longer
  // leaves the log to the next try), and the log file is cut to nothing.
  static int RestartLog(Connection* conn) {
    zq::MutexLock turn(&ProcessWriteTurn());
    const int busyTimeoutMs = conn->busyTimeoutMs();
    conn->SetBusyTimeout(kRestartWaitMs);
    const int rc = sqlite3_wal_checkpoint_v2(conn->db(), "main", SQLITE_CHECKPOINT_TRUNCATE,
                                             nullptr, nullptr);
    conn->SetBusyTimeout(busyTimeoutMs);
    return rc;
  }

  // On the leader of a write group that finds the log at holdAtLogPages_:
  // the worker's checkpoints fall behind the writes, so the writes wait,
  // for at most kMostRestartWait, until the log is emptied (by this
  // thread, once the worker's checkpoint lets it). False when it was not:
  // a reader of another process keeps the log, and the writes go on
  // without waiting again until the log has grown by kMostLogPages more.
  bool HoldWritesUntilLogEmptied(Connection* conn) {
    const auto deadline = std::chrono::steady_clock::now() + kMostRestartWait;
    for (;;) {
      const int rc = RestartLog(conn);
      if (!IsBusy(rc)) return rc == SQLITE_OK;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ZqBlockingScope blocking;
      std::this_thread::sleep_for(kRestartPause);
    }
  }

  ConnectionPool pool_;
  RecencyQueue recency_;
  WriteGroup writes_;
  LockWaitGate writeGate_{"writes"};
  LockWaitGate readGate_{"reads"};
  CacheWorker worker_{this};

  zq::Mutex settingsMutex_;
  // InitNameSpace's settings of each namespace, and the generation of the
  // database that holds them (0: none yet).
  std::map<std::string, std::pair<NameSpaceSettings, int>> settings_ ZQ_GUARDED_BY(settingsMutex_);

  zq::Mutex expiredMutex_;
  // Expired entries that reads found: id and time stored.
  std::vector<std::pair<long long, long long>> expired_ ZQ_GUARDED_BY(expiredMutex_);

  // The last checkpoint's failure as logged ("" none); the worker's alone.
  std::string checkpointFailure_;
  // When a log that its readers kept may be tried again, and the pause
  // after the next such try; the worker's alone.
  CacheWorker::Clock::time_point nextRestart_;
  std::chrono::milliseconds restartRetry_ = kRestartRetry;

  std::atomic<long long> lastStamp_{0};
  // Pages in the write-ahead log after the last commit.
  std::atomic<int> logPages_{0};
  // The log's length at which a leader holds the writes back; the
  // leaders' alone (one at a time).
  int holdAtLogPages_ = kMostLogPages;

  // Changes committed by this process: of the keys of each bucket, and of
  // keys of any name (evictions, cleared or emptied namespaces, expired
  // entries removed).
  std::atomic<std::uint64_t> changes_[kChangeBuckets] = {};
  std::atomic<std::uint64_t> allChanges_{0};
  // Set by an eviction inside the transaction of the thread that commits.
  std::atomic<bool> evicted_{false};
};

FileCache* Instance() {
  // Never destroyed: query threads may still use it while the process
  // exits. At exit the queued recency is written and idle connections close.
  static FileCache* instance = [] {
    auto* cache = new FileCache;
    std::atexit([] { Instance()->Shutdown(); });
    return cache;
  }();
  return instance;
}

}  // namespace

}  // namespace cachedb

IFileCache* AfxGetFileCache() { return cachedb::Instance(); }

std::string zqfilecache::DatabasePath() { return cachedb::Instance()->DatabasePath(); }

std::string zqfilecache::DatabasePathIn(const std::string& directory) {
  return cachedb::DatabasePathIn(directory);
}

void zqfilecache::SetReadObserver(ReadObserver observer, void* context) {
  cachedb::Reads().Set(observer, context);
}

std::vector<zqfilecache::StorageEvent> zqfilecache::StorageEvents() {
  return cachedb::Instance()->StorageEvents();
}

void ZqFileCacheAdvanceCheckClock(int ms) {
  if (ms > 0) cachedb::g_checkClockOffsetMs.fetch_add(ms);
}

bool ZqFileCacheWaitForWorker(int timeoutMs) {
  return cachedb::Instance()->WaitForWorker(timeoutMs);
}
