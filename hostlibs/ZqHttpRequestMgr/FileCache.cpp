// The host's persistent file cache on SQLite: its operations. The storage
// format, the meaning of InitNameSpace's integers and the settings are
// described in docs/file-cache.md.
//
// One database file, ZqFileCache.sqlite, in the cache directory, opened in
// WAL mode. Entries live in two tables: "entries" holds the small row of a
// key (size, time stored, recency) and "blobs" the data, so that a change
// of recency never rewrites the data. Triggers keep each namespace's entry
// count and byte total in "namespaces" up to date in the same transaction
// as the change, so the limits are checked without scanning.
//
// The pieces, each with its own lock: the connections in ConnectionPool
// (borrowed for one call), the recency of hits in RecencyQueue (written in
// batches), this process's turn to write in SqliteConnection
// (ProcessWriteTurn), and the waits for another process's locks in
// LockWaitGate. The namespaces' settings are guarded here.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ConnectionPool.h"
#include "FileCacheTesting.h"
#include "IFileCache.h"
#include "LockWaitGate.h"
#include "RecencyQueue.h"
#include "SqliteConnection.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"
#include "ZqMutex.h"
#include "ZqObserverSlot.h"

namespace zq_filecache {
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

// How far ZqFileCacheAdvanceCheckClock has moved the check clock.
std::atomic<long long> g_checkClockOffsetMs{0};

std::chrono::steady_clock::time_point CheckClockNow() {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(g_checkClockOffsetMs.load(std::memory_order_relaxed));
}

// The namespace's age limit is not joined in: each connection keeps it
// (see Connection::CachedMaxAge): joined in, it costs a read a quarter more.
const char kSelectEntry[] =
    "SELECT e.id, e.stored, b.data FROM entries e JOIN blobs b ON b.id = e.id"
    " WHERE e.ns = ?1 AND e.key = ?2";
const char kSelectMaxAge[] = "SELECT max_age_days FROM namespaces WHERE name = ?1";
const char kEnsureNamespace[] =
    "INSERT OR IGNORE INTO namespaces(name, version, max_age_days, max_entries,"
    " max_bytes, flags) VALUES(?1, 0, 0, ?2, ?3, 0)";
const char kSelectNamespace[] =
    "SELECT version, max_age_days, max_entries, max_bytes, entries, bytes"
    " FROM namespaces WHERE name = ?1";
const char kUpsertEntry[] =
    "INSERT INTO entries(ns, key, size, stored, used) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(ns, key) DO UPDATE SET size = excluded.size,"
    " stored = excluded.stored, used = excluded.used RETURNING id";
const char kPutBlob[] = "INSERT OR REPLACE INTO blobs(id, data) VALUES(?1, ?2)";
const char kDeleteEntry[] = "DELETE FROM entries WHERE ns = ?1 AND key = ?2";
const char kDeleteEntryById[] = "DELETE FROM entries WHERE id = ?1 AND stored = ?2";
const char kSelectOldest[] =
    "SELECT id, size FROM entries WHERE ns = ?1 AND id <> ?2 ORDER BY used, id";
const char kDeleteById[] = "DELETE FROM entries WHERE id = ?1";
const char kDeleteExpired[] = "DELETE FROM entries WHERE ns = ?1 AND stored < ?2";
const char kTouch[] = "UPDATE entries SET used = ?3 WHERE ns = ?1 AND key = ?2 AND used < ?3";

long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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

class FileCache final : public IFileCache {
 public:
  FileCache() = default;

  int SetCacheDirectory(const std::string& directory) override {
    return pool_.SetDirectory(directory);
  }

  int InitNameSpace(std::string nameSpace, int version, int maxAgeDays, int maxEntries,
                    int maxBytes, int flags) override {
    NameSpaceSettings settings;
    settings.version = version;
    settings.maxAgeDays = maxAgeDays < 0 ? 0 : maxAgeDays;
    settings.maxEntries = maxEntries <= 0 ? kDefaultMaxEntries : maxEntries;
    settings.maxBytes = maxBytes <= 0 ? kDefaultMaxBytes : maxBytes;
    settings.flags = flags;
    // Kept even when this call fails: the namespace's next write applies
    // them.
    RememberSettings(nameSpace, settings);
    Lease lease(&pool_);
    Connection* conn = lease.get();
    if (conn && conn->CheckMoved()) conn = lease.Renew();
    if (!conn) return 0;

    const LockWaitGate::Wait writeWait = PrepareWrite(conn);
    WriteTransaction txn(conn);
    AfterWrite(writeWait, txn.result());
    if (!txn.begun()) return Fail(conn, "FileCache::InitNameSpace", nameSpace);
    ApplyTouches(conn);
    int rc = ApplySettings(conn, nameSpace, settings);
    if (rc == SQLITE_OK) rc = txn.Commit();
    if (rc != SQLITE_OK) return Fail(conn, "FileCache::InitNameSpace", nameSpace);
    MarkApplied(nameSpace, conn->generation());
    return 1;
  }

  int WriteData(std::string nameSpace, std::string key, const char* data, int length,
                int /*flags*/) override {
    if (length < 0 || (length > 0 && !data)) return 0;
    Lease lease(&pool_);
    Connection* conn = lease.get();
    // Anything written goes into the file at the path: a connection whose
    // file has moved away is given back for one to the path's file. Asked at
    // most once a call: now when the connection's last answer is old, and
    // otherwise only before something is written (below).
    bool moveChecked = false;
    const auto atPath = [&]() -> bool {
      if (!moveChecked) {
        moveChecked = true;
        if (conn->CheckMoved()) conn = lease.Renew();
      }
      return conn != nullptr;
    };
    if (conn && conn->MoveCheckDue(CheckClockNow(), kMoveCheckInterval)) {
      atPath();
    }
    if (!conn) return 0;
    long long now = NowMs();
    long long stamp = NextStamp(now);

    // Bytes identical to those stored (and not yet expired) cost no write:
    // only their recency is queued.
    bool identical = false;
    {
      const LockWaitGate::Wait readWait = PrepareRead(conn);
      Statement select(conn, kSelectEntry);
      select.Blob(1, nameSpace);
      select.Blob(2, key);
      int rc = select.Step();
      AfterRead(readWait, rc);
      if (rc == SQLITE_ROW) {
        bool expired = false;
        rc = Expired(conn, nameSpace, select, now, &expired);
        if (rc != SQLITE_OK) return Fail(conn, "FileCache::WriteData", nameSpace, key);
        if (!expired && select.ColumnSize(2) == length) {
          const void* stored = select.ColumnBlob(2);
          identical = length == 0 ||
                      (stored && std::memcmp(stored, data, static_cast<std::size_t>(length)) == 0);
        }
      } else if (rc != SQLITE_DONE) {
        return Fail(conn, "FileCache::WriteData", nameSpace, key);
      }
    }
    if (identical) {
      if (recency_.Add(nameSpace, key, stamp) && atPath()) ApplyQueuedTouches(conn);
      return 1;
    }
    if (!atPath()) return 0;

    const LockWaitGate::Wait writeWait = PrepareWrite(conn);
    WriteTransaction txn(conn);
    AfterWrite(writeWait, txn.result());
    if (!txn.begun()) return Fail(conn, "FileCache::WriteData", nameSpace, key);
    ApplyTouches(conn);
    // Settings that InitNameSpace could not store in this database (it
    // failed, or the file has been replaced since) are stored first, so that
    // the entry is not kept under a namespace of the wrong version.
    NameSpaceSettings pending;
    const bool applying = PendingSettings(nameSpace, conn->generation(), &pending);
    int rc = applying ? ApplySettings(conn, nameSpace, pending) : SQLITE_OK;
    if (rc == SQLITE_OK) {
      Statement ensure(conn, kEnsureNamespace);
      ensure.Blob(1, nameSpace);
      ensure.Int(2, kDefaultMaxEntries);
      ensure.Int(3, kDefaultMaxBytes);
      rc = ensure.Run();
    }
    long long maxBytes = kDefaultMaxBytes;
    if (rc == SQLITE_OK) {
      Statement limits(conn, kSelectNamespace);
      limits.Blob(1, nameSpace);
      rc = limits.Step();
      if (rc == SQLITE_ROW) {
        maxBytes = limits.ColumnInt(3);
        rc = SQLITE_OK;
      }
    }
    if (rc == SQLITE_OK && length > maxBytes) {
      // Too large for the namespace: not stored, and what the key held is
      // dropped so that no older bytes are served in its place.
      Statement drop(conn, kDeleteEntry);
      drop.Blob(1, nameSpace);
      drop.Blob(2, key);
      rc = drop.Run();
      if (rc == SQLITE_OK) rc = txn.Commit();
      if (rc == SQLITE_OK && applying) MarkApplied(nameSpace, conn->generation());
      ZqHostLog("FileCache::WriteData", "entry of %d bytes exceeds the limit of namespace %s",
                length, Printable(nameSpace).c_str());
      return 0;
    }
    long long id = 0;
    if (rc == SQLITE_OK) {
      Statement upsert(conn, kUpsertEntry);
      upsert.Blob(1, nameSpace);
      upsert.Blob(2, key);
      upsert.Int(3, length);
      upsert.Int(4, now);
      upsert.Int(5, stamp);
      rc = upsert.Step();
      if (rc == SQLITE_ROW) {
        id = upsert.ColumnInt(0);
        rc = SQLITE_OK;
      }
    }
    if (rc == SQLITE_OK) {
      Statement put(conn, kPutBlob);
      put.Int(1, id);
      put.Blob(2, data, static_cast<std::size_t>(length));
      rc = put.Run();
    }
    if (rc == SQLITE_OK) rc = Evict(conn, nameSpace, id);
    if (rc == SQLITE_OK) rc = txn.Commit();
    if (rc != SQLITE_OK) return Fail(conn, "FileCache::WriteData", nameSpace, key);
    if (applying) MarkApplied(nameSpace, conn->generation());
    return 1;
  }

  int RemoveData(std::string nameSpace, std::string key) override {
    Lease lease(&pool_);
    Connection* conn = lease.get();
    if (!conn) return 0;
    const LockWaitGate::Wait writeWait = PrepareWrite(conn);
    Statement drop(conn, kDeleteEntry);
    drop.Blob(1, nameSpace);
    drop.Blob(2, key);
    const int rc = drop.Run();
    AfterWrite(writeWait, rc);
    if (rc != SQLITE_OK) return Fail(conn, "FileCache::RemoveData", nameSpace, key);
    return sqlite3_changes(conn->db()) > 0 ? 1 : 0;
  }

  int ClearNameSpace(std::string nameSpace) override {
    Lease lease(&pool_);
    Connection* conn = lease.get();
    if (!conn) return 0;
    const LockWaitGate::Wait writeWait = PrepareWrite(conn);
    Statement clear(conn, "DELETE FROM entries WHERE ns = ?1");
    clear.Blob(1, nameSpace);
    const int rc = clear.Run();
    AfterWrite(writeWait, rc);
    if (rc != SQLITE_OK) return Fail(conn, "FileCache::ClearNameSpace", nameSpace);
    return 1;
  }

  int ReadData(std::string nameSpace, std::string key, const char** buffer) override {
    if (!buffer) return -1;
    *buffer = nullptr;
    Lease lease(&pool_);
    Connection* conn = lease.get();
    if (!conn) return -1;
    long long now = NowMs();
    long long expiredId = 0;
    long long expiredStored = 0;
    int length = 0;
    {
      const LockWaitGate::Wait readWait = PrepareRead(conn);
      Statement select(conn, kSelectEntry);
      select.Blob(1, nameSpace);
      select.Blob(2, key);
      int rc = select.Step();
      AfterRead(readWait, rc);
      if (rc == SQLITE_DONE) return 0;
      bool expired = false;
      if (rc == SQLITE_ROW) rc = Expired(conn, nameSpace, select, now, &expired);
      if (rc != SQLITE_OK) {
        Fail(conn, "FileCache::ReadData", nameSpace, key);
        return -1;
      }
      if (expired) {
        expiredId = select.ColumnInt(0);
        expiredStored = select.ColumnInt(1);
      } else {
        length = select.ColumnSize(2);
        const void* data = select.ColumnBlob(2);
        tlsReadBuffer.resize(static_cast<std::size_t>(length) + 1);
        if (length > 0) std::memcpy(tlsReadBuffer.data(), data, static_cast<std::size_t>(length));
        tlsReadBuffer[static_cast<std::size_t>(length)] = '\0';
      }
    }
    if (expiredId != 0) {
      const LockWaitGate::Wait writeWait = PrepareWrite(conn);
      Statement drop(conn, kDeleteEntryById);
      drop.Int(1, expiredId);
      drop.Int(2, expiredStored);
      AfterWrite(writeWait, drop.Run());
      return 0;
    }
    // An empty entry is found but has no bytes: 0 with a non-null buffer.
    *buffer = tlsReadBuffer.data();
    if (recency_.Add(nameSpace, key, NextStamp(now))) ApplyQueuedTouches(conn);
    if (Reads().IsSet()) Reads().Notify(nameSpace, key, length);
    return length;
  }

  int GetStats(const std::string& nameSpace, FileCacheStats* stats) override {
    if (!stats) return 0;
    Lease lease(&pool_);
    Connection* conn = lease.get();
    if (!conn) return 0;
    const LockWaitGate::Wait readWait = PrepareRead(conn);
    Statement select(conn, kSelectNamespace);
    select.Blob(1, nameSpace);
    int rc = select.Step();
    AfterRead(readWait, rc);
    if (rc == SQLITE_ROW) {
      stats->maxEntries = select.ColumnInt(2);
      stats->maxBytes = select.ColumnInt(3);
      stats->entries = select.ColumnInt(4);
      stats->bytes = select.ColumnInt(5);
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
    Connection* conn = lease.get();
    if (!conn) return -1;
    if (!recency_.Empty()) ApplyQueuedTouches(conn, true);
    const LockWaitGate::Wait readWait = PrepareRead(conn);
    Statement select(conn, "SELECT key FROM entries WHERE ns = ?1 ORDER BY used DESC, id DESC");
    select.Blob(1, nameSpace);
    int count = 0;
    int rc;
    std::vector<std::string> found;
    while ((rc = select.Step()) == SQLITE_ROW) {
      found.push_back(select.ColumnBytes(0));
      ++count;
    }
    AfterRead(readWait, rc);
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
      Connection* conn = lease.get();
      if (!conn) {
        problem("the cache database cannot be opened in " + pool_.Directory());
      } else {
        PrepareRead(conn);
        {
          Statement check(conn, "PRAGMA integrity_check");
          int rc;
          while ((rc = check.Step()) == SQLITE_ROW) {
            std::string line = check.ColumnBytes(0);
            if (line != "ok") problem("integrity: " + line);
          }
          if (rc != SQLITE_DONE) problem(std::string("integrity check failed: ") + conn->Error());
        }
        {
          Statement counts(conn,
                           "SELECT n.name, n.entries, n.bytes, count(e.id),"
                           " coalesce(sum(e.size), 0) FROM namespaces n"
                           " LEFT JOIN entries e ON e.ns = n.name GROUP BY n.name");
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
          Statement torn(conn,
                         "SELECT e.ns, e.key, e.size, length(b.data) FROM entries e"
                         " LEFT JOIN blobs b ON b.id = e.id"
                         " WHERE b.id IS NULL OR length(b.data) <> e.size");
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
          Statement orphans(conn,
                            "SELECT count(*) FROM blobs b LEFT JOIN entries e ON e.id = b.id"
                            " WHERE e.id IS NULL");
          if (orphans.Step() == SQLITE_ROW && orphans.ColumnInt(0) > 0) {
            problem(std::to_string(orphans.ColumnInt(0)) + " data rows without an entry");
          }
        }
        {
          Statement homeless(conn,
                             "SELECT count(*) FROM entries e LEFT JOIN namespaces n"
                             " ON n.name = e.ns WHERE n.name IS NULL");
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

  // Applies queued recency and closes the idle connections (at exit).
  void Shutdown() {
    if (!pool_.EverOpened()) return;
    if (!recency_.Empty()) {
      Lease lease(&pool_);
      if (Connection* conn = lease.get()) ApplyQueuedTouches(conn, true);
    }
    pool_.CloseIdle();
  }

 private:
  // Before a call's reads and writes: how long they wait for a lock of
  // another process (not at all while that kind of call is gated).
  LockWaitGate::Wait PrepareRead(Connection* conn) { return Prepare(&readGate_, conn); }
  LockWaitGate::Wait PrepareWrite(Connection* conn) { return Prepare(&writeGate_, conn); }
  LockWaitGate::Wait Prepare(LockWaitGate* gate, Connection* conn) {
    const LockWaitGate::Wait wait = gate->Begin(pool_.busyTimeoutMs());
    conn->SetBusyTimeout(wait.timeoutMs);
    return wait;
  }
  // After the step that took the lock: whether it was held.
  void AfterRead(const LockWaitGate::Wait& wait, int rc) { NoteLock(&readGate_, wait, rc); }
  void AfterWrite(const LockWaitGate::Wait& wait, int rc) { NoteLock(&writeGate_, wait, rc); }
  void NoteLock(LockWaitGate* gate, const LockWaitGate::Wait& wait, int rc) {
    const bool busy = IsBusy(rc);
    const bool got = rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (gate->Matters(wait, busy, got)) gate->Record(busy, DatabasePath());
  }

  // Whether the entry of a kSelectEntry row, which holds the read
  // transaction open, is older than its namespace's age limit (an entry
  // without a namespace has none). SQLITE_OK, or the failure of reading the
  // limit.
  static int Expired(Connection* conn, const std::string& nameSpace, const Statement& row,
                     long long now, bool* expired) {
    *expired = false;
    long long maxAgeDays = 0;
    const unsigned version = conn->DataVersion();
    if (!conn->CachedMaxAge(nameSpace, version, &maxAgeDays)) {
      Statement select(conn, kSelectMaxAge);
      select.Blob(1, nameSpace);
      int rc = select.Step();
      if (rc == SQLITE_ROW) {
        maxAgeDays = select.ColumnInt(0);
      } else if (rc != SQLITE_DONE) {
        return rc;
      }
      conn->RememberMaxAge(nameSpace, version, maxAgeDays);
    }
    *expired = maxAgeDays > 0 && row.ColumnInt(1) < now - maxAgeDays * kMsPerDay;
    return SQLITE_OK;
  }

  // Once the namespace is beyond one of its limits, deletes its least
  // recently used entries (never keepId) until it is at or below both low
  // marks, a 32nd under each limit: a full namespace then evicts once per
  // batch of writes, where one entry per write would cost each write a
  // deletion in every table and index. Inside a write transaction.
  static int Evict(Connection* conn, const std::string& nameSpace, long long keepId) {
    long long maxEntries, maxBytes, entries, bytes;
    {
      Statement select(conn, kSelectNamespace);
      select.Blob(1, nameSpace);
      int rc = select.Step();
      if (rc == SQLITE_DONE) return SQLITE_OK;
      if (rc != SQLITE_ROW) return rc;
      maxEntries = select.ColumnInt(2);
      maxBytes = select.ColumnInt(3);
      entries = select.ColumnInt(4);
      bytes = select.ColumnInt(5);
    }
    if (entries <= maxEntries && bytes <= maxBytes) return SQLITE_OK;
    const long long lowEntries = maxEntries - maxEntries / kEvictFraction;
    const long long lowBytes = maxBytes - maxBytes / kEvictFraction;
    std::vector<long long> victims;
    {
      Statement oldest(conn, kSelectOldest);
      oldest.Blob(1, nameSpace);
      oldest.Int(2, keepId);
      while (entries > lowEntries || bytes > lowBytes) {
        int rc = oldest.Step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return rc;
        victims.push_back(oldest.ColumnInt(0));
        entries -= 1;
        bytes -= oldest.ColumnInt(1);
      }
    }
    Statement drop(conn, kDeleteById);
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
  static int ApplySettings(Connection* conn, const std::string& nameSpace,
                           const NameSpaceSettings& settings) {
    bool exists = false;
    long long storedVersion = 0;
    {
      Statement select(conn, kSelectNamespace);
      select.Blob(1, nameSpace);
      int rc = select.Step();
      if (rc == SQLITE_ROW) {
        exists = true;
        storedVersion = select.ColumnInt(0);
      } else if (rc != SQLITE_DONE) {
        return rc;
      }
    }
    int rc = SQLITE_OK;
    if (!exists) {
      Statement insert(conn,
                       "INSERT INTO namespaces(name, version, max_age_days, max_entries,"
                       " max_bytes, flags) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
      BindSettings(&insert, nameSpace, settings);
      rc = insert.Run();
    } else {
      if (storedVersion != settings.version) {
        Statement clear(conn, "DELETE FROM entries WHERE ns = ?1");
        clear.Blob(1, nameSpace);
        rc = clear.Run();
        if (rc == SQLITE_OK) {
          ZqHostLog("FileCache::InitNameSpace", "namespace %s emptied: version %lld -> %d",
                    Printable(nameSpace).c_str(), storedVersion, settings.version);
        }
      }
      if (rc == SQLITE_OK) {
        // Only a real change writes the row.
        Statement update(conn,
                         "UPDATE namespaces SET version = ?2, max_age_days = ?3,"
                         " max_entries = ?4, max_bytes = ?5, flags = ?6 WHERE name = ?1"
                         " AND (version, max_age_days, max_entries, max_bytes, flags)"
                         " IS NOT (?2, ?3, ?4, ?5, ?6)");
        BindSettings(&update, nameSpace, settings);
        rc = update.Run();
      }
    }
    if (rc == SQLITE_OK && settings.maxAgeDays > 0) {
      Statement expire(conn, kDeleteExpired);
      expire.Blob(1, nameSpace);
      expire.Int(2, NowMs() - settings.maxAgeDays * kMsPerDay);
      rc = expire.Run();
    }
    if (rc == SQLITE_OK) rc = Evict(conn, nameSpace, 0);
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
    long long now = nowMs * 1000;
    long long last = lastStamp_.load();
    long long next;
    do {
      next = std::max(now, last + 1);
    } while (!lastStamp_.compare_exchange_weak(last, next));
    return next;
  }

  // Writes the queued recency in a transaction of its own: by one thread at
  // a time, unless wait is set (the others go on). Recency that cannot be
  // written is dropped: it orders eviction only.
  void ApplyQueuedTouches(Connection* conn, bool wait = false) {
    const bool claimed = recency_.TryClaimWrite();
    if (!claimed && !wait) return;
    {
      const LockWaitGate::Wait writeWait = PrepareWrite(conn);
      WriteTransaction txn(conn);
      AfterWrite(writeWait, txn.result());
      if (txn.begun()) {
        ApplyTouches(conn);
        txn.Commit();
      }
    }
    if (claimed) recency_.EndWrite();
  }

  // Writes the queued recency; inside a write transaction.
  void ApplyTouches(Connection* conn) {
    for (const RecencyQueue::Touch& touch : recency_.Take()) {
      Statement update(conn, kTouch);
      update.Blob(1, touch.nameSpace);
      update.Blob(2, touch.key);
      update.Int(3, touch.stamp);
      if (update.Run() != SQLITE_OK) break;
    }
  }

  ConnectionPool pool_;
  RecencyQueue recency_;
  LockWaitGate writeGate_{"writes"};
  LockWaitGate readGate_{"reads"};

  zq::Mutex settingsMutex_;
  // InitNameSpace's settings of each namespace, and the generation of the
  // database that holds them (0: none yet).
  std::map<std::string, std::pair<NameSpaceSettings, int>> settings_ ZQ_GUARDED_BY(settingsMutex_);

  std::atomic<long long> lastStamp_{0};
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

}  // namespace zq_filecache

IFileCache* AfxGetFileCache() { return zq_filecache::Instance(); }

std::string zqfilecache::DatabasePath() { return zq_filecache::Instance()->DatabasePath(); }

std::string zqfilecache::DatabasePathIn(const std::string& directory) {
  return zq_filecache::DatabasePathIn(directory);
}

void zqfilecache::SetReadObserver(ReadObserver observer, void* context) {
  zq_filecache::Reads().Set(observer, context);
}

std::vector<zqfilecache::StorageEvent> zqfilecache::StorageEvents() {
  return zq_filecache::Instance()->StorageEvents();
}

void ZqFileCacheAdvanceCheckClock(int ms) {
  if (ms > 0) zq_filecache::g_checkClockOffsetMs.fetch_add(ms);
}
