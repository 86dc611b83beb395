// The host's persistent file cache on SQLite. The storage format, the
// meaning of InitNameSpace's integers and the settings are described in
// docs/file-cache.md.
//
// One database file, ZqFileCache.sqlite, in the cache directory, opened in
// WAL mode. Entries live in two tables: "entries" holds the small row of a
// key (size, time stored, recency) and "blobs" the data, so that a change
// of recency never rewrites the data. Triggers keep each namespace's entry
// count and byte total in "namespaces" up to date in the same transaction
// as the change, so the limits are checked without scanning.
//
// Connections are pooled: a thread borrows one for the length of a call
// and hands it back, because the threads that call the cache (one per query
// job) live for one query only. Changes of recency (a hit, or a write of
// the bytes already stored) are queued in memory and applied in batches,
// inside the next write transaction or when enough have piled up.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "IConfigManager.h"
#include "IFileCache.h"
#include "ZqLog.h"

namespace zq_filecache {
namespace {

// The database file in the cache directory.
constexpr char kDatabaseFileName[] = "ZqFileCache.sqlite";
constexpr int kSchemaVersion = 1;
// The limits of a namespace that was never initialised, or initialised
// with a limit of 0 or less.
constexpr int kDefaultMaxEntries = 5000;
constexpr int kDefaultMaxBytes = 200 * 1024 * 1024;
constexpr int kDefaultBusyTimeoutMs = 10000;
constexpr std::size_t kMaxIdleConnections = 8;
// Connections lent out at once. More concurrent calls wait for one to come
// back, so that a burst of threads (a thousand query jobs) does not open a
// connection each: every one costs two file descriptors and its own page
// cache, and SQLite lets only one of them write at a time anyway.
constexpr int kMaxLentConnections = 16;
constexpr std::size_t kTouchBatch = 256;
// A namespace beyond one of its limits is evicted down to this fraction of
// each limit below it (1/32: 156 of 5000 entries), so that a full
// namespace pays for an eviction once per batch of writes.
constexpr long long kEvictFraction = 32;
constexpr auto kTouchMaxDelay = std::chrono::seconds(2);
// How long a connection's answer to "has the file moved?" stands for a
// write that turns out identical and writes nothing. The answer costs a
// stat() of the path; identical write-backs come in runs, one per record
// of a query. A write that stores bytes always asks anew.
constexpr auto kMoveCheckInterval = std::chrono::milliseconds(10);
constexpr long long kMsPerDay = 86400000LL;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS namespaces("
    " name BLOB PRIMARY KEY NOT NULL,"
    " version INTEGER NOT NULL,"
    " max_age_days INTEGER NOT NULL,"
    " max_entries INTEGER NOT NULL,"
    " max_bytes INTEGER NOT NULL,"
    " flags INTEGER NOT NULL,"
    " entries INTEGER NOT NULL DEFAULT 0,"
    " bytes INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS entries("
    " id INTEGER PRIMARY KEY,"
    " ns BLOB NOT NULL,"
    " key BLOB NOT NULL,"
    " size INTEGER NOT NULL,"
    " stored INTEGER NOT NULL,"
    " used INTEGER NOT NULL,"
    " UNIQUE(ns, key))",
    "CREATE INDEX IF NOT EXISTS entries_by_use ON entries(ns, used)",
    "CREATE INDEX IF NOT EXISTS entries_by_age ON entries(ns, stored)",
    "CREATE TABLE IF NOT EXISTS blobs(id INTEGER PRIMARY KEY, data BLOB NOT NULL)",
    "CREATE TRIGGER IF NOT EXISTS entries_insert AFTER INSERT ON entries BEGIN"
    " UPDATE namespaces SET entries = entries + 1, bytes = bytes + NEW.size"
    " WHERE name = NEW.ns; END",
    "CREATE TRIGGER IF NOT EXISTS entries_delete AFTER DELETE ON entries BEGIN"
    " UPDATE namespaces SET entries = entries - 1, bytes = bytes - OLD.size"
    " WHERE name = OLD.ns;"
    " DELETE FROM blobs WHERE id = OLD.id; END",
    "CREATE TRIGGER IF NOT EXISTS entries_resize AFTER UPDATE OF size ON entries BEGIN"
    " UPDATE namespaces SET bytes = bytes - OLD.size + NEW.size"
    " WHERE name = NEW.ns; END",
};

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

bool IsCorruption(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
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

int ReadSetting(const char* key, int fallback) {
  int value = fallback;
  AfxGetConfigManager()->GetConfigInt("FileCache", key, fallback, &value);
  return value;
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

// One pooled connection and its prepared statements. Used by one thread at
// a time.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
    if (db_) sqlite3_close_v2(db_);
  }

  // Opens the database file and sets the connection up. Returns the SQLite
  // result code of the first failure, SQLITE_OK on success.
  int Open(const std::string& path, int busyTimeoutMs) {
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    rc = Exec("PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK) rc = Exec("PRAGMA synchronous=NORMAL");
    if (rc == SQLITE_OK) rc = Exec("SELECT count(*) FROM sqlite_master");
    return rc;
  }

  // Runs SQL without parameters, stepping through any rows.
  int Exec(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return Note(rc);
  }

  // A cached prepared statement for sql (a string constant), or null.
  sqlite3_stmt* Prepare(const char* sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (Note(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr)) !=
        SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    statements_.emplace(sql, stmt);
    return stmt;
  }

  // Records a corruption result so that the pool replaces the file, and
  // the message of the first failure since ClearError(): the ROLLBACK that
  // follows a failed statement would otherwise put its own in its place.
  int Note(int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
      if (IsCorruption(rc)) corrupt_ = true;
      if (firstError_.empty()) firstError_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    }
    return rc;
  }
  void ClearError() { firstError_.clear(); }

  // True once the database file has been renamed or removed while this
  // connection had it open (its directory deleted, or the file replaced by
  // another process): what it writes then goes where no later process
  // looks.
  bool Moved() {
    int moved = 0;
    if (!moved_ && sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved) {
      moved_ = true;
    }
    return moved_;
  }

  // True when the last check of Moved() for a write is older than
  // kMoveCheckInterval (or there was none); the check is then due and
  // counts from now.
  bool MoveCheckDue(std::chrono::steady_clock::time_point now) {
    if (moveChecked_ && now - lastMoveCheck_ < kMoveCheckInterval) return false;
    moveChecked_ = true;
    lastMoveCheck_ = now;
    return true;
  }

  // SQLite's count of the changes to the database file, as of the start of
  // the connection's current (or last) transaction: it moves with every
  // commit, this connection's own and those of any other connection, in
  // this process or another. Call it while a statement holds the
  // transaction open.
  unsigned DataVersion() {
    unsigned version = 0;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    return version;
  }

  // The age limit of a namespace as this connection last read it, valid
  // while the data version is the one it was read at: nothing has been
  // committed since. (A write transaction of this connection drops them
  // as well, ForgetNameSpaces.)
  bool CachedMaxAge(const std::string& nameSpace, unsigned version, long long* maxAgeDays) const {
    for (const CachedNameSpace& cached : namespaces_) {
      if (cached.version == version && cached.name == nameSpace) {
        *maxAgeDays = cached.maxAgeDays;
        return true;
      }
    }
    return false;
  }
  void RememberMaxAge(const std::string& nameSpace, unsigned version, long long maxAgeDays) {
    for (CachedNameSpace& cached : namespaces_) {
      if (cached.name == nameSpace) {
        cached.version = version;
        cached.maxAgeDays = maxAgeDays;
        return;
      }
    }
    if (namespaces_.size() >= kMaxCachedNameSpaces) namespaces_.erase(namespaces_.begin());
    namespaces_.push_back(CachedNameSpace{nameSpace, version, maxAgeDays});
  }
  void ForgetNameSpaces() { namespaces_.clear(); }

  sqlite3* db() const { return db_; }
  bool corrupt() const { return corrupt_; }
  bool moved() const { return moved_; }
  const char* Error() const {
    if (!firstError_.empty()) return firstError_.c_str();
    return db_ ? sqlite3_errmsg(db_) : "no database";
  }

 private:
  struct CachedNameSpace {
    std::string name;
    unsigned version;
    long long maxAgeDays;
  };
  static constexpr std::size_t kMaxCachedNameSpaces = 8;

  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
  std::vector<CachedNameSpace> namespaces_;
  bool corrupt_ = false;
  bool moved_ = false;
  bool moveChecked_ = false;
  std::chrono::steady_clock::time_point lastMoveCheck_;
  std::string firstError_;
};

// A prepared statement for one use: binds, steps, and resets itself when
// it goes out of scope.
class Statement {
 public:
  Statement(Connection* conn, const char* sql) : conn_(conn), stmt_(conn->Prepare(sql)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  bool ok() const { return stmt_ != nullptr; }

  // Binds bytes as a BLOB, the empty string as a zero-length BLOB (never
  // as NULL).
  void Blob(int index, const void* data, std::size_t size) {
    if (!stmt_) return;
    if (size == 0) {
      sqlite3_bind_zeroblob(stmt_, index, 0);
    } else {
      sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_STATIC);
    }
  }
  void Blob(int index, const std::string& bytes) { Blob(index, bytes.data(), bytes.size()); }
  void Int(int index, long long value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  }

  // Ends the statement's run, keeping its bindings, for another run.
  void Reset() {
    if (stmt_) sqlite3_reset(stmt_);
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? conn_->Note(sqlite3_step(stmt_)) : SQLITE_ERROR; }
  // Steps a statement that returns no rows; SQLITE_OK on success.
  int Run() {
    int rc = Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
  }

  long long ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool ColumnIsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  std::string ColumnBytes(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
  }
  const void* ColumnBlob(int column) const { return sqlite3_column_blob(stmt_, column); }
  int ColumnSize(int column) const { return sqlite3_column_bytes(stmt_, column); }

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_;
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

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
// The writers of this process take turns here before they ask SQLite for
// the write lock. SQLite's busy handler polls with sleeps and favours no
// one: under a heavy load of writing threads one of them could lose every
// round for the whole busy time-out and fail with "database is locked".
// Waiting here costs no time-out, which is left for other processes.
std::mutex& ProcessWriteTurn() {
  static std::mutex* turn = new std::mutex;  // never destroyed, like the cache
  return *turn;
}

class WriteTransaction {
 public:
  // takeTurn false: for a caller that holds the cache's own mutex, which
  // writers take inside their turn.
  explicit WriteTransaction(Connection* conn, bool takeTurn = true) : conn_(conn) {
    if (takeTurn) turn_ = std::unique_lock<std::mutex>(ProcessWriteTurn());
    // The settings the connection keeps are read again after any write
    // transaction of its own, whatever the data version says.
    conn_->ForgetNameSpaces();
    rc_ = conn_->Exec("BEGIN IMMEDIATE");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (rc_ == SQLITE_OK && !done_) conn_->Exec("ROLLBACK");
  }
  bool begun() const { return rc_ == SQLITE_OK; }
  int result() const { return rc_; }
  int Commit() {
    done_ = true;
    int rc = conn_->Exec("COMMIT");
    if (rc != SQLITE_OK) conn_->Exec("ROLLBACK");
    if (turn_.owns_lock()) turn_.unlock();
    return rc;
  }

 private:
  std::unique_lock<std::mutex> turn_;  // released after the transaction ends
  Connection* conn_;
  int rc_;
  bool done_ = false;
};

std::string DefaultCacheDirectory() {
#if defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && *local) return std::string(local) + "\\zqsongcache";
  std::error_code ec;
  return (std::filesystem::temp_directory_path(ec) / "zqsongcache").string();
#else
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/zqsongcache";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.cache/zqsongcache";
  return "/tmp/zqsongcache";
#endif
}

// The thread's read buffer: ReadData's result stays valid until the same
// thread reads again.
thread_local std::vector<char> tlsReadBuffer;

class FileCache final : public IFileCache {
 public:
  FileCache() = default;

  int SetCacheDirectory(const std::string& directory) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string wanted = directory.empty() ? DefaultCacheDirectory() : directory;
    if (used_) {
      if (wanted == directory_) return 1;
      ZqHostLog("FileCache::SetCacheDirectory", "refused after first use: %s", wanted.c_str());
      return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(wanted, ec);
    if (ec || !std::filesystem::is_directory(wanted, ec)) {
      ZqHostLog("FileCache::SetCacheDirectory", "cannot create %s", wanted.c_str());
      return 0;
    }
    directory_ = wanted;
    return 1;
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
    Lease lease(this);
    Connection* conn = lease.get();
    if (conn && conn->Moved()) conn = lease.Renew();
    if (!conn) return 0;

    WriteTransaction txn(conn);
    if (!txn.begun()) return Fail(conn, "FileCache::InitNameSpace", nameSpace);
    ApplyTouches(conn);
    int rc = ApplySettings(conn, nameSpace, settings);
    if (rc == SQLITE_OK) rc = txn.Commit();
    if (rc != SQLITE_OK) return Fail(conn, "FileCache::InitNameSpace", nameSpace);
    MarkApplied(nameSpace);
    return 1;
  }

  int WriteData(std::string nameSpace, std::string key, const char* data, int length,
                int /*flags*/) override {
    if (length < 0 || (length > 0 && !data)) return 0;
    Lease lease(this);
    Connection* conn = lease.get();
    // Anything written goes into the file at the path: a connection whose
    // file has moved away is given back for one to the path's file. Asked at
    // most once a call: now when the connection's last answer is old, and
    // otherwise only before something is written (below).
    bool moveChecked = false;
    const auto atPath = [&]() -> bool {
      if (!moveChecked) {
        moveChecked = true;
        if (conn->Moved()) conn = lease.Renew();
      }
      return conn != nullptr;
    };
    if (conn && conn->MoveCheckDue(std::chrono::steady_clock::now())) atPath();
    if (!conn) return 0;
    long long now = NowMs();
    long long stamp = NextStamp(now);

    // Bytes identical to those stored (and not yet expired) cost no write:
    // only their recency is queued.
    bool identical = false;
    {
      Statement select(conn, kSelectEntry);
      select.Blob(1, nameSpace);
      select.Blob(2, key);
      int rc = select.Step();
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
      if (QueueTouch(nameSpace, key, stamp) && atPath()) ApplyQueuedTouches(conn);
      return 1;
    }
    if (!atPath()) return 0;

    WriteTransaction txn(conn);
    if (!txn.begun()) return Fail(conn, "FileCache::WriteData", nameSpace, key);
    ApplyTouches(conn);
    // Settings that InitNameSpace could not store in this database (it
    // failed, or the file has been replaced since) are stored first, so that
    // the entry is not kept under a namespace of the wrong version.
    NameSpaceSettings pending;
    const bool applying = PendingSettings(nameSpace, &pending);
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
      if (rc == SQLITE_OK && applying) MarkApplied(nameSpace);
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
    if (applying) MarkApplied(nameSpace);
    return 1;
  }

  int RemoveData(std::string nameSpace, std::string key) override {
    Lease lease(this);
    Connection* conn = lease.get();
    if (!conn) return 0;
    Statement drop(conn, kDeleteEntry);
    drop.Blob(1, nameSpace);
    drop.Blob(2, key);
    if (drop.Run() != SQLITE_OK) return Fail(conn, "FileCache::RemoveData", nameSpace, key);
    return sqlite3_changes(conn->db()) > 0 ? 1 : 0;
  }

  int ClearNameSpace(std::string nameSpace) override {
    Lease lease(this);
    Connection* conn = lease.get();
    if (!conn) return 0;
    Statement clear(conn, "DELETE FROM entries WHERE ns = ?1");
    clear.Blob(1, nameSpace);
    if (clear.Run() != SQLITE_OK) return Fail(conn, "FileCache::ClearNameSpace", nameSpace);
    return 1;
  }

  int ReadData(std::string nameSpace, std::string key, const char** buffer) override {
    if (!buffer) return -1;
    *buffer = nullptr;
    Lease lease(this);
    Connection* conn = lease.get();
    if (!conn) return -1;
    long long now = NowMs();
    long long expiredId = 0;
    long long expiredStored = 0;
    int length = 0;
    {
      Statement select(conn, kSelectEntry);
      select.Blob(1, nameSpace);
      select.Blob(2, key);
      int rc = select.Step();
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
      Statement drop(conn, kDeleteEntryById);
      drop.Int(1, expiredId);
      drop.Int(2, expiredStored);
      drop.Run();
      return 0;
    }
    // An empty entry is found but has no bytes: 0 with a non-null buffer.
    *buffer = tlsReadBuffer.data();
    if (QueueTouch(nameSpace, key, NextStamp(now))) ApplyQueuedTouches(conn);
    return length;
  }

  int GetStats(const std::string& nameSpace, FileCacheStats* stats) override {
    if (!stats) return 0;
    Lease lease(this);
    Connection* conn = lease.get();
    if (!conn) return 0;
    Statement select(conn, kSelectNamespace);
    select.Blob(1, nameSpace);
    int rc = select.Step();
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
    Lease lease(this);
    Connection* conn = lease.get();
    if (!conn) return -1;
    if (HasTouches()) {
      WriteTransaction txn(conn);
      if (txn.begun()) {
        ApplyTouches(conn);
        txn.Commit();
      }
    }
    Statement select(conn, "SELECT key FROM entries WHERE ns = ?1 ORDER BY used DESC, id DESC");
    select.Blob(1, nameSpace);
    int count = 0;
    int rc;
    std::vector<std::string> found;
    while ((rc = select.Step()) == SQLITE_ROW) {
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
      Lease lease(this);
      Connection* conn = lease.get();
      if (!conn) {
        problem("the cache database cannot be opened in " + Directory());
      } else {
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

  // Applies queued recency and closes the idle connections (at exit).
  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ready_) return;
    }
    if (HasTouches()) {
      Lease lease(this);
      if (Connection* conn = lease.get()) {
        WriteTransaction txn(conn);
        if (txn.begun()) {
          ApplyTouches(conn);
          txn.Commit();
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection* conn : idle_) delete conn;
    idle_.clear();
  }

 private:
  // A connection borrowed from the pool for one call.
  class Lease {
   public:
    explicit Lease(FileCache* cache) : cache_(cache), conn_(cache->Acquire()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (conn_) cache_->Release(conn_);
    }
    Connection* get() const { return conn_; }
    // Gives the connection back and borrows another, from a database
    // opened anew when this one's file has moved.
    Connection* Renew() {
      if (conn_) cache_->Release(conn_);
      conn_ = cache_->Acquire();
      return conn_;
    }

   private:
    FileCache* cache_;
    Connection* conn_;
  };

  std::string Directory() {
    std::lock_guard<std::mutex> lock(mutex_);
    return directory_.empty() ? DefaultCacheDirectory() : directory_;
  }

  std::string PathLocked() {
    if (directory_.empty()) directory_ = DefaultCacheDirectory();
    return (std::filesystem::path(directory_) / kDatabaseFileName).string();
  }

  Connection* Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      replaced_.wait(lock, [this] { return !replacing_; });
      if (outstanding_ < kMaxLentConnections) break;
      ++waiting_;
      returned_.wait(lock, [this] { return outstanding_ < kMaxLentConnections; });
      --waiting_;
    }
    used_ = true;
    if (!ready_ && !OpenStoreLocked()) return nullptr;
    Connection* conn = nullptr;
    if (!idle_.empty()) {
      conn = idle_.back();
      idle_.pop_back();
    } else {
      conn = new Connection;
      int rc = conn->Open(PathLocked(), busyTimeoutMs_);
      if (rc != SQLITE_OK) {
        ZqHostLog("FileCache::Open", "cannot open %s: %s", PathLocked().c_str(),
                  sqlite3_errstr(rc));
        delete conn;
        return nullptr;
      }
    }
    ++outstanding_;
    conn->ClearError();
    return conn;
  }

  void Release(Connection* conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
    if (waiting_ > 0) returned_.notify_one();
    if (!replacing_ && conn->corrupt()) {
      // A corrupt file that is no longer at the path (another process
      // moved it aside already) leaves the path's new file alone.
      moveAside_ = !conn->Moved();
      ZqHostLog("FileCache::Release", "the cache database %s is corrupt: %s",
                PathLocked().c_str(), conn->Error());
      replacing_ = true;
    } else if (!replacing_ && conn->moved()) {
      moveAside_ = false;
      ZqHostLog("FileCache::Release",
                "the cache database %s was moved or removed while open: opening it anew",
                PathLocked().c_str());
      replacing_ = true;
    }
    if (replacing_) {
      delete conn;
      if (outstanding_ == 0) ReplaceStoreLocked();
      return;
    }
    // Kept beyond the idle limit for a caller that waits for it.
    if (idle_.size() < kMaxIdleConnections || waiting_ > 0) {
      idle_.push_back(conn);
    } else {
      delete conn;
    }
  }

  // Closes every connection, moves a corrupt database file aside and lets
  // the next call open the path anew. REQUIRES: mutex_ held, no connection
  // lent.
  void ReplaceStoreLocked() {
    for (Connection* idle : idle_) delete idle;
    idle_.clear();
    if (moveAside_) MoveAsideLocked();
    ready_ = false;
    replacing_ = false;
    replaced_.notify_all();
  }

  void MoveAsideLocked() {
    std::string path = PathLocked();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string from = path + suffix;
      std::string to = path + ".corrupt" + suffix;
      if (!std::filesystem::exists(from, ec)) continue;
      std::filesystem::remove(to, ec);
      std::filesystem::rename(from, to, ec);
      if (ec) std::filesystem::remove(from, ec);
    }
    ZqHostLog("FileCache::Open", "moved the unusable cache database aside to %s.corrupt",
              path.c_str());
  }

  // Opens the database (creating file and schema when missing). A file
  // that is not a usable database is moved aside and replaced once.
  // REQUIRES: mutex_ held.
  bool OpenStoreLocked() {
    busyTimeoutMs_ = ReadSetting("BusyTimeoutMs", kDefaultBusyTimeoutMs);
    if (busyTimeoutMs_ < 0) busyTimeoutMs_ = 0;
    std::string path = PathLocked();
    std::error_code ec;
    // Made by SetCacheDirectory, or on first use of the default directory;
    // removed since when it has to be made here.
    if (std::filesystem::create_directories(directory_, ec)) {
      ZqHostLog("FileCache::Open", "the cache directory %s was missing: created",
                directory_.c_str());
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto* conn = new Connection;
      int rc = conn->Open(path, busyTimeoutMs_);
      if (rc == SQLITE_OK) rc = EnsureSchema(conn);
      if (rc == SQLITE_OK) {
        idle_.push_back(conn);
        ready_ = true;
        ++generation_;
        if (!openFailure_.empty()) {
          ZqHostLog("FileCache::Open", "the cache database %s is usable again", path.c_str());
          openFailure_.clear();
        }
        return true;
      }
      bool unusable = IsCorruption(rc) ||
                      ((rc & 0xff) == SQLITE_CANTOPEN && std::filesystem::exists(path, ec));
      // Every call tries again while the database cannot be opened (a
      // read-only directory, a lock, a failing disk): the failure is logged
      // when it starts or changes, not once per call.
      std::string failure = std::string(sqlite3_errstr(rc)) + " (" + conn->Error() + ")";
      if (failure != openFailure_ || unusable) {
        ZqHostLog("FileCache::Open", "cannot use the cache database %s: %s", path.c_str(),
                  failure.c_str());
        openFailure_ = failure;
      }
      delete conn;
      if (!unusable || attempt > 0) break;
      MoveAsideLocked();
    }
    return false;
  }

  // Creates the tables of a new database; a database of an unknown layout
  // counts as unusable (SQLITE_NOTADB).
  static int EnsureSchema(Connection* conn) {
    long long userVersion = -1;
    {
      Statement version(conn, "PRAGMA user_version");
      int rc = version.Step();
      if (rc != SQLITE_ROW) return rc;
      userVersion = version.ColumnInt(0);
    }
    if (userVersion == kSchemaVersion) return SQLITE_OK;
    if (userVersion != 0) return SQLITE_NOTADB;
    // Under mutex_, while no connection is lent out: no writer of this
    // process can be in its turn.
    WriteTransaction txn(conn, false);
    if (!txn.begun()) return txn.result();
    for (const char* sql : kSchema) {
      int rc = conn->Exec(sql);
      if (rc != SQLITE_OK) return rc;
    }
    int rc = conn->Exec("PRAGMA user_version = 1");
    if (rc != SQLITE_OK) return rc;
    return txn.Commit();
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

  void RememberSettings(const std::string& nameSpace, const NameSpaceSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_[nameSpace] = std::make_pair(settings, 0);
  }

  // The settings of nameSpace that the open database does not hold yet.
  bool PendingSettings(const std::string& nameSpace, NameSpaceSettings* settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = settings_.find(nameSpace);
    if (found == settings_.end() || found->second.second == generation_) return false;
    *settings = found->second.first;
    return true;
  }

  // The caller holds a connection, so the database is still the one whose
  // transaction stored the settings.
  void MarkApplied(const std::string& nameSpace) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = settings_.find(nameSpace);
    if (found != settings_.end()) found->second.second = generation_;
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

  // Queues the recency of an entry; true when the queue is due to be
  // written (full, or its oldest entry old enough).
  bool QueueTouch(const std::string& nameSpace, const std::string& key, long long stamp) {
    std::lock_guard<std::mutex> lock(touchMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (touches_.empty()) touchesSince_ = now;
    long long& queued = touches_[std::make_pair(nameSpace, key)];
    queued = std::max(queued, stamp);
    return touches_.size() >= kTouchBatch || now - touchesSince_ >= kTouchMaxDelay;
  }

  bool HasTouches() {
    std::lock_guard<std::mutex> lock(touchMutex_);
    return !touches_.empty();
  }

  // Writes the queued recency in a transaction of its own.
  void ApplyQueuedTouches(Connection* conn) {
    WriteTransaction txn(conn);
    if (!txn.begun()) return;
    ApplyTouches(conn);
    txn.Commit();
  }

  // Writes the queued recency; inside a write transaction. Recency that
  // cannot be written is dropped: it orders eviction only.
  void ApplyTouches(Connection* conn) {
    std::map<std::pair<std::string, std::string>, long long> batch;
    {
      std::lock_guard<std::mutex> lock(touchMutex_);
      batch.swap(touches_);
    }
    for (const auto& touch : batch) {
      Statement update(conn, kTouch);
      update.Blob(1, touch.first.first);
      update.Blob(2, touch.first.second);
      update.Int(3, touch.second);
      if (update.Run() != SQLITE_OK) break;
    }
  }

  std::mutex mutex_;  // guards everything below up to touchMutex_
  std::condition_variable replaced_;
  std::condition_variable returned_;  // a lent connection came back
  std::string directory_;
  bool used_ = false;       // a call has used the cache: the directory is fixed
  bool ready_ = false;      // the database is open and has its tables
  bool replacing_ = false;  // a corrupt or moved file waits for its connections to return
  bool moveAside_ = false;  // the file being replaced is moved aside as .corrupt
  int generation_ = 0;      // databases opened so far
  std::string openFailure_; // why the database last failed to open, until it opens
  // InitNameSpace's settings of each namespace, and the generation of the
  // database that holds them (0: none yet).
  std::map<std::string, std::pair<NameSpaceSettings, int>> settings_;
  int outstanding_ = 0;     // connections lent out
  int waiting_ = 0;         // callers waiting for outstanding_ to drop
  int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
  std::vector<Connection*> idle_;

  std::mutex touchMutex_;  // guards the queued recency; taken after mutex_ or alone
  std::map<std::pair<std::string, std::string>, long long> touches_;
  std::chrono::steady_clock::time_point touchesSince_;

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
