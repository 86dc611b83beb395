// Opening the file cache's database when something other than damage is in
// the way: no file descriptor left, a layout newer than the cache's, a file
// or a directory that cannot be written, a damaged file that cannot be
// renamed. Whatever it is:
//   - the database file keeps every byte while the fault lasts, and nothing
//     is moved aside or removed;
//   - each cause is logged once in the host log, however many calls meet it;
//   - a file that can be read is read (the stored entry is found), and
//     writes fail (0) without a log line each;
//   - once the fault is over, the next calls use the cache again.
// And where the cache lives: never in a shared directory when HOME is
// unset, in directories that are the user's alone.
//
// Each row runs its faulty part in a process of its own (this program run
// again), since the host services are process-wide singletons and a fault
// such as a lowered descriptor limit or a mount namespace belongs to one
// process; a row that this machine cannot set up (no root for a mount
// namespace, no immutable flag on the file system) skips itself.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../hostlibs/FilesAndLatches.h"
#include "Child.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "ScratchDirectory.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"
#include "ZqLogControl.h"

namespace cachefaults {
namespace {

using ::testing::HasSubstr;

constexpr int kWaitMs = 30000;
constexpr int kSkipStatus = 77;
// The scratch root of the row that this process runs the faulty part of.
constexpr char kChildEnv[] = "ZQ_OPENFAULTS_CHILD";
// What the process run again does: "prefill" or the row's faulty part.
constexpr char kPhaseEnv[] = "ZQ_OPENFAULTS_PHASE";
constexpr char kNameSpace[] = "openfaults";
constexpr char kStoredKey[] = "stored";
constexpr char kStoredBytes[] = "bytes stored before the fault";
constexpr char kDatabaseFile[] = "ZqFileCache.sqlite";
constexpr unsigned kNobody = 65534;

using testsupport::ReadFile;
using testsupport::WriteFile;

// Every line logged in this process, as "operation: message".
class LogLines {
 public:
  LogLines() { zqlog::SetLineObserver(&LogLines::Observe, this); }
  ~LogLines() { zqlog::SetLineObserver(nullptr, nullptr); }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  static void Observe(void* context, const char*, const char* operation, const char* message) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::string(operation) + ": " + message);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One row's directories.
struct Env {
  explicit Env(const std::string& rootDir)
      : root(rootDir),
        cacheDir(rootDir + "/cache"),
        logDir(rootDir + "/log"),
        db(cacheDir + "/" + kDatabaseFile) {}
  std::string root;
  std::string cacheDir;
  std::string logDir;
  std::string db;
  std::string Before() const { return root + "/before.bin"; }
};

std::string ThisProgram() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::string CurrentTestFilter() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
}

// Runs this test again in a new process, in phase; its exit status (0: its
// checks passed, kSkipStatus: it could not set its fault up).
int RunPhase(const std::string& root, const std::string& phase, std::string* output,
             const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> args = prefix;
  args.push_back(ThisProgram());
  args.push_back(CurrentTestFilter());
  Child child(args, {std::string(kChildEnv) + "=" + root, std::string(kPhaseEnv) + "=" + phase});
  const int status = child.Wait(kWaitMs * 2);
  *output = child.output();
  return status;
}

void SetUpHost(const Env& env) {
  YL_SetLogDirectory(env.logDir.c_str());
  ASSERT_EQ(1, AfxGetConfigManager()->SetConfigString("FileCache", "BusyTimeoutMs", "250"));
  ASSERT_EQ(1, AfxGetFileCache()->SetCacheDirectory(env.cacheDir));
}

int Write(const std::string& key, const std::string& bytes) {
  return AfxGetFileCache()->WriteData(kNameSpace, key, bytes.data(),
                                      static_cast<int>(bytes.size()), 1);
}

// ReadData's result; *bytes the bytes of a hit.
int Read(const std::string& key, std::string* bytes) {
  const char* buffer = nullptr;
  const int result = AfxGetFileCache()->ReadData(kNameSpace, key, &buffer);
  *bytes = result > 0 && buffer ? std::string(buffer, static_cast<std::size_t>(result)) : "";
  return result;
}

[[noreturn]] void Skip(const std::string& why) {
  std::printf("cannot set the fault up: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(kSkipStatus);
}

// The immutable flag of a file (chattr +i / -i): not even root writes it.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

// Bytes that are no SQLite database.
std::string Garbage(std::size_t size) {
  std::string garbage;
  for (std::size_t i = 0; i < size; ++i) garbage += static_cast<char>(i * 131 + 7);
  return garbage;
}

rlim_t g_savedSoftLimit = 0;

// The hooks of a row, each optional. prepare runs in this test's process
// before the faulty part, on the database that the prefill made; fault in
// the faulty part's process once the host is set up, before the cache is
// first used (it calls Skip when it cannot); clear there after the faulty
// calls; cleanup in this test's process at the end.
struct OpenRow {
  const char* name;
  void (*prepare)(const Env&);
  void (*fault)(const Env&);
  void (*clear)(const Env&);
  void (*cleanup)(const Env&);
  zqfilecache::DatabaseStatus::State state;  // while the fault lasts
  bool readsStored;   // the stored entry is read while the fault lasts
  bool usableAfter;   // writes and reads work once it is over
  std::vector<std::string> logLines;  // each logged exactly once
};

void PrintTo(const OpenRow& row, std::ostream* out) { *out << row.name; }

const OpenRow kRows[] = {
    {"no_file_descriptor_left", nullptr,
     [](const Env&) {
       // No descriptor above those open now: every open() fails with EMFILE.
       struct rlimit limit;
       ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
       g_savedSoftLimit = limit.rlim_cur;
       const int lowest = dup(0);
       ASSERT_GE(lowest, 0);
       close(lowest);
       limit.rlim_cur = static_cast<rlim_t>(lowest);
       ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
     },
     [](const Env&) {
       struct rlimit limit;
       ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
       limit.rlim_cur = g_savedSoftLimit;
       ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
     },
     nullptr, zqfilecache::DatabaseStatus::kUnavailable, false, true,
     {"cannot use the cache database", "unable to open database file"}},
    {"newer_layout",
     [](const Env& env) {
       sqlite3* db = nullptr;
       ASSERT_EQ(SQLITE_OK, sqlite3_open(env.db.c_str(), &db));
       ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr));
       sqlite3_close(db);
     },
     nullptr, nullptr, nullptr, zqfilecache::DatabaseStatus::kNewerFormat, false, false,
     {"(user_version 7) is newer than this cache's (1)"}},
    {"read_only_file",
     [](const Env& env) {
       if (geteuid() != 0) {
         ASSERT_EQ(0, chmod(env.db.c_str(), 0444));
       } else if (!SetImmutable(env.db, true)) {
         GTEST_SKIP() << "no immutable flag on this file system: " << std::strerror(errno);
       }
     },
     nullptr,
     [](const Env& env) {
       if (geteuid() == 0) {
         ASSERT_TRUE(SetImmutable(env.db, false));
       } else {
         ASSERT_EQ(0, chmod(env.db.c_str(), 0644));
       }
     },
     [](const Env& env) {
       if (geteuid() == 0) SetImmutable(env.db, false);
     },
     zqfilecache::DatabaseStatus::kOpenReadOnly, true, true,
     {"ZqFileCache.sqlite cannot be written: "}},
    {"read_only_directory",
     [](const Env& env) {
       if (geteuid() != 0) {
         ASSERT_EQ(0, chmod(env.cacheDir.c_str(), 0555));
       }
     },
     [](const Env& env) {
       if (geteuid() != 0) return;
       // Root writes through any mode: the directory is a read-only bind
       // mount of itself, in a mount namespace of this process.
       if (unshare(CLONE_NEWNS) != 0) Skip(std::string("unshare: ") + std::strerror(errno));
       if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           mount(env.cacheDir.c_str(), env.cacheDir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
           mount(nullptr, env.cacheDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                 nullptr) != 0) {
         Skip(std::string("mount: ") + std::strerror(errno));
       }
     },
     [](const Env& env) {
       if (geteuid() == 0) {
         ASSERT_EQ(0, umount2(env.cacheDir.c_str(), MNT_DETACH));
       } else {
         ASSERT_EQ(0, chmod(env.cacheDir.c_str(), 0755));
       }
     },
     [](const Env& env) { chmod(env.cacheDir.c_str(), 0755); },
     zqfilecache::DatabaseStatus::kOpenReadOnly, true, true,
     {"ZqFileCache.sqlite cannot be written: "}},
    // A damaged file whose .corrupt name is taken by a directory: the
    // rename fails, and the file stays as it is, not removed.
    {"damaged_file_that_cannot_be_renamed",
     [](const Env& env) {
       WriteFile(env.db, Garbage(8192));
       std::filesystem::create_directories(env.db + ".corrupt");
       WriteFile(env.db + ".corrupt/someone's", "kept");
     },
     nullptr,
     [](const Env& env) {
       std::error_code ec;
       std::filesystem::remove_all(env.db + ".corrupt", ec);
       ASSERT_FALSE(ec) << ec.message();
     },
     nullptr, zqfilecache::DatabaseStatus::kDamaged, false, true,
     {"file is not a database", "cannot move the damaged cache database"}},
};

// The faulty part of a row, in a process of its own.
void FaultyPart(const OpenRow& row, const Env& env) {
  LogLines log;
  // The host services first (the cache opens nothing until its first
  // call): under a fault such as no descriptor left, not even the
  // sanitizers' first check of an object's type would work.
  SetUpHost(env);
  if (::testing::Test::HasFatalFailure()) return;
  int busyTimeoutMs = 0;  // read as the cache reads it when it opens
  AfxGetConfigManager()->GetConfigInt("FileCache", "BusyTimeoutMs", 0, &busyTimeoutMs);
  if (row.fault) row.fault(env);
  if (::testing::Test::HasFatalFailure()) return;
  IFileCache* cache = AfxGetFileCache();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(0, cache->InitNameSpace(kNameSpace, 1, 10, 100, 1 << 20, 0));
    std::string bytes;
    const int read = Read(kStoredKey, &bytes);
    if (row.readsStored) {
      EXPECT_EQ(kStoredBytes, bytes) << read;
    } else {
      EXPECT_EQ(-1, read);
    }
    EXPECT_EQ(0, Write("new-" + std::to_string(round), "new bytes"));
    EXPECT_EQ(0, Write(kStoredKey, "other bytes"));
  }
  const zqfilecache::DatabaseStatus status = zqfilecache::GetDatabaseStatus();
  EXPECT_EQ(row.state, status.state) << status.reason;
  EXPECT_EQ(env.db, status.path);
  for (const std::string& line : row.logLines) {
    EXPECT_EQ(1, log.Count(line)) << line << "\n" << log.All();
  }
  EXPECT_EQ(0, log.Count("moved the unusable cache database aside")) << log.All();

  if (row.clear) row.clear(env);
  if (::testing::Test::HasFatalFailure()) return;
  // Every byte as it was, and nothing moved aside.
  EXPECT_TRUE(ReadFile(env.Before()) == ReadFile(env.db)) << "the database file has changed";
  EXPECT_FALSE(std::filesystem::exists(env.db + ".corrupt/" + kDatabaseFile));
  if (std::string(row.name) == "damaged_file_that_cannot_be_renamed") {
    EXPECT_FALSE(std::filesystem::exists(env.db + ".corrupt"));
  }

  // After the fault: tried again, and used.
  if (!row.usableAfter) {
    std::string bytes;
    EXPECT_EQ(-1, Read(kStoredKey, &bytes));
    EXPECT_EQ(0, Write("after", "after bytes"));
    return;
  }
  EXPECT_EQ(1, Write("after", "after bytes"));
  std::string bytes;
  EXPECT_EQ(11, Read("after", &bytes));
  EXPECT_EQ("after bytes", bytes);
  if (row.readsStored) {
    EXPECT_EQ(static_cast<int>(std::strlen(kStoredBytes)), Read(kStoredKey, &bytes));
  }
  const zqfilecache::DatabaseStatus after = zqfilecache::GetDatabaseStatus();
  EXPECT_EQ(zqfilecache::DatabaseStatus::kOpen, after.state) << after.reason;
}

class OpenFaultTest : public ::testing::TestWithParam<OpenRow> {};

TEST_P(OpenFaultTest, TheFileKeepsItsBytesAndEachCauseIsLoggedOnce) {
  const OpenRow& row = GetParam();
  if (const char* root = std::getenv(kChildEnv)) {
    const Env env(root);
    if (std::string(std::getenv(kPhaseEnv)) == "prefill") {
      SetUpHost(env);
      ASSERT_EQ(1, AfxGetFileCache()->InitNameSpace(kNameSpace, 1, 10, 100, 1 << 20, 0));
      ASSERT_EQ(1, Write(kStoredKey, kStoredBytes));
      return;  // the connections close at exit: no -wal or -shm file stays
    }
    FaultyPart(row, env);
    return;
  }
  testsupport::ScratchSubdirectory scratch("zqopenfaults");
  ASSERT_FALSE(scratch.str().empty());
  const Env env(scratch.str());
  std::filesystem::create_directories(env.logDir);
  std::string output;
  ASSERT_EQ(0, RunPhase(env.root, "prefill", &output)) << output;
  ASSERT_TRUE(std::filesystem::exists(env.db));
  ASSERT_FALSE(std::filesystem::exists(env.db + "-wal"));
  if (row.prepare) row.prepare(env);
  if (IsSkipped() || HasFatalFailure()) return;
  WriteFile(env.Before(), ReadFile(env.db));

  const int status = RunPhase(env.root, row.name, &output);
  if (row.cleanup) row.cleanup(env);
  if (status == kSkipStatus) GTEST_SKIP() << output;
  EXPECT_EQ(0, status) << output;
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenFaultTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<OpenRow>& info) {
                           return std::string(info.param.name);
                         });

// --- Where the cache lives -------------------------------------------------

std::string PasswdHome() {
  const struct passwd* entry = getpwuid(geteuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// With HOME (and XDG_CACHE_HOME) unset, the cache is under the home that
// the password database names; for a user it names none, the cache is off:
// every call fails, one line says why, and nothing is made anywhere, the
// working directory and /tmp included.
TEST(CacheHomeTest, WithoutHomeTheCacheIsInThePasswdHomeOrOff) {
  if (const char* root = std::getenv(kChildEnv)) {
    const Env env(root);
    const std::string phase = std::getenv(kPhaseEnv);
    ASSERT_EQ(nullptr, std::getenv("HOME"));
    if (phase == "passwd") {
      // Opens and creates nothing.
      EXPECT_EQ(PasswdHome() + "/.cache/zqsongcache/" + kDatabaseFile,
                zqfilecache::DatabasePath());
      return;
    }
    // A uid that the password database does not know.
    const uid_t stranger = 54321;
    if (getpwuid(stranger) != nullptr) Skip("uid 54321 has a password entry");
    if (setgid(stranger) != 0 || setuid(stranger) != 0) Skip(std::strerror(errno));
    ASSERT_EQ(0, chdir((env.root + "/cwd").c_str()));
    LogLines log;
    YL_SetLogDirectory(env.logDir.c_str());
    EXPECT_EQ("", zqfilecache::DatabasePath());
    IFileCache* cache = AfxGetFileCache();
    EXPECT_EQ(0, cache->SetCacheDirectory(""));
    for (int round = 0; round < 3; ++round) {
      std::string bytes;
      EXPECT_EQ(-1, Read("key", &bytes));
      EXPECT_EQ(0, Write("key", "bytes"));
      EXPECT_EQ(0, cache->InitNameSpace(kNameSpace, 1, 10, 100, 1 << 20, 0));
    }
    EXPECT_EQ(zqfilecache::DatabaseStatus::kOff, zqfilecache::GetDatabaseStatus().state);
    EXPECT_EQ(1, log.Count("the file cache is off")) << log.All();
    EXPECT_TRUE(std::filesystem::is_empty(env.root + "/cwd"));
    return;
  }
  testsupport::ScratchSubdirectory scratch("zqopenfaults");
  const Env env(scratch.str());
  // Reachable by the unknown uid.
  ASSERT_EQ(0, chmod(testsupport::ScratchDirectory("zqopenfaults").c_str(), 0755));
  ASSERT_EQ(0, chmod(env.root.c_str(), 0755));
  for (const std::string& dir : {env.logDir, env.root + "/cwd"}) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
  }
  const bool sharedBefore = std::filesystem::exists("/tmp/zqsongcache");
  const std::vector<std::string> withoutHome = {"/usr/bin/env", "-u", "HOME", "-u",
                                                "XDG_CACHE_HOME"};
  std::string output;
  EXPECT_EQ(0, RunPhase(env.root, "passwd", &output, withoutHome)) << output;
  if (geteuid() == 0) {
    const int status = RunPhase(env.root, "stranger", &output, withoutHome);
    EXPECT_TRUE(status == 0 || status == kSkipStatus) << output;
  }
  if (!sharedBefore) {
    EXPECT_FALSE(std::filesystem::exists("/tmp/zqsongcache"));
  }
}

// The directories the cache makes are the user's alone (0700); a directory
// that belongs to another user is refused, with a line that says whose it
// is.
TEST(CacheDirectoryTest, MadeForThisUserAloneAndAnotherUsersRefused) {
  if (const char* root = std::getenv(kChildEnv)) {
    const Env env(root);
    LogLines log;
    YL_SetLogDirectory(env.logDir.c_str());
    IFileCache* cache = AfxGetFileCache();
    const std::string others = geteuid() == 0 ? env.root + "/others" : std::string("/");
    EXPECT_EQ(0, cache->SetCacheDirectory(others));
    EXPECT_EQ(1, log.Count("it belongs to uid")) << log.All();

    const std::string made = env.root + "/a/b/cache";
    ASSERT_EQ(1, cache->SetCacheDirectory(made));
    EXPECT_EQ(1, Write("key", "bytes"));
    for (const std::string& dir : {env.root + "/a", env.root + "/a/b", made}) {
      struct stat info;
      ASSERT_EQ(0, stat(dir.c_str(), &info)) << dir;
      EXPECT_EQ(0700u, info.st_mode & 07777) << dir;
    }
    return;
  }
  testsupport::ScratchSubdirectory scratch("zqopenfaults");
  const Env env(scratch.str());
  std::filesystem::create_directories(env.logDir);
  if (geteuid() == 0) {
    std::filesystem::create_directories(env.root + "/others");
    ASSERT_EQ(0, chown((env.root + "/others").c_str(), kNobody, kNobody));
  }
  std::string output;
  EXPECT_EQ(0, RunPhase(env.root, "made", &output)) << output;
  EXPECT_FALSE(std::filesystem::exists(env.root + "/others/" + kDatabaseFile));
}

}  // namespace
}  // namespace cachefaults
