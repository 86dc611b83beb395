#include "ConnectionPool.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "IConfigManager.h"
#include "ZqLog.h"

namespace zq_filecache {
namespace {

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

// The pause before another try to open a database that SQLite turned away
// at once as busy.
constexpr auto kBusyRetryPause = std::chrono::milliseconds(5);

int ReadSetting(const char* key, int fallback) {
  int value = fallback;
  AfxGetConfigManager()->GetConfigInt("FileCache", key, fallback, &value);
  return value;
}

}  // namespace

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

std::string DatabasePathIn(const std::string& directory) {
  return (std::filesystem::path(directory.empty() ? DefaultCacheDirectory() : directory) /
          kDatabaseFileName)
      .string();
}

int ConnectionPool::SetDirectory(const std::string& directory) {
  zq::MutexLock lock(&mutex_);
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

std::string ConnectionPool::Directory() {
  zq::MutexLock lock(&mutex_);
  return directory_.empty() ? DefaultCacheDirectory() : directory_;
}

bool ConnectionPool::EverOpened() {
  zq::MutexLock lock(&mutex_);
  return generation_.load() > 0;
}

ConnectionPool::Shard& ConnectionPool::MyShard() {
  // Threads are spread over the shards in the order they first come.
  thread_local unsigned shard = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[shard];
}

Connection* ConnectionPool::PopIdle(int generation) {
  Shard& mine = MyShard();
  const std::size_t first = static_cast<std::size_t>(&mine - shards_);
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[(first + i) % kShards];
    Connection* conn = nullptr;
    {
      zq::MutexLock lock(&shard.mutex);
      if (shard.idle.empty()) continue;
      conn = shard.idle.back();
      shard.idle.pop_back();
    }
    if (conn->generation() == generation) return conn;
    delete conn;  // of a database replaced since
  }
  return nullptr;
}

bool ConnectionPool::PushIdle(Connection* conn, bool overflow) {
  Shard& shard = MyShard();
  zq::MutexLock lock(&shard.mutex);
  if (shard.idle.size() >= kMaxIdlePerShard && !overflow) return false;
  shard.idle.push_back(conn);
  return true;
}

Connection* ConnectionPool::OpenConnection(int generation) {
  auto* conn = new Connection(generation);
  const LockWaitGate::Wait wait = openGate_.Begin(busyTimeoutMs());
  int rc = conn->Open(path_, wait.timeoutMs);
  if (openGate_.Matters(wait, IsBusy(rc), rc == SQLITE_OK)) openGate_.Record(IsBusy(rc), path_);
  if (rc != SQLITE_OK) {
    ZqHostLog("FileCache::Open", "cannot open %s: %s", path_.c_str(), sqlite3_errstr(rc));
    delete conn;
    return nullptr;
  }
  return conn;
}

Connection* ConnectionPool::Acquire() {
  // The fast path, while the database is open: a lent count, then an idle
  // connection of this thread's shard. The count is taken before open_ is
  // read again, and a replacement clears open_ before it reads the count,
  // so that the two never miss each other.
  if (open_.load()) {
    if (outstanding_.fetch_add(1) < kMaxLent && open_.load()) {
      const int generation = generation_.load();
      Connection* conn = PopIdle(generation);
      if (!conn) conn = OpenConnection(generation);
      if (conn) {
        conn->ClearError();
        return conn;
      }
      ReleaseSlot();
      return nullptr;
    }
    ReleaseSlot();
  }
  return AcquireSlow();
}

Connection* ConnectionPool::AcquireSlow() {
  zq::MutexLock lock(&mutex_);
  for (;;) {
    while (replacing_.load()) replaced_.Wait();
    waiting_.fetch_add(1);
    while (outstanding_.load() >= kMaxLent && !replacing_.load()) returned_.Wait();
    waiting_.fetch_sub(1);
    if (!replacing_.load()) break;
  }
  used_ = true;
  if (!ready_ && !OpenStoreLocked()) return nullptr;
  outstanding_.fetch_add(1);
  const int generation = generation_.load();
  Connection* conn = PopIdle(generation);
  if (!conn) conn = OpenConnection(generation);
  if (!conn) {
    outstanding_.fetch_sub(1);
    if (waiting_.load() > 0) returned_.Signal();
    return nullptr;
  }
  conn->ClearError();
  return conn;
}

void ConnectionPool::ReleaseSlot() {
  const int left = outstanding_.fetch_sub(1) - 1;
  if (waiting_.load() > 0 || (left == 0 && replacing_.load())) {
    zq::MutexLock lock(&mutex_);
    if (replacing_.load() && outstanding_.load() == 0) ReplaceStoreLocked();
    returned_.Signal();
  }
}

void ConnectionPool::Release(Connection* conn) {
  const bool healthy =
      !conn->corrupt() && !conn->knownMoved() && conn->generation() == generation_.load();
  if (healthy && open_.load()) {
    // Kept beyond the shard's limit for a caller that waits for it.
    if (!PushIdle(conn, waiting_.load() > 0)) delete conn;
    ReleaseSlot();
    return;
  }
  ReleaseSlow(conn);
}

void ConnectionPool::ReleaseSlow(Connection* conn) {
  {
    zq::MutexLock lock(&mutex_);
    if (!replacing_.load() && conn->generation() == generation_.load()) {
      if (conn->corrupt()) {
        // A corrupt file that is no longer at the path (another process
        // moved it aside already) leaves the path's new file alone.
        moveAside_ = !conn->CheckMoved();
        ZqHostLog("FileCache::Release", "the cache database %s is corrupt: %s",
                  PathLocked().c_str(), conn->Error());
        open_.store(false);
        replacing_.store(true);
      } else if (conn->knownMoved()) {
        moveAside_ = false;
        ZqHostLog("FileCache::Release",
                  "the cache database %s was moved or removed while open: opening it anew",
                  PathLocked().c_str());
        open_.store(false);
        replacing_.store(true);
      }
    }
    if (!replacing_.load() && conn->generation() == generation_.load()) {
      if (!PushIdle(conn, waiting_.load() > 0)) delete conn;
      conn = nullptr;
    }
  }
  delete conn;  // of a file being replaced, or of one replaced already
  ReleaseSlot();
}

void ConnectionPool::CloseIdle() {
  zq::MutexLock lock(&mutex_);
  for (Shard& shard : shards_) {
    zq::MutexLock shardLock(&shard.mutex);
    for (Connection* conn : shard.idle) delete conn;
    shard.idle.clear();
  }
}

std::string ConnectionPool::PathLocked() {
  if (directory_.empty()) directory_ = DefaultCacheDirectory();
  return DatabasePathIn(directory_);
}

std::vector<zqfilecache::StorageEvent> ConnectionPool::StorageEvents() {
  zq::MutexLock lock(&eventsMutex_);
  return events_;
}

void ConnectionPool::RecordEvent(zqfilecache::StorageEvent::Kind kind, const std::string& path,
                                 const std::string& reason) {
  zq::MutexLock lock(&eventsMutex_);
  if (events_.size() < zqfilecache::kMaxStorageEvents) events_.push_back({kind, path, reason});
}

// Closes every connection, moves a corrupt database file aside and lets
// the next call open the path anew. No connection is lent out.
void ConnectionPool::ReplaceStoreLocked() {
  for (Shard& shard : shards_) {
    zq::MutexLock shardLock(&shard.mutex);
    for (Connection* conn : shard.idle) delete conn;
    shard.idle.clear();
  }
  if (moveAside_) MoveAsideLocked();
  ready_ = false;
  replacing_.store(false);
  replaced_.SignalAll();
  returned_.SignalAll();
}

void ConnectionPool::MoveAsideLocked() {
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
  RecordEvent(zqfilecache::StorageEvent::kMovedAside, path + ".corrupt", std::string());
}

// Opens the database (creating file and schema when missing). A file that
// is not a usable database is moved aside and replaced once.
bool ConnectionPool::OpenStoreLocked() {
  int busyTimeoutMs = ReadSetting("BusyTimeoutMs", kDefaultBusyTimeoutMs);
  if (busyTimeoutMs < 0) busyTimeoutMs = 0;
  busyTimeoutMs_.store(busyTimeoutMs);
  std::string path = PathLocked();
  if (path_.empty()) path_ = path;
  std::error_code ec;
  // Made by SetDirectory, or on first use of the default directory;
  // removed since when it has to be made here.
  if (std::filesystem::create_directories(directory_, ec)) {
    ZqHostLog("FileCache::Open", "the cache directory %s was missing: created",
              directory_.c_str());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int generation = generation_.load() + 1;
    auto* conn = new Connection(generation);
    const LockWaitGate::Wait wait = openGate_.Begin(busyTimeoutMs);
    int rc = conn->Open(path, wait.timeoutMs);
    if (rc == SQLITE_OK) rc = EnsureSchema(conn);
    // SQLite turns a connection away at once, without waiting, where
    // waiting could deadlock: two processes that make the same new
    // database at once (its switch to WAL, its tables). The other one is
    // done in a moment; this one tries again within its busy time-out.
    while (IsBusy(rc) && wait.timeoutMs > 0 &&
           std::chrono::steady_clock::now() - wait.start <
               std::chrono::milliseconds(wait.timeoutMs)) {
      delete conn;
      std::this_thread::sleep_for(kBusyRetryPause);
      conn = new Connection(generation);
      rc = conn->Open(path, wait.timeoutMs);
      if (rc == SQLITE_OK) rc = EnsureSchema(conn);
    }
    if (openGate_.Matters(wait, IsBusy(rc), rc == SQLITE_OK)) openGate_.Record(IsBusy(rc), path);
    if (rc == SQLITE_OK) {
      generation_.store(generation);
      ready_ = true;
      {
        Shard& shard = MyShard();
        zq::MutexLock shardLock(&shard.mutex);
        shard.idle.push_back(conn);
      }
      open_.store(true);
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
      RecordEvent(zqfilecache::StorageEvent::kCannotUse, path, failure);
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
int ConnectionPool::EnsureSchema(Connection* conn) {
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

}  // namespace zq_filecache
