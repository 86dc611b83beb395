#include "SqliteConnection.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "ZqBlocking.h"

namespace cachedb {

bool IsCorruption(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool IsNotWritable(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN;
}

namespace {

// The most of the write-ahead log's file that stays when the log starts
// again: 16 MiB, the log at which the file cache starts it again.
constexpr char kLogSizeLimitPragma[] = "PRAGMA journal_size_limit=16777216";

// path as an SQLite URI filename with immutable=1: the characters that a
// URI gives a meaning to are escaped, and a Windows path's backslashes and
// drive letter take the form SQLite reads.
std::string ImmutableUri(const std::string& path) {
  std::string uri = "file:";
  std::string p = path;
#if defined(_WIN32)
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.size() >= 2 && p[1] == ':') p = "/" + p;
#endif
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/') uri += "//localhost";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : p) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails harmlessly (SQLITE_MISUSE) when another part of the process
    // has started SQLite already; it then keeps its own settings.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

namespace {
// At load, before anything else in the process may start SQLite.
const bool g_configuredAtLoad = (ConfigureSqliteOnce(), true);
}  // namespace

Connection::~Connection() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  if (db_) sqlite3_close_v2(db_);
}

int Connection::Open(const std::string& path, int busyTimeoutMs, Mode mode) {
  ConfigureSqliteOnce();
  mode_ = mode;
  int rc;
  if (mode == Mode::kReadWrite) {
    rc = sqlite3_open_v2(path.c_str(), &db_,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  } else if (mode == Mode::kReadOnly) {
    rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  } else {
    rc = sqlite3_open_v2(ImmutableUri(path).c_str(), &db_,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) return rc;
  // SQLite opens a file that it may not write read-only without a word
  // (an immutable file, say): that is a failure to open it for writing.
  if (mode == Mode::kReadWrite && sqlite3_db_readonly(db_, "main") == 1) {
    firstError_ = "the file cannot be opened for writing";
    firstErrorCode_ = SQLITE_READONLY;
    return SQLITE_READONLY;
  }
  sqlite3_extended_result_codes(db_, 1);
  SetBusyTimeout(busyTimeoutMs);
  // A read-only connection takes the journal mode the file has (WAL for a
  // database of this cache): asking for it would be a write.
  if (mode == Mode::kReadWrite) {
    rc = Exec("PRAGMA journal_mode=WAL");
    if (rc == SQLITE_OK) rc = Exec("PRAGMA synchronous=NORMAL");
    // A log that grew long while queries kept reading is cut back to this
    // when it starts again, where its pages stay in the system's cache.
    if (rc == SQLITE_OK) rc = Exec(kLogSizeLimitPragma);
  } else {
    rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) rc = Exec("SELECT count(*) FROM sqlite_master");
  return rc;
}

int Connection::Exec(const char* sql) {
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

sqlite3_stmt* Connection::Prepare(const char* sql) {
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

void Connection::SetBusyTimeout(int ms) {
  if (ms == busyTimeoutMs_ || !db_) return;
  if (ms > 0) {
    sqlite3_busy_handler(db_, &Connection::WaitWhileBusy, this);
  } else {
    sqlite3_busy_handler(db_, nullptr, nullptr);
  }
  busyTimeoutMs_ = ms;
}

// SQLite's busy time-out, with each pause a blocking hint to the host's
// thread pool: a query job that waits for another process's lock uses no
// core, so the pool lets another job run meanwhile. The pauses grow to
// 10 ms and stay there (SQLite's own grow to 100 ms): another process
// that writes one transaction after another leaves the lock free only
// for moments, which a waiter that looks ten times as often catches.
// The last pause ends at the time-out.
int Connection::WaitWhileBusy(void* context, int count) {
  static const int kPauses[] = {1, 2, 5, 10};
  static const int kBefore[] = {0, 1, 3, 8};
  constexpr int kSteps = static_cast<int>(sizeof kPauses / sizeof kPauses[0]);
  const int timeoutMs = static_cast<Connection*>(context)->busyTimeoutMs_;
  int pause;
  long long waited;
  if (count < kSteps) {
    pause = kPauses[count];
    waited = kBefore[count];
  } else {
    pause = kPauses[kSteps - 1];
    waited = kBefore[kSteps - 1] + kPauses[kSteps - 1] +
             static_cast<long long>(pause) * (count - kSteps);
  }
  if (waited + pause > timeoutMs) {
    pause = static_cast<int>(timeoutMs - waited);
    if (pause <= 0) return 0;
  }
  ZqBlockingScope blocking;
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  return 1;
}

int Connection::Note(int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    if (IsCorruption(rc)) corrupt_ = true;
    if (firstError_.empty()) {
      firstError_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      firstErrorCode_ = rc;
    }
  }
  return rc;
}

const char* Connection::Error() const {
  if (!firstError_.empty()) return firstError_.c_str();
  return db_ ? sqlite3_errmsg(db_) : "no database";
}

bool Connection::CheckMoved() {
  int moved = 0;
  if (!moved_ && sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
      moved) {
    moved_ = true;
  }
  return moved_;
}

bool Connection::MoveCheckDue(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration interval) {
  if (moveChecked_ && now - lastMoveCheck_ < interval) return false;
  moveChecked_ = true;
  lastMoveCheck_ = now;
  return true;
}

unsigned Connection::DataVersion() {
  unsigned version = 0;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

bool Connection::CachedMaxAge(const std::string& nameSpace, unsigned version,
                              long long* maxAgeDays) const {
  for (const CachedNameSpace& cached : namespaces_) {
    if (cached.version == version && cached.name == nameSpace) {
      *maxAgeDays = cached.maxAgeDays;
      return true;
    }
  }
  return false;
}

void Connection::RememberMaxAge(const std::string& nameSpace, unsigned version,
                                long long maxAgeDays) {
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

zq::Mutex& ProcessWriteTurn() {
  static zq::Mutex* turn = new zq::Mutex;
  return *turn;
}

WriteTransaction::WriteTransaction(Connection* conn, bool takeTurn) : conn_(conn) {
  if (takeTurn) {
    ProcessWriteTurn().Lock();
    turn_ = true;
  }
  // The settings the connection keeps are read again after any write
  // transaction of its own, whatever the data version says.
  conn_->ForgetNameSpaces();
  rc_ = conn_->Exec("BEGIN IMMEDIATE");
}

WriteTransaction::WriteTransaction(Connection* conn, LockWaitGate* gate, int busyTimeoutMs,
                                   LockWait::Mode mode)
    : conn_(conn) {
  ProcessWriteTurn().Lock();
  turn_ = true;
  conn_->ForgetNameSpaces();
  LockWait wait(gate, conn_, busyTimeoutMs, mode);
  rc_ = wait.Done(conn_->Exec("BEGIN IMMEDIATE"));
}

WriteTransaction::~WriteTransaction() {
  if (rc_ == SQLITE_OK && !done_) conn_->Exec("ROLLBACK");
  EndTurn();
}

int WriteTransaction::Commit() {
  done_ = true;
  int rc = conn_->Exec("COMMIT");
  if (rc != SQLITE_OK) conn_->Exec("ROLLBACK");
  EndTurn();
  return rc;
}

void WriteTransaction::EndTurn() {
  if (turn_) {
    turn_ = false;
    ProcessWriteTurn().Unlock();
  }
}

}  // namespace cachedb
