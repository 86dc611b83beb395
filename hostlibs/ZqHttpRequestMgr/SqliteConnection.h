// The file cache's SQLite wrappers: a connection with its prepared
// statements, a statement for one use, and a write transaction that takes
// this process's turn to write. Internal to ZqHttpRequestMgr.
//
// A Connection is used by one thread at a time (the pool lends it out for
// one call); nothing here is shared between threads but the process's
// write turn (ProcessWriteTurn).
#ifndef ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_SQLITECONNECTION_H_
#define ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_SQLITECONNECTION_H_

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "LockWaitGate.h"
#include "ZqMutex.h"

namespace cachedb {

// True for SQLite's own verdict that the file is not a database or is
// damaged (SQLITE_NOTADB, SQLITE_CORRUPT): the only results for which the
// file cache gives a database file up. Everything else (no file
// descriptor, no memory, no permission, a read-only medium, an I/O error,
// a lock) is a failure of the call, and the file stays as it is.
bool IsCorruption(int rc);
// True for a result that means the file or its directory cannot be written
// (SQLITE_READONLY and SQLITE_PERM with their extended codes, and
// SQLITE_CANTOPEN, which SQLite also answers for a read-only directory
// where the write-ahead log's files cannot be made): where the cache may
// still read the file read-only.
bool IsNotWritable(int rc);
// True for a result that means another connection held a lock that this
// one waited for (SQLITE_BUSY and its extended codes).
inline bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// Sets SQLite up for this process once, when the library is loaded and
// again before its first connection (a no-op then):
// without the memory statistics, which cost a process-wide mutex on every
// allocation of every connection.
void ConfigureSqliteOnce();

// One pooled connection and its prepared statements.
class Connection {
 public:
  // generation: the pool's count of databases opened, kept for the pool.
  explicit Connection(int generation) : generation_(generation) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How a connection opens its file.
  enum class Mode {
    kReadWrite,  // read and write, creating the file when missing
    kReadOnly,   // read only, through the write-ahead log's shared index
                 // (the -shm file, made when missing and the directory allows)
    kImmutable,  // read only, as a file that nothing changes: no locks, no
                 // -shm or -wal file made or read; only for a database whose
                 // write-ahead log is absent or empty
  };

  // Opens the database file and sets the connection up. Returns the SQLite
  // result code of the first failure, SQLITE_OK on success.
  int Open(const std::string& path, int busyTimeoutMs, Mode mode = Mode::kReadWrite);

  // Runs SQL without parameters, stepping through any rows.
  int Exec(const char* sql);

  // A cached prepared statement for sql (a string constant), or null.
  sqlite3_stmt* Prepare(const char* sql);

  // How long this connection's next statements wait for a lock that
  // another process holds; set only when it changes. The waits are
  // blocking hints (ZqBlocking.h).
  void SetBusyTimeout(int ms);
  int busyTimeoutMs() const { return busyTimeoutMs_; }

  // Records a corruption result so that the pool replaces the file, and
  // the message of the first failure since ClearError(): the ROLLBACK that
  // follows a failed statement would otherwise put its own in its place.
  int Note(int rc);
  void ClearError() {
    firstError_.clear();
    firstErrorCode_ = SQLITE_OK;
  }
  const char* Error() const;

  // Asks SQLite whether the database file has been renamed or removed
  // while this connection had it open (its directory deleted, or the file
  // replaced by another process): what it writes then goes where no later
  // process looks. Once true, stays true.
  bool CheckMoved();
  // The last answer of CheckMoved(), without asking.
  bool knownMoved() const { return moved_; }

  // True when the last CheckMoved() for a write is older than interval (or
  // there was none); the check is then due and counts from now.
  bool MoveCheckDue(std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration interval);

  // SQLite's count of the changes to the database file, as of the start of
  // the connection's current (or last) transaction: it moves with every
  // commit, this connection's own and those of any other connection, in
  // this process or another. Call it while a statement holds the
  // transaction open.
  unsigned DataVersion();

  // The age limit of a namespace as this connection last read it, valid
  // while the data version is the one it was read at: nothing has been
  // committed since. A write transaction of this connection drops them as
  // well (ForgetNameSpaces).
  bool CachedMaxAge(const std::string& nameSpace, unsigned version, long long* maxAgeDays) const;
  void RememberMaxAge(const std::string& nameSpace, unsigned version, long long maxAgeDays);
  void ForgetNameSpaces() { namespaces_.clear(); }

  // Installs hook as the connection's WAL hook (which also turns off
  // SQLite's automatic checkpoint on the committing thread), once.
  void EnsureWalHook(int (*hook)(void*, sqlite3*, const char*, int), void* context) {
    if (walHooked_ || !db_) return;
    sqlite3_wal_hook(db_, hook, context);
    walHooked_ = true;
  }

  sqlite3* db() const { return db_; }
  bool corrupt() const { return corrupt_; }
  // Opened read-only (kReadOnly or kImmutable).
  bool readOnly() const { return mode_ != Mode::kReadWrite; }
  Mode mode() const { return mode_; }
  // The first failure since ClearError() was a write refused because the
  // connection is read-only: the pool reported that once when it opened
  // the file so, and the call need not report it again.
  bool writeRefused() const { return readOnly() && firstErrorCode_ != SQLITE_OK &&
                                     ((firstErrorCode_ & 0xff) == SQLITE_READONLY); }
  int generation() const { return generation_; }
  // The pool's writer connection (ConnectionPool::SwapForWriter): it goes
  // back to the writer's place, not to a shard of the readers.
  bool writer() const { return writer_; }
  void set_writer(bool writer) { writer_ = writer; }

 private:
  static int WaitWhileBusy(void* context, int count);

  struct CachedNameSpace {
    std::string name;
    unsigned version;
    long long maxAgeDays;
  };
  static constexpr std::size_t kMaxCachedNameSpaces = 8;

  const int generation_;
  sqlite3* db_ = nullptr;
  int busyTimeoutMs_ = -1;
  std::map<const char*, sqlite3_stmt*> statements_;
  std::vector<CachedNameSpace> namespaces_;
  Mode mode_ = Mode::kReadWrite;
  int firstErrorCode_ = SQLITE_OK;
  bool corrupt_ = false;
  bool moved_ = false;
  bool moveChecked_ = false;
  bool walHooked_ = false;
  bool writer_ = false;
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

// The writers of this process take turns here before they ask SQLite for
// the write lock. SQLite's busy handler polls with sleeps and favours no
// one: under a heavy load of writing threads one of them could lose every
// round for the whole busy time-out and fail with "database is locked".
// Waiting here costs no time-out, which is left for other processes. Never
// destroyed, like the cache.
zq::Mutex& ProcessWriteTurn();

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed, inside this
// process's write turn.
class WriteTransaction {
 public:
  // takeTurn false: for a caller that has the pool to itself (no
  // connection lent out), so that no other writer of this process can be
  // in its turn.
  // The turn is held from here to Commit() or the destructor, across the
  // caller's statements: a span the thread safety analysis cannot follow.
  explicit WriteTransaction(Connection* conn, bool takeTurn = true) ZQ_NO_THREAD_SAFETY_ANALYSIS;
  // Inside the turn: how long BEGIN waits for another process's write lock
  // is asked of gate once the turn is taken, so that writers queued behind
  // the turn do not each wait the whole time-out that the first one waited.
  WriteTransaction(Connection* conn, LockWaitGate* gate, int busyTimeoutMs,
                   LockWait::Mode mode = LockWait::kGated) ZQ_NO_THREAD_SAFETY_ANALYSIS;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  bool begun() const { return rc_ == SQLITE_OK; }
  int result() const { return rc_; }
  int Commit();

 private:
  void EndTurn() ZQ_NO_THREAD_SAFETY_ANALYSIS;

  Connection* conn_;
  bool turn_ = false;  // holds ProcessWriteTurn() until the transaction ends
  int rc_;
  bool done_ = false;
};

}  // namespace cachedb

#endif  // ZQ_HOSTLIBS_ZQHTTPREQUESTMGR_SQLITECONNECTION_H_
