// File cache faults under the whole stack: the shipped library, the real
// host libraries (the SQLite file cache, the libcurl HTTP manager) and a
// search server on 127.0.0.1 in this process.
//
// Each row of the table breaks the file cache in one way (an I/O error
// from the VFS shim, a lock held by another process, a read-only
// directory, a file overwritten with garbage, a directory that vanishes)
// and then asks for three known rids and one unknown one, one of them
// already cached where the row has a database to begin with. Whatever the
// fault:
//   - the query ends with exactly one message, carrying the server's three
//     records, and the library logs no server failure;
//   - the host log (ZqHostLog.txt, where the file cache reports) holds the
//     fault's line;
//   - a database that is not one is moved aside as .corrupt, and only
//     then; locks and I/O errors never cost the stored records;
//   - once the fault is over, the same query writes its records, and a new
//     process (songcache query, the server stopped) finds all three in the
//     cache and the cache verifies clean.
// Each row runs in a process of its own (the host services are process-wide
// singletons). Leaks are checked by LeakSanitizer in the ASan build.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <grp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "../hostlibs/FilesAndLatches.h"
#include "CacheSongInfo.h"
#include "Child.h"
#include "CompletionCollector.h"
#include "FaultyVfs.h"
#include "FileCacheTesting.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "IMessageManager.h"
#include "ScratchDirectory.h"
#include "SongCache.h"
#include "ZqLog.h"
#include "ZqLogControl.h"
#include "ZqThread.h"

namespace cachefaults {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr int kWaitMs = 30000;
// How long the cache waits for a lock: short, so that the locked rows end
// in seconds.
constexpr char kBusyTimeoutMs[] = "250";
constexpr char kDatabaseFile[] = "ZqFileCache.sqlite";
constexpr char kSearchPath[] = "/r.s?stype=musicinfo&itemset=music_2014&ids=";
// The environment of the test program run again under another uid.
constexpr char kChildRootEnv[] = "ZQ_CACHEFAULTS_CHILD_ROOT";
constexpr char kChildServerEnv[] = "ZQ_CACHEFAULTS_CHILD_SERVER";
constexpr int kSkipStatus = 77;
constexpr unsigned kNobody = 65534;

constexpr char kCatalog[] =
    "MUSICRID=MUSIC_2001\n"
    "TAG=wma:Harbor Lights;mv:1\n"
    "MVPROVIDER=Kestrel Pictures\n"
    "WMA96=S1:123|S2:456|SIZE:3145728|BT:96\n"
    "MP3128=S1:1002|S2:2002|SIZE:4194304|BT:128\n"
    "UPLOAD_USER=fenwright\n"
    "\n"
    "MUSICRID=MUSIC_2002\n"
    "TAG=indie\n"
    "MV500=S1:3002|S2:4002|SIZE:52428800|BT:500\n"
    "\n"
    "MUSICRID=MUSIC_2003\n"
    "TAG=wma:Slow Tide;mv:0\n"
    "AL=S1:5|S2:6|SIZE:7|BT:8\n";
// The rids asked: one cached where the row starts from a database, two
// only the server has, one nobody knows.
const std::vector<std::string> kAsked = {"MUSIC_2001", "MUSIC_2002", "MUSIC_2003", "MUSIC_2404"};
const std::vector<std::string> kKnown = {"MUSIC_2001", "MUSIC_2002", "MUSIC_2003"};
// What the server's records of kCatalog say.
const std::vector<std::string> kRecords = {
    "MUSIC_2001 tag=Harbor Lights mv=Kestrel Pictures user=fenwright formats=1,4",
    "MUSIC_2002 tag=indie mv= user= formats=10",
    "MUSIC_2003 tag=Slow Tide mv= user= formats=8",
};

std::string Describe(const ICacheSongInfo& record) {
  std::string text = record.GetRid() + " tag=" + record.GetTag() + " mv=" +
                     record.GetMvProvider() + " user=" + record.GetUploadUser() + " formats=";
  std::vector<std::int32_t> codes = record.GetFormatCodes();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    text += (i ? "," : "") + std::to_string(codes[i]);
  }
  for (auto f = record.GetFormatBegin(); f != record.GetFormatEnd(); ++f) {
    if (f->rid != record.GetRid()) text += " (format " + std::to_string(f->format) + " of " + f->rid + ")";
  }
  return text;
}

using testsupport::ReadFile;

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

testsupport::CompletionCollector& TheCollector() {
  // Attached for the life of the process; never destroyed, since a
  // message may still be delivered while the process exits.
  static testsupport::CompletionCollector* collector = [] {
    auto* c = new testsupport::CompletionCollector(Describe);
    AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, c);
    return c;
  }();
  return *collector;
}

// Asks for kAsked through the library and checks the outcome that every
// row must give: one message with the three records of the server.
void QueryAndCheck(const char* when) {
  SCOPED_TRACE(when);
  testsupport::CompletionCollector& collector = TheCollector();
  const int before = collector.Total();
  long cookie = AfxGetSongCache()->ASYN_QuerySong(kAsked, false);
  ASSERT_TRUE(collector.WaitFor(cookie, kWaitMs)) << "no message for cookie " << cookie;
  ASSERT_TRUE(ZqThread::WaitForIdle(kWaitMs)) << "the query's thread is still running";
  EXPECT_EQ(1u, collector.MessagesOf(cookie).size());
  EXPECT_EQ(before + 1, collector.Total());
  EXPECT_THAT(collector.RecordsOf(cookie), UnorderedElementsAreArray(kRecords));
}

// One row's directories (the cache, the logs), its search server and the
// other process that it may run.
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
  std::string server;                // the search server's URL
  std::unique_ptr<Child> lockHolder; // the row's other process, if any

  std::string HostLog() const { return ReadFile(logDir + "/" + ZQ_HOST_LOG_FILE); }
  std::string LibraryLog() const { return ReadFile(logDir + "/SongCacheLog.txt"); }
};

// Points the host services at the row's directories and server, as a
// player does before its first query.
void SetUpHost(const Env& env) {
  YL_SetLogDirectory(env.logDir.c_str());
  IConfigManager* config = AfxGetConfigManager();
  ASSERT_EQ(1, config->SetConfigString("FileCache", "BusyTimeoutMs", kBusyTimeoutMs));
  ASSERT_EQ(1, config->SetConfigString("Netsong", "SecondSearch", env.server + kSearchPath));
  ASSERT_EQ(1, AfxGetFileCache()->SetCacheDirectory(env.cacheDir));
}

// songcache query of rids in a process of its own, on the row's cache;
// its output.
std::string Songcache(const Env& env, const std::vector<std::string>& rids,
                      const std::string& logDir, int* status) {
  std::vector<std::string> args = {ZQ_SONGCACHE, "--cache-dir", env.cacheDir, "--log-dir", logDir,
                                   "--server",   env.server,    "query",      "--json"};
  args.insert(args.end(), rids.begin(), rids.end());
  Child child(args);
  *status = child.Wait(kWaitMs * 2);
  return child.output();
}

void StartLockHolder(Env& env, const char* mode) {
  env.lockHolder.reset(new Child({ZQ_CACHEFAULTS_LOCKHOLDER, env.db, mode}));
  std::string line;
  ASSERT_TRUE(env.lockHolder->ReadLine(&line, kWaitMs)) << env.lockHolder->output();
  ASSERT_EQ("locked", line) << env.lockHolder->output();
}

void StopLockHolder(Env& env) {
  env.lockHolder->CloseInput();
  EXPECT_EQ(0, env.lockHolder->Wait(kWaitMs)) << env.lockHolder->output();
  env.lockHolder.reset();
}

// Bytes that are no SQLite database.
std::string Garbage(std::size_t size) {
  std::string garbage;
  for (std::size_t i = 0; i < size; ++i) garbage += static_cast<char>(i * 131 + 7);
  return garbage;
}

// Overwrites the database file in place (same inode) with garbage, longer
// than the file was.
void OverwriteWithGarbage(Env& env) {
  std::string garbage = Garbage(std::filesystem::file_size(env.db) + 8192);
  std::ofstream out(env.db, std::ios::binary | std::ios::in | std::ios::out);
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(out.good());
}

// What another process does when it finds the file corrupt: the file goes
// aside as .corrupt, and that process starts a new database at the path
// (here: caches MUSIC_2001 anew). This process still has the old file open.
void CorruptedAndReplacedElsewhere(Env& env) {
  OverwriteWithGarbage(env);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(env.db + suffix, env.db + ".corrupt" + suffix, ec);
  }
  int status = 0;
  std::string out = Songcache(env, {"MUSIC_2001"}, env.logDir + "/elsewhere", &status);
  ASSERT_EQ(0, status) << out;
}

// Read-only for the uid that runs the faulty query: as root that is
// nobody, and the cache directory is nobody's (the cache refuses one of
// another user's).
void MakeReadOnly(Env& env) {
  std::filesystem::create_directories(env.cacheDir);
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(env.cacheDir.c_str(), kNobody, kNobody));
  }
  ASSERT_EQ(0, chmod(env.cacheDir.c_str(), 0555));
}
void MakeWritable(Env& env) {
  ASSERT_EQ(0, chown(env.cacheDir.c_str(), geteuid(), getegid()));
  ASSERT_EQ(0, chmod(env.cacheDir.c_str(), 0755));
}

// Every call of op fails from now on, until faultyvfs::Clear(op).
void FailEveryCall(faultyvfs::Op op) { faultyvfs::FailAt(op, 1, faultyvfs::Mode::kFromThenOn); }

// One way of breaking the cache. The hooks run at these moments, each
// optional: before the host services are set up (the cache directory may
// hold the database of an earlier process), after the cache directory is
// set but before the cache is used, after the service is built (the cache
// open), and when the fault is over.
struct Row {
  const char* name;
  bool prefill;  // an earlier process cached MUSIC_2001
  void (*beforeHost)(Env&);
  void (*beforeService)(Env&);
  void (*afterService)(Env&);
  void (*clear)(Env&);
  bool otherUser;  // the faulty query runs under an unprivileged uid
  std::vector<std::string> hostLog;  // lines of the host log, in part
  bool movedAside;                   // a .corrupt copy is left
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"write_error", true, nullptr, nullptr,
     [](Env&) { FailEveryCall(faultyvfs::kWrite); },
     [](Env&) { faultyvfs::Clear(faultyvfs::kWrite); }, false,
     {"FileCache::WriteData: namespace Zq_Song_Cache key MUSIC_2002: disk I/O error"}, false},
    {"read_error", true, nullptr, nullptr,
     [](Env&) { FailEveryCall(faultyvfs::kRead); },
     [](Env&) { faultyvfs::Clear(faultyvfs::kRead); }, false,
     {"FileCache::ReadData: namespace Zq_Song_Cache key MUSIC_2001: disk I/O error"}, false},
    {"read_error_at_open", true, [](Env&) { FailEveryCall(faultyvfs::kRead); },
     nullptr, nullptr, [](Env&) { faultyvfs::Clear(faultyvfs::kRead); }, false,
     {"FileCache::Open: cannot use the cache database", "ZqFileCache.sqlite: disk I/O error ("},
     false},
    {"sync_error_at_create", false, [](Env&) { FailEveryCall(faultyvfs::kSync); },
     nullptr, nullptr, [](Env&) { faultyvfs::Clear(faultyvfs::kSync); }, false,
     {"FileCache::Open: cannot use the cache database", "ZqFileCache.sqlite: disk I/O error ("},
     false},
    {"write_locked", true, nullptr, nullptr, [](Env& env) { StartLockHolder(env, "write"); },
     StopLockHolder, false,
     // The first write waits for the lock; the next one does not.
     {"FileCache::WriteData: namespace Zq_Song_Cache key MUSIC_2002: database is locked",
      "writes give up at once instead of waiting"},
     false},
    {"exclusively_locked", true, [](Env& env) { StartLockHolder(env, "exclusive"); }, nullptr,
     nullptr, StopLockHolder, false,
     {"FileCache::Open: cannot use the cache database", "ZqFileCache.sqlite: database is locked (",
      "attempts to open it give up at once instead of waiting"},
     false},
    {"read_only_directory", false, MakeReadOnly, nullptr, nullptr, MakeWritable, true,
     {"FileCache::Open: cannot use the cache database"}, false},
    // The stored record is read from the file opened read-only; the
    // write-backs fail with one line between them.
    {"read_only_directory_with_database", true, MakeReadOnly, nullptr, nullptr, MakeWritable,
     true, {"ZqFileCache.sqlite cannot be written: ", "writes fail until it can be written"},
     false},
    {"garbage_before_start", true, OverwriteWithGarbage, nullptr, nullptr, nullptr, false,
     {"moved the unusable cache database aside"}, true},
    {"garbage_while_open", true, nullptr, nullptr, OverwriteWithGarbage, nullptr, false,
     {"is corrupt", "moved the unusable cache database aside"}, true},
    // This process must leave the other's new database where it is: the
    // .corrupt file stays the garbage.
    {"corrupt_and_replaced_by_another_process", true, nullptr, nullptr,
     CorruptedAndReplacedElsewhere, nullptr, false,
     {"is corrupt: database disk image is malformed"}, true},
    {"directory_missing_at_first_use", false, nullptr,
     [](Env& env) { std::filesystem::remove_all(env.cacheDir); }, nullptr, nullptr, false,
     {"cache was missing: created"}, false},
    {"directory_removed_while_open", true, nullptr, nullptr,
     [](Env& env) { std::filesystem::remove_all(env.cacheDir); }, nullptr, false,
     {"was moved or removed while open", "cache was missing: created"}, false},
};

// The part of a row from the host's set-up to the end of the faulty
// query, with its checks; in this process or under another uid.
void FaultyQuery(const Row& row, Env& env) {
  SetUpHost(env);
  if (::testing::Test::HasFatalFailure()) return;
  if (row.beforeService) row.beforeService(env);
  AfxGetSongCache();
  if (row.afterService) row.afterService(env);
  if (::testing::Test::HasFatalFailure()) return;
  QueryAndCheck("while the cache is broken");
  std::string hostLog = env.HostLog();
  // Once each: a cache that cannot open its database tries again at every
  // call, but does not log every try.
  for (const std::string& line : row.hostLog) {
    EXPECT_EQ(1, Count(hostLog, line)) << line << "\n" << hostLog;
  }
  // The server answered: the library has nothing to report.
  EXPECT_THAT(env.LibraryLog(), Not(HasSubstr("CQuerySongBase::QueryFromServer")));
}

// Under another uid, this process is the faulty query of one row.
void RunAsChild(const Row& row, const char* root) {
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    std::printf("cannot drop to uid %u: %s\n", kNobody, std::strerror(errno));
    std::fflush(stdout);
    std::_Exit(kSkipStatus);
  }
  // A changed uid makes the process undumpable, which would keep
  // LeakSanitizer from inspecting it at exit.
  prctl(PR_SET_DUMPABLE, 1);
  Env env(root);
  env.server = std::getenv(kChildServerEnv);
  if (access(env.logDir.c_str(), W_OK | X_OK) != 0) {
    std::printf("uid %u cannot reach %s: %s\n", kNobody, env.logDir.c_str(), std::strerror(errno));
    std::fflush(stdout);
    std::_Exit(kSkipStatus);
  }
  std::string probe = env.cacheDir + "/probe";
  int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
  ASSERT_LT(fd, 0) << "uid " << kNobody << " can write into " << env.cacheDir;
  // Its logs in a directory of its own: the logger does not write into one
  // that belongs to another user.
  env.logDir += "/nobody";
  FaultyQuery(row, env);
}

class CacheFaultTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (std::getenv(kChildRootEnv)) return;
    scratch_.reset(new testsupport::ScratchSubdirectory("zqcachefaults"));
    ASSERT_FALSE(scratch_->str().empty());
    env_.reset(new Env(scratch_->str()));
    // Open to an unprivileged child; the log directory writable by it.
    ASSERT_EQ(0, chmod(testsupport::ScratchDirectory("zqcachefaults").c_str(), 0755));
    ASSERT_EQ(0, chmod(env_->root.c_str(), 0755));
    std::filesystem::create_directories(env_->logDir);
    ASSERT_EQ(0, chmod(env_->logDir.c_str(), 0777));

    // The search server: songcache serve with the fixture, two records a
    // frame, on a free port of 127.0.0.1.
    std::string catalog = env_->root + "/catalog.txt";
    std::ofstream(catalog) << kCatalog;
    server_.reset(new Child({ZQ_SONGCACHE, "serve", "--catalog", catalog, "--port", "0",
                             "--records-per-frame", "2"}));
    // Its standard error (the catalog's summary, then the request log)
    // comes through the same pipe.
    std::string line;
    do {
      ASSERT_TRUE(server_->ReadLine(&line, kWaitMs)) << server_->output();
    } while (line.find("listening on 127.0.0.1:") != 0);
    env_->server = "http://127.0.0.1:" + line.substr(line.rfind(':') + 1);
  }

  void TearDown() override {
    server_.reset();
    // A read-only row's directory, removable again.
    if (env_) chmod(env_->cacheDir.c_str(), 0755);
    scratch_.reset();
  }

  std::unique_ptr<testsupport::ScratchSubdirectory> scratch_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<Child> server_;
};

TEST_P(CacheFaultTest, QueryEndsOnceWithTheServersRecords) {
  const Row& row = GetParam();
  if (const char* root = std::getenv(kChildRootEnv)) {
    RunAsChild(row, root);
    return;
  }
  // Before any database is opened: every connection of the process goes
  // through the shim.
  ASSERT_TRUE(faultyvfs::Install());
  Env& env = *env_;
  if (row.prefill) {
    int status = 0;
    std::string out = Songcache(env, {"MUSIC_2001"}, env.logDir + "/before", &status);
    ASSERT_EQ(0, status) << out;
    ASSERT_THAT(out, HasSubstr("\"rid\": \"MUSIC_2001\"")) << out;
  }
  if (row.beforeHost) row.beforeHost(env);
  ASSERT_FALSE(HasFatalFailure());

  if (row.otherUser && geteuid() == 0) {
    // Root writes through any permission: the faulty query runs as nobody.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    Child child({"/proc/self/exe",
                 std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                {std::string(kChildRootEnv) + "=" + env.root,
                 std::string(kChildServerEnv) + "=" + env.server});
    int status = child.Wait(kWaitMs * 2);
    if (status == kSkipStatus) GTEST_SKIP() << child.output();
    ASSERT_EQ(0, status) << child.output();
    // The directory is root's again (still read-only) for this process.
    ASSERT_EQ(0, chown(env.cacheDir.c_str(), geteuid(), getegid()));
    SetUpHost(env);
  } else {
    FaultyQuery(row, env);
  }
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(row.movedAside, std::filesystem::exists(env.db + ".corrupt"));
  if (row.movedAside) {
    EXPECT_EQ(Garbage(4096), ReadFile(env.db + ".corrupt").substr(0, 4096))
        << "the .corrupt file is not the garbage";
  }

  if (row.clear) row.clear(env);
  ASSERT_FALSE(HasFatalFailure());
  QueryAndCheck("after the fault");
  std::string report;
  EXPECT_EQ(1, AfxGetFileCache()->Verify(&report)) << report;

  // A new process, with no server to ask, finds every record in the cache.
  server_.reset();
  int status = 0;
  std::string out = Songcache(env, kKnown, env.logDir + "/after", &status);
  EXPECT_EQ(0, status) << out;
  std::vector<std::string> rids;
  std::regex record("\\{\"rid\": \"([^\"]*)\", \"tag\"");
  for (std::sregex_iterator it(out.begin(), out.end(), record), end; it != end; ++it) {
    rids.push_back((*it)[1]);
  }
  EXPECT_EQ(kKnown, rids) << out;
}

INSTANTIATE_TEST_SUITE_P(Rows, CacheFaultTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// The first request of a process while another one holds the database
// locked: the service's set-up (the namespace's settings) and the request
// return at once, on the caller's thread, however long the busy time-out;
// the query still ends with its message.
class FirstRequestUnderLockTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FirstRequestUnderLockTest, ReturnsAtOnceAndTheQueryEnds) {
  testsupport::ScratchSubdirectory scratch("zqcachefaults");
  ASSERT_FALSE(scratch.str().empty());
  Env env(scratch.str());
  std::filesystem::create_directories(env.cacheDir);
  std::filesystem::create_directories(env.logDir);
  {
    // A database made by an earlier process.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(env.db.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }
  env.server = "http://127.0.0.1:9";  // nothing listens: the fetch fails at once
  StartLockHolder(env, GetParam());
  if (HasFatalFailure()) return;
  YL_SetLogDirectory(env.logDir.c_str());
  constexpr int kLongBusyTimeoutMs = 10000;
  AfxGetConfigManager()->SetConfigString("FileCache", "BusyTimeoutMs",
                                         std::to_string(kLongBusyTimeoutMs));
  AfxGetConfigManager()->SetConfigString("Netsong", "SecondSearch", env.server + kSearchPath);
  ASSERT_EQ(1, AfxGetFileCache()->SetCacheDirectory(env.cacheDir));
  testsupport::CompletionCollector& collector = TheCollector();

  const auto start = std::chrono::steady_clock::now();
  const long cookie = AfxGetSongCache()->ASYN_QuerySong(kAsked, false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(kLongBusyTimeoutMs / 5))
      << "the caller waited for the lock";
  EXPECT_TRUE(collector.WaitFor(cookie, kWaitMs)) << "no message for cookie " << cookie;
  EXPECT_TRUE(ZqThread::WaitForIdle(kWaitMs));
  StopLockHolder(env);
}

INSTANTIATE_TEST_SUITE_P(Locks, FirstRequestUnderLockTest, ::testing::Values("write", "exclusive"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// --- Counted-down I/O faults against the file cache itself ---------------
//
// Each row fails the n-th read, write or sync of the database files, once
// (a transient fault) or from then on (a persistent one), while the cache
// serves a mix of new writes, reads of stored entries and overwrites of
// them. Whatever call the fault hits:
//   - a call answers with the truth or with its failure: a read returns the
//     stored bytes or a negative number, never a miss or other bytes; a
//     write returns 1 only when its bytes are stored;
//   - a failure is reported: the call's result says so and the host log
//     has the I/O error's line. Only a fault that meets nothing but a
//     checkpoint of the write-ahead log may go unreported (SQLite runs it
//     after a commit that has succeeded, ignores its failure and runs it
//     again after a later commit), and then no call fails and nothing is
//     logged; where the row allows that, either is right;
//   - a transient fault costs at most the one call of the cache it hit;
//   - once the fault is over, every entry holds its last stored bytes (or,
//     for a write that failed, its bytes before that write or the new
//     ones), new writes work, the storage verifies clean and nothing is
//     moved aside as corrupt.
// Where the n-th call falls depends on what the database holds: each row
// needs a process of its own (ctest runs it so) and skips itself after
// another row of the same process.

struct CountdownRow {
  const char* name;
  faultyvfs::Op op;
  int n;
  faultyvfs::Mode mode;
  // The fault may meet only a checkpoint (the cache's worker runs them),
  // which fails no call of the cache but is reported in the host log.
  bool mayMeetOnlyACheckpoint;
};

// Waits, with a generous bound, until the host log has had a line of the
// checkpoint's failure.
class CheckpointFailureWatch {
 public:
  CheckpointFailureWatch() { zqlog::SetLineObserver(&CheckpointFailureWatch::OnLine, this); }
  ~CheckpointFailureWatch() { zqlog::SetLineObserver(nullptr, nullptr); }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                          [this] { return failed_; });
  }

 private:
  static void OnLine(void* context, const char*, const char* operation, const char* message) {
    auto* self = static_cast<CheckpointFailureWatch*>(context);
    if (std::strcmp(operation, "FileCache::Checkpoint") != 0 ||
        std::strstr(message, "failed") == nullptr) {
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->failed_ = true;
    self->seen_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable seen_;
  bool failed_ = false;
};

void PrintTo(const CountdownRow& row, std::ostream* out) { *out << row.name; }

// The workload makes 2000 to 2900 reads, 3800 to 5800 writes and 3 to 14
// syncs, some 300 reads and 580 writes a step. Every sync is a
// checkpoint's (commits do not sync the log), which the cache's worker
// runs; so may be reads from the 700th on and writes from the 2000th on.
const CountdownRow kCountdownRows[] = {
    {"read_1_once", faultyvfs::kRead, 1, faultyvfs::Mode::kOnce, false},
    {"read_700_once", faultyvfs::kRead, 700, faultyvfs::Mode::kOnce, true},
    {"read_1500_once", faultyvfs::kRead, 1500, faultyvfs::Mode::kOnce, true},
    {"read_1_from_then_on", faultyvfs::kRead, 1, faultyvfs::Mode::kFromThenOn, false},
    {"read_1000_from_then_on", faultyvfs::kRead, 1000, faultyvfs::Mode::kFromThenOn, true},
    {"write_1_once", faultyvfs::kWrite, 1, faultyvfs::Mode::kOnce, false},
    {"write_7_once", faultyvfs::kWrite, 7, faultyvfs::Mode::kOnce, false},
    {"write_2000_once", faultyvfs::kWrite, 2000, faultyvfs::Mode::kOnce, true},
    {"write_3500_once", faultyvfs::kWrite, 3500, faultyvfs::Mode::kOnce, true},
    {"write_1_from_then_on", faultyvfs::kWrite, 1, faultyvfs::Mode::kFromThenOn, false},
    {"write_2500_from_then_on", faultyvfs::kWrite, 2500, faultyvfs::Mode::kFromThenOn, false},
    {"sync_1_once", faultyvfs::kSync, 1, faultyvfs::Mode::kOnce, true},
    {"sync_3_once", faultyvfs::kSync, 3, faultyvfs::Mode::kOnce, true},
    {"sync_1_from_then_on", faultyvfs::kSync, 1, faultyvfs::Mode::kFromThenOn, true},
    {"sync_3_from_then_on", faultyvfs::kSync, 3, faultyvfs::Mode::kFromThenOn, true},
};

// Sizes that make the workload go to the files: the stored entries are
// more than a connection's page cache holds (about 2 MB), so reading them
// reads the files, and the workload writes more than the write-ahead log
// holds before it is checkpointed (about 4 MB), so a checkpoint syncs.
constexpr int kStoredEntries = 10;
constexpr int kSteps = 8;
constexpr std::size_t kEntryBytes = 256 * 1024;

// Bytes of an entry: many database pages, different for each key and
// version, ending in a mark that a cut or a mix-up would lose.
std::string EntryBytes(const std::string& key, int version) {
  std::string bytes = key + " version " + std::to_string(version) + ":";
  bytes.reserve(kEntryBytes + 64);
  while (bytes.size() < kEntryBytes) {
    bytes += static_cast<char>('a' + (bytes.size() * 7 + static_cast<std::size_t>(version)) % 26);
  }
  return bytes + "|end of " + key;
}

class CountdownFaultFreshProcessTest : public ::testing::TestWithParam<CountdownRow> {
 protected:
  void SetUp() override {
    static int rowsOfThisProcess = 0;
    if (rowsOfThisProcess++ > 0) GTEST_SKIP() << "needs a process of its own";
  }

  static void SetUpTestSuite() {
    ASSERT_TRUE(faultyvfs::Install());
    // Once per process, before the cache is first used.
    static const bool ready = [] {
      const std::string dir = testsupport::ScratchDirectory("zqcachefaults") + "/countdown";
      YL_SetLogDirectory(dir.c_str());
      return AfxGetFileCache()->SetCacheDirectory(dir) == 1;
    }();
    ASSERT_TRUE(ready) << "the process's cache directory was set elsewhere";
  }

  static std::string Directory() {
    return testsupport::ScratchDirectory("zqcachefaults") + "/countdown";
  }
  static std::string HostLog() { return ReadFile(Directory() + "/" + ZQ_HOST_LOG_FILE); }

  // ReadData of key: the bytes on a hit, "" on a miss; *result is the
  // call's result.
  static std::string Read(const std::string& nameSpace, const std::string& key, int* result) {
    const char* buffer = nullptr;
    *result = AfxGetFileCache()->ReadData(nameSpace, key, &buffer);
    return *result > 0 && buffer ? std::string(buffer, static_cast<std::size_t>(*result)) : "";
  }
  static int Write(const std::string& nameSpace, const std::string& key, const std::string& bytes) {
    return AfxGetFileCache()->WriteData(nameSpace, key, bytes.data(),
                                        static_cast<int>(bytes.size()), 1);
  }
};

TEST_P(CountdownFaultFreshProcessTest, NothingStoredIsLostAndFailuresAreReported) {
  const CountdownRow& row = GetParam();
  IFileCache* cache = AfxGetFileCache();
  const std::string nameSpace = std::string("countdown_") + row.name;
  ASSERT_EQ(1, cache->InitNameSpace(nameSpace, 1, 10, 5000, 209715200, 0));

  // What each key must hold: its last stored bytes, and the bytes of a
  // write that failed after them, which may or may not have landed.
  std::map<std::string, std::string> stored;
  std::map<std::string, std::string> maybe;
  for (int k = 0; k < kStoredEntries; ++k) {
    const std::string key = "stored-" + std::to_string(k);
    ASSERT_EQ(1, Write(nameSpace, key, EntryBytes(key, 0)));
    stored[key] = EntryBytes(key, 0);
  }
  const std::size_t logBefore = HostLog().size();

  CheckpointFailureWatch checkpointWatch;
  faultyvfs::FailAt(row.op, row.n, row.mode);
  int failures = 0;
  int lastFailedStep = -1;
  auto write = [&](const std::string& key, const std::string& bytes, int step) {
    if (Write(nameSpace, key, bytes) == 1) {
      stored[key] = bytes;
      maybe.erase(key);
    } else {
      maybe[key] = bytes;
      ++failures;
      lastFailedStep = step;
    }
  };
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    write("new-" + std::to_string(step), EntryBytes("new-" + std::to_string(step), 0), step);
    const std::string key = "stored-" + std::to_string(step % kStoredEntries);
    int result = 0;
    const std::string bytes = Read(nameSpace, key, &result);
    if (result < 0) {
      ++failures;
      lastFailedStep = step;
    } else {
      EXPECT_NE(0, result) << key << ": a stored entry read as a miss";
      if (!maybe.count(key)) {
        EXPECT_EQ(stored[key], bytes) << key;
      }
    }
    write(key, EntryBytes(key, step + 1), step);
  }
  // The checkpoints that the workload asked for have run.
  ASSERT_TRUE(ZqFileCacheWaitForWorker(kWaitMs));
  const int calls = faultyvfs::Calls(row.op);
  const int failed = faultyvfs::Failed(row.op);
  faultyvfs::Clear(row.op);
  std::printf("[row] %s: %d calls, %d failed, %d cache calls failed, last in step %d\n",
              row.name, calls, failed, failures, lastFailedStep);

  ASSERT_GE(failed, 1) << "the workload made only " << calls << " calls of the operation";
  if (row.mode == faultyvfs::Mode::kOnce) {
    EXPECT_EQ(1, failed);
  }
  if (row.mayMeetOnlyACheckpoint && failures == 0) {
    EXPECT_TRUE(checkpointWatch.Wait()) << "a fault that failed no call went unreported";
  } else {
    EXPECT_GE(failures, 1) << "no call of the cache failed";
  }
  const std::string log = HostLog().substr(logBefore);
  EXPECT_NE(std::string::npos, log.find("disk I/O error")) << log;
  if (row.mode == faultyvfs::Mode::kOnce) {
    EXPECT_LE(failures, 1) << "calls of the cache failed by one transient fault";
  }

  // After the fault.
  for (const auto& entry : stored) {
    int result = 0;
    const std::string bytes = Read(nameSpace, entry.first, &result);
    auto failedWrite = maybe.find(entry.first);
    if (failedWrite == maybe.end()) {
      EXPECT_EQ(entry.second, bytes) << entry.first;
    } else {
      EXPECT_TRUE(bytes == entry.second || bytes == failedWrite->second) << entry.first;
    }
  }
  for (const auto& entry : maybe) {
    if (stored.count(entry.first)) continue;
    int result = 0;
    const std::string bytes = Read(nameSpace, entry.first, &result);
    EXPECT_TRUE(result == 0 || bytes == entry.second) << entry.first << ": " << result;
  }
  ASSERT_EQ(1, Write(nameSpace, "after", EntryBytes("after", 0)));
  int result = 0;
  EXPECT_EQ(EntryBytes("after", 0), Read(nameSpace, "after", &result));
  std::string report;
  EXPECT_EQ(1, cache->Verify(&report)) << report;
  EXPECT_FALSE(std::filesystem::exists(Directory() + "/" + kDatabaseFile + ".corrupt"));
}

INSTANTIATE_TEST_SUITE_P(Rows, CountdownFaultFreshProcessTest, ::testing::ValuesIn(kCountdownRows),
                         [](const ::testing::TestParamInfo<CountdownRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace cachefaults
