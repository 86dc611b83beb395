#include "ConnectionPool.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "FileCacheSql.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "ZqLog.h"

namespace cachedb {
namespace {


// The pause before another try to open a database that SQLite turned away
// at once as busy.
constexpr auto kBusyRetryPause = std::chrono::milliseconds(5);

// Set on a thread inside a ConnectionPool::NoWait scope.
thread_local bool tlsNoWait = false;

int ReadSetting(const char* key, int fallback) {
  int value = fallback;
  AfxGetConfigManager()->GetConfigInt("FileCache", key, fallback, &value);
  return value;
}

// zqfilecache::SetReadOnly, for every pool of the process.
zq::Mutex g_modeMutex;
bool g_readOnly ZQ_GUARDED_BY(g_modeMutex) = false;
bool g_modeFixed ZQ_GUARDED_BY(g_modeMutex) = false;

// The mode, fixed from the first call on.
bool FixReadOnlyMode() {
  zq::MutexLock lock(&g_modeMutex);
  g_modeFixed = true;
  return g_readOnly;
}

std::atomic<ConnectionPool*> g_current{nullptr};

#if !defined(_WIN32)
// The home directory of the user the process runs as, from the password
// database; "" when it names none (or no absolute one).
std::string PasswdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (int tries = 0; tries < 4; ++tries) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return std::string();
    return found->pw_dir;
  }
  return std::string();
}
#endif

// Makes directory and the missing ones above it, each of them this user's
// alone (mode 0700), and refuses a directory that belongs to another user:
// the cache never follows where someone else points it. *created: whether
// directory itself had to be made.
bool EnsureDirectory(const std::string& directory, bool* created, std::string* problem) {
  *created = false;
  std::error_code ec;
#if defined(_WIN32)
  *created = std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory, ec)) {
    *problem = "cannot create the cache directory " + directory +
               (ec ? ": " + ec.message() : std::string());
    return false;
  }
  return true;
#else
  std::filesystem::path full(directory);
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : full) {
    prefix /= part;
    struct stat info;
    if (stat(prefix.c_str(), &info) == 0) continue;
    if (errno != ENOENT) break;  // reported by the stat below
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *problem = "cannot create the cache directory " + prefix.string() + ": " +
                 std::strerror(errno);
      return false;
    }
    if (prefix == full) *created = true;
  }
  struct stat info;
  if (stat(directory.c_str(), &info) != 0) {
    *problem = "cannot use the cache directory " + directory + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *problem = "cannot use the cache directory " + directory + ": not a directory";
    return false;
  }
  if (info.st_uid != geteuid()) {
    *problem = "refused the cache directory " + directory + ": it belongs to uid " +
               std::to_string(info.st_uid) + ", not to this user (uid " +
               std::to_string(geteuid()) + ")";
    return false;
  }
  return true;
#endif
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Whether the write-ahead log holds nothing (absent or empty): only then
// may the file be read as immutable.
bool WalEmpty(const std::string& path) {
  std::error_code ec;
  const std::string wal = path + "-wal";
  if (!std::filesystem::exists(wal, ec)) return !ec;
  return std::filesystem::file_size(wal, ec) == 0 && !ec;
}

// Whether this process may write path now (the file, else its directory).
bool WritableNow(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
#if defined(_WIN32)
  return _access(directory.c_str(), 2) == 0 && (!Exists(path) || _access(path.c_str(), 2) == 0);
#else
  return access(directory.c_str(), W_OK | X_OK) == 0 &&
         (access(path.c_str(), F_OK) != 0 || access(path.c_str(), W_OK) == 0);
#endif
}

// A result's words: SQLite's name for the code and the connection's message.
std::string Describe(int rc, Connection* conn) {
  return std::string(sqlite3_errstr(rc)) + " (" + conn->Error() + ")";
}

}  // namespace

bool SetReadOnlyMode(bool readOnly) {
  zq::MutexLock lock(&g_modeMutex);
  if (g_modeFixed) return g_readOnly == readOnly;
  g_readOnly = readOnly;
  return true;
}

std::string DefaultCacheDirectory() {
#if defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && *local) return std::string(local) + "\\zqsongcache";
  return std::string();
#else
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/zqsongcache";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/zqsongcache";
  const std::string passwdHome = PasswdHome();
  if (!passwdHome.empty()) return passwdHome + "/.cache/zqsongcache";
  return std::string();
#endif
}

std::string DatabasePathIn(const std::string& directory) {
  const std::string dir = directory.empty() ? DefaultCacheDirectory() : directory;
  if (dir.empty()) return std::string();
  return (std::filesystem::path(dir) / kDatabaseFileName).string();
}

ConnectionPool::ConnectionPool() { g_current.store(this); }

ConnectionPool::~ConnectionPool() {
  ConnectionPool* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

ConnectionPool* ConnectionPool::Current() { return g_current.load(); }

int ConnectionPool::SetDirectory(const std::string& directory) {
  zq::MutexLock lock(&mutex_);
  if (!modeFixed_) {
    readOnly_ = FixReadOnlyMode();
    modeFixed_ = true;
  }
  std::string wanted = directory.empty() ? DefaultCacheDirectory() : directory;
  if (wanted.empty()) {
    LogOnceLocked("FileCache::SetCacheDirectory",
                  "no home directory (HOME unset, none in the password database): the file "
                  "cache is off");
    return 0;
  }
  if (used_) {
    if (wanted == directory_) return 1;
    ZqHostLog("FileCache::SetCacheDirectory", "refused after first use: %s", wanted.c_str());
    return 0;
  }
  // Read-only: the directory is never made; a missing one is a missing
  // database when the cache is used.
  if (!readOnly_) {
    bool created = false;
    std::string problem;
    if (!EnsureDirectory(wanted, &created, &problem)) {
      ZqHostLog("FileCache::SetCacheDirectory", "%s", problem.c_str());
      return 0;
    }
  }
  directory_ = wanted;
  return 1;
}

std::string ConnectionPool::Directory() {
  zq::MutexLock lock(&mutex_);
  return directory_.empty() ? DefaultCacheDirectory() : directory_;
}

zqfilecache::DatabaseStatus ConnectionPool::Status() {
  zq::MutexLock lock(&mutex_);
  zqfilecache::DatabaseStatus status = status_;
  if (status.path.empty()) status.path = PathLocked();
  return status;
}

void ConnectionPool::LogOnceLocked(const char* operation, const std::string& message) {
  // Bounded: a process that meets more causes than this logs the rest
  // each time they change.
  constexpr std::size_t kMaxLogged = 64;
  if (logged_.count(message)) return;
  if (logged_.size() < kMaxLogged) logged_.insert(message);
  ZqHostLog(operation, "%s", message.c_str());
}

bool ConnectionPool::FailLocked(zqfilecache::DatabaseStatus::State state,
                                const std::string& path, const std::string& reason) {
  status_ = {state, path, reason};
  LogOnceLocked("FileCache::Open", path.empty() ? reason
                                                : "cannot use the cache database " + path +
                                                      ": " + reason);
  if (reason != openFailure_) {
    RecordEvent(zqfilecache::StorageEvent::kCannotUse, path, reason);
    openFailure_ = reason;
  }
  return false;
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
  if (conn->writer()) {
    Shard& writer = WriterShard();
    zq::MutexLock lock(&writer.mutex);
    if (writer.idle.empty()) {
      writer.idle.push_back(conn);
      return true;
    }
    conn->set_writer(false);
  }
  Shard& shard = MyShard();
  zq::MutexLock lock(&shard.mutex);
  if (shard.idle.size() >= kMaxIdlePerShard && !overflow) return false;
  shard.idle.push_back(conn);
  return true;
}

Connection* ConnectionPool::SwapForWriter(Connection* mine) {
  if (mine->writer()) return mine;
  Connection* writer = nullptr;
  {
    Shard& shard = WriterShard();
    zq::MutexLock lock(&shard.mutex);
    if (!shard.idle.empty()) {
      writer = shard.idle.back();
      shard.idle.pop_back();
    }
  }
  if (writer && writer->generation() != mine->generation()) {
    delete writer;  // of a database replaced since
    writer = nullptr;
  }
  if (!writer) {
    mine->set_writer(true);
    return mine;
  }
  // Mine goes back idle in its stead; the lent count stays as it is.
  if (!PushIdle(mine, true)) delete mine;
  writer->ClearError();
  return writer;
}

ConnectionPool::NoWait::NoWait() : outer_(tlsNoWait) { tlsNoWait = true; }
ConnectionPool::NoWait::~NoWait() { tlsNoWait = outer_; }

LockWaitGate::Wait ConnectionPool::OpenWait(int busyTimeoutMs) const {
  if (tlsNoWait) return LockWaitGate::Wait{0, std::chrono::steady_clock::now()};
  return openGate_.Begin(busyTimeoutMs);
}

Connection* ConnectionPool::OpenConnection(int generation) {
  auto* conn = new Connection(generation);
  const LockWaitGate::Wait wait = OpenWait(busyTimeoutMs());
  int rc = conn->Open(path_, wait.timeoutMs, openMode_.load());
  if (!tlsNoWait && openGate_.Matters(wait, IsBusy(rc), rc == SQLITE_OK)) {
    openGate_.Record(IsBusy(rc), path_);
  }
  if (rc != SQLITE_OK) {
    // Once per cause (SQLite's primary result code) and process: no file
    // descriptor left fails every call that needs a new connection.
    const unsigned long long cause = 1ULL << ((rc & 0xff) % 64);
    if ((openConnectionFailures_.fetch_or(cause) & cause) == 0) {
      ZqHostLog("FileCache::Open", "cannot open %s: %s", path_.c_str(), sqlite3_errstr(rc));
    }
    delete conn;
    return nullptr;
  }
  return conn;
}

Connection* ConnectionPool::Acquire() {
  // Read-only because the file or the directory could not be written: a
  // look (two access() calls) whether they can be now.
  if (fallback_.load()) ReopenWhenWritable();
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
        // moved it aside already) leaves the path's new file alone; a
        // read-only cache moves nothing and only opens the file anew.
        moveAside_ = !readOnly_ && !conn->readOnly() && !conn->CheckMoved();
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

void ConnectionPool::ReopenWhenWritable() {
  if (!WritableNow(path_)) return;
  zq::MutexLock lock(&mutex_);
  if (!fallback_.load() || replacing_.load() || !ready_) return;
  fallback_.store(false);
  ZqHostLog("FileCache::Open", "the cache database %s can be written again: opening it anew",
            path_.c_str());
  moveAside_ = false;
  open_.store(false);
  replacing_.store(true);
  // Else the last lent connection to come back replaces it (ReleaseSlot).
  if (outstanding_.load() == 0) ReplaceStoreLocked();
}

bool ConnectionPool::MoveAside(std::string* reason) {
  zq::MutexLock lock(&mutex_);
  if (!modeFixed_) {
    readOnly_ = FixReadOnlyMode();
    modeFixed_ = true;
  }
  used_ = true;
  const std::string path = PathLocked();
  if (readOnly_) {
    *reason = "the file cache is read-only";
    return false;
  }
  if (path.empty() || !Exists(path)) {
    *reason = "there is no cache database" + (path.empty() ? std::string() : " at " + path);
    return false;
  }
  while (replacing_.load()) replaced_.Wait();
  moveAside_ = true;
  moveAsideFailed_ = false;
  open_.store(false);
  replacing_.store(true);
  if (outstanding_.load() == 0) {
    ReplaceStoreLocked();
  } else {
    while (replacing_.load()) replaced_.Wait();
  }
  if (moveAsideFailed_) {
    *reason = moveAsideFailure_;
    return false;
  }
  return true;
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
  if (moveAside_) {
    std::string reason;
    MoveAsideLocked(&reason);
  }
  ready_ = false;
  fallback_.store(false);
  replacing_.store(false);
  replaced_.SignalAll();
  returned_.SignalAll();
}

bool ConnectionPool::MoveAsideLocked(std::string* reason) {
  const std::string path = PathLocked();
  // The database file first: while it stays, so do its -wal and -shm,
  // which belong to it. A rename that fails removes nothing: the file is
  // kept for whoever can look at it, and the cache goes without it.
  std::vector<std::string> moved;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    const std::string to = path + ".corrupt" + suffix;
    std::error_code ec;
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, to, ec);
    if (!ec) {
      moved.push_back(suffix);
      continue;
    }
    *reason = "cannot move the damaged cache database " + from + " aside to " + to + ": " +
              ec.message() + "; it is kept, and the file cache goes without it";
    // A -wal or -shm file that cannot follow: the database goes back, so
    // that it stays with its log.
    for (const std::string& back : moved) {
      std::error_code ignored;
      std::filesystem::rename(path + ".corrupt" + back, path + back, ignored);
    }
    LogOnceLocked("FileCache::Open", *reason);
    status_ = {zqfilecache::DatabaseStatus::kDamaged, path, *reason};
    moveAsideFailed_ = true;
    moveAsideFailure_ = *reason;
    return false;
  }
  moveAsideFailed_ = false;
  moveAsideFailure_.clear();
  ZqHostLog("FileCache::Open", "moved the unusable cache database aside to %s.corrupt",
            path.c_str());
  RecordEvent(zqfilecache::StorageEvent::kMovedAside, path + ".corrupt", std::string());
  return true;
}

int ConnectionPool::OpenOnce(const std::string& path, Connection::Mode mode, int generation,
                             const LockWaitGate::Wait& wait, Connection** out,
                             std::string* failure) {
  auto* conn = new Connection(generation);
  const bool create = mode == Connection::Mode::kReadWrite;
  long long userVersion = 0;
  int rc = conn->Open(path, wait.timeoutMs, mode);
  if (rc == SQLITE_OK) rc = EnsureSchema(conn, create, &userVersion);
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
    rc = conn->Open(path, wait.timeoutMs, mode);
    if (rc == SQLITE_OK) rc = EnsureSchema(conn, create, &userVersion);
  }
  if (rc == SQLITE_OK) {
    *out = conn;
    return rc;
  }
  if (rc == SQLITE_FORMAT) {
    lastUserVersion_ = userVersion;
    *failure = userVersion > kSchemaVersion
                   ? "its layout (user_version " + std::to_string(userVersion) +
                         ") is newer than this cache's (" + std::to_string(kSchemaVersion) +
                         "): the file is kept, and the file cache goes without it"
                   : "its layout (user_version " + std::to_string(userVersion) +
                         ") is not this cache's (" + std::to_string(kSchemaVersion) +
                         "): the file is kept, and the file cache goes without it";
  } else {
    *failure = Describe(rc, conn);
  }
  delete conn;
  *out = nullptr;
  return rc;
}

// Opens the database (creating file and schema when missing). A file that
// SQLite finds no sound database in is moved aside and replaced once;
// every other failure fails the call and leaves the file as it is. A file
// (or directory, or medium) that cannot be written is read read-only.
bool ConnectionPool::OpenStoreLocked() {
  using State = zqfilecache::DatabaseStatus::State;
  int busyTimeoutMs = ReadSetting("BusyTimeoutMs", kDefaultBusyTimeoutMs);
  if (busyTimeoutMs < 0) busyTimeoutMs = 0;
  busyTimeoutMs_.store(busyTimeoutMs);
  if (!modeFixed_) {
    readOnly_ = FixReadOnlyMode();
    modeFixed_ = true;
  }
  std::string path = PathLocked();
  if (path.empty()) {
    return FailLocked(State::kOff, path,
                      "no home directory (HOME unset, none in the password database): the "
                      "file cache is off");
  }
  if (path_.empty()) path_ = path;
  if (readOnly_) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) return FailLocked(State::kUnavailable, path, "cannot look for it: " + ec.message());
    if (!exists) return FailLocked(State::kMissing, path, "there is no cache database");
  } else {
    // Made by SetDirectory, or on first use of the default directory;
    // removed since when it has to be made here.
    bool created = false;
    std::string problem;
    if (!EnsureDirectory(directory_, &created, &problem)) {
      return FailLocked(State::kOff, path, problem);
    }
    if (created) {
      ZqHostLog("FileCache::Open", "the cache directory %s was missing: created",
                directory_.c_str());
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int generation = generation_.load() + 1;
    const LockWaitGate::Wait wait = OpenWait(busyTimeoutMs);
    Connection* conn = nullptr;
    std::string failure;
    Connection::Mode mode = Connection::Mode::kReadWrite;
    int rc;
    if (readOnly_) {
      // Read as a file that nothing changes while no other process has it
      // open: then not even the -shm and -wal files are made.
      mode = WalEmpty(path) ? Connection::Mode::kImmutable : Connection::Mode::kReadOnly;
      rc = OpenOnce(path, mode, generation, wait, &conn, &failure);
    } else {
      rc = OpenOnce(path, mode, generation, wait, &conn, &failure);
      if (rc != SQLITE_OK && IsNotWritable(rc) && Exists(path)) {
        // What can be read is read: the file (or its directory, or the
        // medium) cannot be written.
        std::string readFailure;
        mode = Connection::Mode::kReadOnly;
        int readRc = OpenOnce(path, mode, generation, wait, &conn, &readFailure);
        if (readRc != SQLITE_OK && IsNotWritable(readRc) && WalEmpty(path)) {
          mode = Connection::Mode::kImmutable;
          readRc = OpenOnce(path, mode, generation, wait, &conn, &readFailure);
        }
        if (readRc == SQLITE_OK) {
          LogOnceLocked("FileCache::Open",
                        "the cache database " + path + " cannot be written: " + failure +
                            ": it is read read-only, and writes fail until it can be written");
          rc = SQLITE_OK;
        } else if (IsCorruption(readRc) || readRc == SQLITE_FORMAT) {
          rc = readRc;
          failure = readFailure;
        }
      }
    }
    if (!tlsNoWait && openGate_.Matters(wait, IsBusy(rc), rc == SQLITE_OK)) {
      openGate_.Record(IsBusy(rc), path);
    }
    if (rc == SQLITE_OK) {
      generation_.store(generation);
      ready_ = true;
      openMode_.store(conn->mode());
      {
        Shard& shard = MyShard();
        zq::MutexLock shardLock(&shard.mutex);
        shard.idle.push_back(conn);
      }
      const bool readOnly = conn->readOnly();
      status_ = {readOnly ? State::kOpenReadOnly : State::kOpen, path,
                 readOnly && !readOnly_ ? "the file or its directory cannot be written"
                                        : std::string()};
      fallback_.store(readOnly && !readOnly_);
      open_.store(true);
      if (!openFailure_.empty()) {
        ZqHostLog("FileCache::Open", "the cache database %s is usable again", path.c_str());
        openFailure_.clear();
      }
      return true;
    }
    if (rc == SQLITE_FORMAT) {
      return FailLocked(lastUserVersion_ > kSchemaVersion ? State::kNewerFormat
                                                           : State::kUnavailable,
                        path, failure);
    }
    if (!IsCorruption(rc)) return FailLocked(State::kUnavailable, path, failure);
    // SQLite's verdict: no sound database in the file.
    if (readOnly_) return FailLocked(State::kDamaged, path, failure);
    // Logged each time it is found, unless it is the file that could not
    // be moved aside, found again.
    if (!moveAsideFailed_ || failure != openFailure_) {
      ZqHostLog("FileCache::Open", "cannot use the cache database %s: %s", path.c_str(),
                failure.c_str());
      RecordEvent(zqfilecache::StorageEvent::kCannotUse, path, failure);
    }
    openFailure_ = failure;
    status_ = {State::kDamaged, path, failure};
    if (attempt > 0) break;
    std::string reason;
    if (!MoveAsideLocked(&reason)) break;
  }
  return false;
}

// Creates the tables of a new database; a database of an unknown layout
// is refused (SQLITE_FORMAT), never taken for a damaged one.
int ConnectionPool::EnsureSchema(Connection* conn, bool create, long long* userVersion) {
  {
    Statement version(conn, "PRAGMA user_version");
    int rc = version.Step();
    if (rc != SQLITE_ROW) return rc;
    *userVersion = version.ColumnInt(0);
  }
  if (*userVersion == kSchemaVersion) return SQLITE_OK;
  if (*userVersion != 0) return SQLITE_FORMAT;
  // A new database that a read-only cache cannot make.
  if (!create) return SQLITE_FORMAT;
  // Under mutex_, while no connection is lent out: no writer of this
  // process can be in its turn.
  WriteTransaction txn(conn, false);
  if (!txn.begun()) return txn.result();
  for (const char* statement : sql::kSchema) {
    int rc = conn->Exec(statement);
    if (rc != SQLITE_OK) return rc;
  }
  int rc = conn->Exec("PRAGMA user_version = 1");
  if (rc != SQLITE_OK) return rc;
  return txn.Commit();
}

}  // namespace cachedb

bool zqfilecache::SetReadOnly(bool readOnly) { return cachedb::SetReadOnlyMode(readOnly); }

zqfilecache::DatabaseStatus zqfilecache::GetDatabaseStatus() {
  AfxGetFileCache();  // makes the cache, and so its pool
  cachedb::ConnectionPool* pool = cachedb::ConnectionPool::Current();
  if (!pool) return {DatabaseStatus::kNotOpened, std::string(), std::string()};
  return pool->Status();
}

bool zqfilecache::MoveDatabaseAside(std::string* reason) {
  std::string ignored;
  if (!reason) reason = &ignored;
  AfxGetFileCache();
  cachedb::ConnectionPool* pool = cachedb::ConnectionPool::Current();
  if (!pool) {
    *reason = "there is no file cache";
    return false;
  }
  return pool->MoveAside(reason);
}
