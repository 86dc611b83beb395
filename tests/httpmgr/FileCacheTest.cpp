// The SQLite file cache, through IFileCache, with the database file and
// other processes looked at directly where a test needs it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZqThread.h"
#include "ZqThreadTesting.h"
#include "../hostlibs/GateRunner.h"
#include "CacheDatabase.h"
#include "FileCacheTesting.h"
#include "HttpMgrTestSupport.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"
#include "ZqLogControl.h"

namespace {

using httpmgrtest::IsWholePattern;
using httpmgrtest::Pattern;
using httpmgrtest::ScratchDirectory;

constexpr char kDatabaseFile[] = "ZqFileCache.sqlite";

std::string Bytes(const char* data, std::size_t size) { return std::string(data, size); }

// What ReadData answered: its result, whether the buffer was set, the bytes.
struct ReadResult {
  int result;
  bool buffer;
  std::string bytes;
};

using Database = httpmgrtest::CacheDatabase;

class FileCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    YL_SetLogDirectory(LogDirectory().c_str());
    ASSERT_EQ(1, AfxGetFileCache()->SetCacheDirectory(CacheDirectory()));
  }

  static std::string CacheDirectory() { return ScratchDirectory() + "/cache"; }
  static std::string LogDirectory() { return ScratchDirectory() + "/log"; }
  static std::string DatabasePath() { return CacheDirectory() + "/" + kDatabaseFile; }

  // The test's own namespace.
  static std::string Ns() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  IFileCache* cache() { return AfxGetFileCache(); }

  int Write(const std::string& ns, const std::string& key, const std::string& data) {
    return cache()->WriteData(ns, key, data.data(), static_cast<int>(data.size()), 1);
  }

  ReadResult Read(const std::string& ns, const std::string& key) {
    const char* buffer = nullptr;
    int result = cache()->ReadData(ns, key, &buffer);
    ReadResult r{result, buffer != nullptr, std::string()};
    if (result > 0 && buffer) r.bytes.assign(buffer, static_cast<std::size_t>(result));
    return r;
  }

  std::vector<std::string> Keys(const std::string& ns) {
    std::vector<std::string> keys;
    int count = cache()->ListKeys(ns, &keys);
    EXPECT_EQ(static_cast<int>(keys.size()), count);
    return keys;
  }

  FileCacheStats Stats(const std::string& ns) {
    FileCacheStats stats{-1, -1, -1, -1};
    EXPECT_EQ(1, cache()->GetStats(ns, &stats));
    return stats;
  }

  static std::string HelperPath() { return ZQ_FILECACHE_HELPER; }
};

TEST_F(FileCacheTest, KeysAndDataAreComparedByteForByte) {
  struct Case {
    std::string key;
    std::string data;
  };
  const Case cases[] = {
      {"", "under the empty key"},
      {"a", "plain"},
      {Bytes("a\0", 2), "a key with a trailing zero byte is not \"a\""},
      {Bytes("a\0b", 3), Bytes("x\0y\0", 4)},
      {"\xB8\xE8\xC7\xFA", "\xC3\xFB\xD7\xD6 GBK"},    // GBK key and data
      {"\xB8\xE8\xC7\xFB", "one byte from the above"},  // differs in its last byte
      {Bytes("\xFF\x00\x80", 3), std::string(1000, '\0') + "tail"},
  };
  for (const Case& c : cases) ASSERT_EQ(1, Write(Ns(), c.key, c.data));
  // The same key in a namespace that differs by a zero byte is apart.
  ASSERT_EQ(1, Write(Ns() + std::string(1, '\0'), "a", "other namespace"));
  for (const Case& c : cases) {
    ReadResult r = Read(Ns(), c.key);
    EXPECT_EQ(static_cast<int>(c.data.size()), r.result) << testing::PrintToString(c.key);
    EXPECT_EQ(c.data, r.bytes) << testing::PrintToString(c.key);
  }
  EXPECT_EQ("other namespace", Read(Ns() + std::string(1, '\0'), "a").bytes);
  EXPECT_EQ(std::size(cases), Keys(Ns()).size());
}

TEST_F(FileCacheTest, MissEmptyEntryAndReplacement) {
  ReadResult miss = Read(Ns(), "never written");
  EXPECT_EQ(0, miss.result);
  EXPECT_FALSE(miss.buffer);

  // An empty entry is found without bytes: 0 with a buffer, which the
  // library counts as a miss.
  ASSERT_EQ(1, Write(Ns(), "empty", ""));
  ReadResult empty = Read(Ns(), "empty");
  EXPECT_EQ(0, empty.result);
  EXPECT_TRUE(empty.buffer);

  ASSERT_EQ(1, Write(Ns(), "k", "first"));
  ASSERT_EQ(1, Write(Ns(), "k", "second, longer"));
  EXPECT_EQ("second, longer", Read(Ns(), "k").bytes);
  ASSERT_EQ(1, Write(Ns(), "k", "2nd"));
  EXPECT_EQ("2nd", Read(Ns(), "k").bytes);

  EXPECT_LT(cache()->ReadData(Ns(), "k", nullptr), 0);
  EXPECT_EQ(0, cache()->WriteData(Ns(), "k", nullptr, 5, 1));
  EXPECT_EQ(0, cache()->WriteData(Ns(), "k", "x", -1, 1));
  EXPECT_EQ("2nd", Read(Ns(), "k").bytes);
}

TEST_F(FileCacheTest, StatsListRemoveAndClear) {
  FileCacheStats fresh = Stats(Ns());
  EXPECT_EQ(0, fresh.entries);
  EXPECT_EQ(0, fresh.bytes);
  EXPECT_EQ(5000, fresh.maxEntries);  // the limits of a namespace never initialised
  EXPECT_EQ(209715200, fresh.maxBytes);

  ASSERT_EQ(1, Write(Ns(), "one", "1"));
  ASSERT_EQ(1, Write(Ns(), "two", "22"));
  ASSERT_EQ(1, Write(Ns(), "three", "333"));
  ASSERT_EQ(1, Write("other " + Ns(), "one", "kept"));
  FileCacheStats stats = Stats(Ns());
  EXPECT_EQ(3, stats.entries);
  EXPECT_EQ(6, stats.bytes);
  EXPECT_EQ((std::vector<std::string>{"three", "two", "one"}), Keys(Ns()));
  Database(DatabasePath()).AgeUses(Ns());
  Read(Ns(), "one");
  EXPECT_EQ((std::vector<std::string>{"one", "three", "two"}), Keys(Ns()));

  EXPECT_EQ(1, cache()->RemoveData(Ns(), "two"));
  EXPECT_EQ(0, cache()->RemoveData(Ns(), "two"));
  EXPECT_EQ(0, Read(Ns(), "two").result);
  EXPECT_EQ(4, Stats(Ns()).bytes);

  EXPECT_EQ(1, cache()->ClearNameSpace(Ns()));
  EXPECT_EQ(0, Stats(Ns()).entries);
  EXPECT_EQ(0, Stats(Ns()).bytes);
  EXPECT_TRUE(Keys(Ns()).empty());
  EXPECT_EQ("kept", Read("other " + Ns(), "one").bytes);
}

TEST_F(FileCacheTest, EvictsLeastRecentlyUsedBeyondEntryLimit) {
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 0, 3, 1 << 20, 0));
  ASSERT_EQ(1, Write(Ns(), "a", "A"));
  ASSERT_EQ(1, Write(Ns(), "b", "B"));
  ASSERT_EQ(1, Write(Ns(), "c", "C"));
  Database(DatabasePath()).AgeUses(Ns());
  ASSERT_EQ("A", Read(Ns(), "a").bytes);  // a is now more recent than b and c
  ASSERT_EQ(1, Write(Ns(), "d", "D"));

  EXPECT_EQ((std::vector<std::string>{"d", "a", "c"}), Keys(Ns()));
  EXPECT_EQ(0, Read(Ns(), "b").result);
  FileCacheStats stats = Stats(Ns());
  EXPECT_EQ(3, stats.entries);
  EXPECT_EQ(3, stats.maxEntries);

  // Lower limits take effect at once.
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 0, 1, 1 << 20, 0));
  EXPECT_EQ((std::vector<std::string>{"d"}), Keys(Ns()));
}

TEST_F(FileCacheTest, EvictsLeastRecentlyUsedBeyondByteLimit) {
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 0, 100, 1000, 0));
  ASSERT_EQ(1, Write(Ns(), "a", std::string(400, 'a')));
  ASSERT_EQ(1, Write(Ns(), "b", std::string(400, 'b')));
  Database(DatabasePath()).AgeUses(Ns());
  ASSERT_EQ(400, Read(Ns(), "a").result);
  ASSERT_EQ(1, Write(Ns(), "c", std::string(400, 'c')));

  EXPECT_EQ(0, Read(Ns(), "b").result);
  EXPECT_EQ(400, Read(Ns(), "a").result);
  FileCacheStats stats = Stats(Ns());
  EXPECT_EQ(2, stats.entries);
  EXPECT_EQ(800, stats.bytes);
  EXPECT_EQ(1000, stats.maxBytes);

  // An entry larger than the whole namespace is refused, and the key no
  // longer serves its older bytes.
  EXPECT_EQ(0, Write(Ns(), "a", std::string(1001, 'x')));
  EXPECT_EQ(0, Read(Ns(), "a").result);
  EXPECT_EQ(400, Read(Ns(), "c").result);
}

// A namespace beyond a limit is evicted down to a 32nd below each limit,
// least recently used first: the next writes then evict nothing.
TEST_F(FileCacheTest, EvictsInBatchesDownToTheLowMark) {
  struct Case {
    const char* name;
    int maxEntries;
    int maxBytes;
    std::size_t entryBytes;
    int fill;     // entries that reach the limit exactly
    int evicted;  // by the write beyond it
  };
  const Case cases[] = {
      {"entries", 64, 1 << 20, 10, 64, 3},  // 65 entries down to 62
      {"bytes", 1000, 3200, 100, 32, 2},    // 3300 bytes down to 3100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = Ns() + c.name;
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, c.maxEntries, c.maxBytes, 0));
    auto key = [](int i) { return "k" + std::to_string(i); };
    for (int i = 0; i < c.fill; ++i) ASSERT_EQ(1, Write(ns, key(i), std::string(c.entryBytes, 'x')));
    ASSERT_EQ(c.fill, Stats(ns).entries) << "evicted at the limit";
    Database(DatabasePath()).AgeUses(ns);
    ASSERT_EQ(static_cast<int>(c.entryBytes), Read(ns, key(0)).result);  // k0 is now the newest

    ASSERT_EQ(1, Write(ns, key(c.fill), std::string(c.entryBytes, 'y')));
    EXPECT_EQ(c.fill + 1 - c.evicted, Stats(ns).entries);
    EXPECT_GT(Read(ns, key(0)).result, 0);
    for (int i = 1; i <= c.evicted; ++i) EXPECT_EQ(0, Read(ns, key(i)).result) << key(i);
    EXPECT_GT(Read(ns, key(c.evicted + 1)).result, 0);
    EXPECT_GT(Read(ns, key(c.fill)).result, 0);

    // Below the limit again: the next write evicts nothing.
    ASSERT_EQ(1, Write(ns, key(c.fill + 1), std::string(c.entryBytes, 'z')));
    EXPECT_EQ(c.fill + 2 - c.evicted, Stats(ns).entries);
    EXPECT_GT(Read(ns, key(c.evicted + 1)).result, 0);
  }
}

// The age limit that a connection keeps is read again once another
// connection (here: another process's) has changed the namespace.
TEST_F(FileCacheTest, AgeLimitSetElsewhereCountsAtOnce) {
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 0, 100, 1 << 20, 0));
  ASSERT_EQ(1, Write(Ns(), "read", "eleven days old"));
  ASSERT_EQ(1, Write(Ns(), "rewritten", "eleven days old"));
  Database db(DatabasePath());
  ASSERT_EQ(2, db.ExecWithBlob("UPDATE entries SET stored = stored - 11 * 86400000 WHERE ns = ?1",
                               Ns()));
  // No age limit: hits, and the same bytes again are no write.
  EXPECT_EQ("eleven days old", Read(Ns(), "read").bytes);
  long long before = db.DataVersion();
  ASSERT_EQ(1, Write(Ns(), "rewritten", "eleven days old"));
  EXPECT_EQ(before, db.DataVersion());

  ASSERT_EQ(1, db.ExecWithBlob("UPDATE namespaces SET max_age_days = 10 WHERE name = ?1", Ns()));
  EXPECT_EQ(0, Read(Ns(), "read").result);
  before = db.DataVersion();
  ASSERT_EQ(1, Write(Ns(), "rewritten", "eleven days old"));
  EXPECT_NE(before, db.DataVersion()) << "an expired entry was taken for the same bytes";
  EXPECT_EQ("eleven days old", Read(Ns(), "rewritten").bytes);
}

TEST_F(FileCacheTest, NewVersionEmptiesTheNamespace) {
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 6, 10, 5000, 209715200, 0));
  ASSERT_EQ(1, Write(Ns(), "rid", "record"));
  ASSERT_EQ(1, Write("other " + Ns(), "rid", "record"));

  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 6, 10, 5000, 209715200, 0));
  EXPECT_EQ("record", Read(Ns(), "rid").bytes);

  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 7, 10, 5000, 209715200, 0));
  EXPECT_EQ(0, Read(Ns(), "rid").result);
  EXPECT_EQ(0, Stats(Ns()).entries);
  EXPECT_EQ("record", Read("other " + Ns(), "rid").bytes);
}

TEST_F(FileCacheTest, EntryOlderThanMaxAgeIsAMiss) {
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 10, 100, 1 << 20, 0));
  ASSERT_EQ(1, Write(Ns(), "old", "stale record"));
  ASSERT_EQ(1, Write(Ns(), "new", "fresh record"));
  {
    // Back-date one entry by eleven days.
    Database db(DatabasePath());
    ASSERT_EQ(1, db.ExecWithBlob("UPDATE entries SET stored = stored - 11 * 86400000"
                                 " WHERE ns = ?1 AND key = CAST('old' AS BLOB)",
                                 Ns()));
  }
  EXPECT_EQ(0, Read(Ns(), "old").result);
  EXPECT_EQ("fresh record", Read(Ns(), "new").bytes);
  // Storing the same bytes again makes them fresh.
  ASSERT_EQ(1, Write(Ns(), "old", "stale record"));
  EXPECT_EQ("stale record", Read(Ns(), "old").bytes);
}

TEST_F(FileCacheTest, IdenticalWriteCostsNoDatabaseWrite) {
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 0, 2, 1 << 20, 0));
  static const char kRecord[] = "MUSICRID=MUSIC_1\r\nNAME=\xC3\xFB\0x";
  const std::string record(kRecord, sizeof kRecord - 1);
  ASSERT_EQ(1, Write(Ns(), "a", record));
  ASSERT_EQ(1, Write(Ns(), "b", "B"));

  Database db(DatabasePath());
  db.AgeUses(Ns());
  long long before = db.DataVersion();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1, Write(Ns(), "a", record));
  EXPECT_EQ(before, db.DataVersion()) << "an identical write changed the database";

  // The identical writes still made a the more recent entry.
  ASSERT_EQ(1, Write(Ns(), "c", "C"));
  EXPECT_NE(before, db.DataVersion());
  EXPECT_EQ(record, Read(Ns(), "a").bytes);
  EXPECT_EQ(0, Read(Ns(), "b").result);
}

// Identical write-backs come in runs and ask whether the file has moved at
// most every few milliseconds; a write that stores bytes always asks.
TEST_F(FileCacheTest, WritesAfterTheFileMovedAwayGoToTheFileAtThePath) {
  ASSERT_EQ(1, Write(Ns(), "a", "A1"));
  ASSERT_EQ(1, Write(Ns(), "b", "B1"));
  ASSERT_EQ(1, Write(Ns(), "a", "A1"));  // identical, the check just made stands
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(DatabasePath() + suffix, DatabasePath() + ".away" + suffix, ec);
  }
  ASSERT_EQ(1, Write(Ns(), "a", "A2"));  // changed, at once
  ZqFileCacheAdvanceCheckClock(50);
  ASSERT_EQ(1, Write(Ns(), "b", "B1"));  // identical in the old file, later

  Database db(DatabasePath());
  EXPECT_EQ("a=A2\nb=B1",
            db.Query("SELECT e.key || '=' || CAST(b.data AS TEXT) FROM entries e "
                     "JOIN blobs b ON b.id = e.id ORDER BY e.key"));
}

// Another program holds the database's write lock for as long as it
// likes. The first write waits out the busy time-out; later writes give
// up at once instead of each waiting as long; reads go on; once the lock
// is gone, writes go through again. The host log says when writes stopped
// waiting and when they wait again, once each.
TEST_F(FileCacheTest, WritesWaitOnceForAnotherProgramsWriteLock) {
  // Read when the database is first opened: in a process of this test
  // alone (as ctest runs it), before this test's first call.
  constexpr int kBusyTimeoutMs = 1500;
  AfxGetConfigManager()->SetConfigString("FileCache", "BusyTimeoutMs",
                                         std::to_string(kBusyTimeoutMs));
  ASSERT_EQ(1, Write(Ns(), "kept", "K1"));
  ASSERT_EQ(1, Write(Ns(), "changed", "C1"));

  auto holder = std::make_unique<httpmgrtest::Child>(
      std::vector<std::string>{HelperPath(), "lock", CacheDirectory()}, true);
  ASSERT_TRUE(holder->started());
  ASSERT_TRUE(holder->WaitForLines(1)) << "the other program did not take the lock";

  EXPECT_EQ(0, Write(Ns(), "changed", "C2"));  // waits out the time-out
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(0, Write(Ns(), "new" + std::to_string(i), "N")) << i;
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  // Ten writes that each waited would take ten time-outs.
  EXPECT_LT(waited, std::chrono::milliseconds(kBusyTimeoutMs))
      << "the writes after the first waited for the lock";
  EXPECT_EQ("K1", Read(Ns(), "kept").bytes);
  EXPECT_EQ(1, Write(Ns(), "kept", "K1"));  // identical: nothing to write

  holder.reset();  // killed: the lock goes with it
  ASSERT_EQ(1, Write(Ns(), "changed", "C3"));
  ASSERT_EQ(1, Write(Ns(), "new0", "N"));
  EXPECT_EQ("C3", Read(Ns(), "changed").bytes);
  EXPECT_EQ("N", Read(Ns(), "new0").bytes);
  EXPECT_EQ(0, Read(Ns(), "new1").result);
  std::string report;
  EXPECT_EQ(1, cache()->Verify(&report)) << report;

  const std::string log = httpmgrtest::ReadFile(LogDirectory() + "/" + ZQ_HOST_LOG_FILE);
  auto count = [&log](const std::string& needle) {
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(1, count("writes give up at once instead of waiting")) << log;
  EXPECT_EQ(1, count("is released: writes wait again")) << log;
}

// Recency is noted at a resolution of a minute: uses within it write
// nothing and leave the order as it is; an entry last used before it
// becomes the most recent.
TEST_F(FileCacheTest, UsesAreNotedOnceTheirLastUseIsAMinuteOld) {
  ASSERT_EQ(1, Write(Ns(), "a", "A"));
  ASSERT_EQ(1, Write(Ns(), "b", "B"));
  Database db(DatabasePath());
  const long long before = db.DataVersion();
  for (int i = 0; i < 3; ++i) ASSERT_EQ("A", Read(Ns(), "a").bytes);
  ASSERT_EQ(1, Write(Ns(), "a", "A"));
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), Keys(Ns()));
  EXPECT_EQ(before, db.DataVersion()) << "a use within the resolution was written";

  db.AgeUses(Ns(), 59 * 1000);  // just within it
  ASSERT_EQ("A", Read(Ns(), "a").bytes);
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), Keys(Ns()));
  db.AgeUses(Ns(), 2 * 1000);  // 61 s: beyond it
  ASSERT_EQ("A", Read(Ns(), "a").bytes);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Keys(Ns()));

  // A last use stamped far in the future (a clock set back since) is
  // replaced, so that the entry does not stay the newest for ever.
  ASSERT_EQ(1, db.ExecWithBlob("UPDATE entries SET used = used + 86400000000"
                               " WHERE ns = ?1 AND key = CAST('b' AS BLOB)",
                               Ns()));
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), Keys(Ns()));
  ASSERT_EQ("B", Read(Ns(), "b").bytes);
  db.AgeUses(Ns(), 2 * 60 * 1000);
  ASSERT_EQ("A", Read(Ns(), "a").bytes);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Keys(Ns()));
}

// An entry stored by a clock that ran ahead expires once the clock is
// right, in a namespace with an age limit.
TEST_F(FileCacheTest, EntryStoredInTheFutureIsExpired) {
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 10, 100, 1 << 20, 0));
  // The slack is an hour: a year and 61 minutes ahead are beyond it, 59
  // minutes ahead within it.
  struct Case {
    const char* key;
    long long aheadMs;
    bool expired;
  };
  const Case cases[] = {
      {"a year ahead", 365 * 86400000LL, true},
      {"61 minutes ahead", 61 * 60000LL, true},
      {"59 minutes ahead", 59 * 60000LL, false},
  };
  for (const Case& c : cases) ASSERT_EQ(1, Write(Ns(), c.key, c.key));
  Database db(DatabasePath());
  for (const Case& c : cases) {
    const std::string sql = "UPDATE entries SET stored = stored + " + std::to_string(c.aheadMs) +
                            " WHERE ns = ?1 AND key = CAST('" + c.key + "' AS BLOB)";
    ASSERT_EQ(1, db.ExecWithBlob(sql.c_str(), Ns())) << c.key;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(c.expired ? "" : c.key, Read(Ns(), c.key).bytes) << c.key;
  }
  ASSERT_TRUE(ZqFileCacheWaitForWorker(httpmgrtest::kWaitMs));
  EXPECT_EQ(1, Stats(Ns()).entries) << "the expired entries were not removed";
}

// A write of the bytes that this thread has just read is taken as
// identical without reading again, unless this process has changed the
// key in between: then the bytes written back are stored.
TEST_F(FileCacheTest, WriteBackOfWhatWasJustReadStoresItAfterAChangeInBetween) {
  struct Case {
    const char* name;
    void (*change)(IFileCache* cache, const std::string& ns);
  };
  const Case cases[] = {
      {"nothing", [](IFileCache*, const std::string&) {}},
      {"written by another thread",
       [](IFileCache* cache, const std::string& ns) {
         std::thread([&] { cache->WriteData(ns, "k", "B", 1, 1); }).join();
       }},
      {"removed", [](IFileCache* cache, const std::string& ns) { cache->RemoveData(ns, "k"); }},
      {"namespace cleared",
       [](IFileCache* cache, const std::string& ns) { cache->ClearNameSpace(ns); }},
      {"evicted",
       [](IFileCache* cache, const std::string& ns) {
         cache->InitNameSpace(ns, 1, 0, 1, 1 << 20, 0);
         cache->WriteData(ns, "other", "O", 1, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = Ns() + " " + c.name;
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, 100, 1 << 20, 0));
    ASSERT_EQ(1, Write(ns, "k", "A"));
    ASSERT_EQ("A", Read(ns, "k").bytes);
    c.change(cache(), ns);
    ASSERT_EQ(1, Write(ns, "k", "A"));
    EXPECT_EQ("A", Read(ns, "k").bytes);
  }
}

// Writes of many threads at once are committed in groups; one write that
// fails (here refused by a trigger) answers 0 and leaves the others of its
// group stored.
TEST_F(FileCacheTest, AFailingWriteLeavesTheOthersOfItsGroupStored) {
  ASSERT_EQ(1, Write(Ns(), "seed", "S"));
  Database db(DatabasePath());
  ASSERT_EQ("", db.Query("CREATE TRIGGER refuse_bad BEFORE INSERT ON entries"
                         " WHEN CAST(NEW.key AS TEXT) LIKE 'bad%'"
                         " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  constexpr int kThreads = 16;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> results(kThreads, -1);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string key =
            (t == kThreads / 2 ? "bad" : "k") + std::to_string(round) + "-" + std::to_string(t);
        // The first write of a round is large, so that the others queue
        // behind it while it commits.
        const std::string data = Pattern(key, round, t == 0 ? (1 << 20) : 100);
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        results[static_cast<std::size_t>(t)] = Write(Ns(), key, data);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE("round " + std::to_string(round) + " thread " + std::to_string(t));
      const bool bad = t == kThreads / 2;
      const std::string key = (bad ? "bad" : "k") + std::to_string(round) + "-" + std::to_string(t);
      EXPECT_EQ(bad ? 0 : 1, results[static_cast<std::size_t>(t)]);
      const ReadResult read = Read(Ns(), key);
      if (bad) {
        EXPECT_EQ(0, read.result);
      } else {
        EXPECT_EQ(Pattern(key, round, t == 0 ? (1 << 20) : 100), read.bytes);
      }
    }
  }
  std::string report;
  EXPECT_EQ(1, cache()->Verify(&report)) << report;
  const std::string log = httpmgrtest::ReadFile(LogDirectory() + "/" + ZQ_HOST_LOG_FILE);
  EXPECT_NE(std::string::npos, log.find("refused")) << log;
}

// Under another program's write lock, held for as long as it likes, the
// writers of this process wait it out once between them, not once each;
// reads, identical writes and InitNameSpace do not wait at all.
TEST_F(FileCacheTest, ConcurrentWritersWaitOutAnotherProgramsLockOnce) {
  constexpr int kBusyTimeoutMs = 1500;
  AfxGetConfigManager()->SetConfigString("FileCache", "BusyTimeoutMs",
                                         std::to_string(kBusyTimeoutMs));
  ASSERT_EQ(1, Write(Ns(), "kept", "K1"));
  Database(DatabasePath()).AgeUses(Ns());  // its next use is noted

  auto holder = std::make_unique<httpmgrtest::Child>(
      std::vector<std::string>{HelperPath(), "lock", CacheDirectory()}, true);
  ASSERT_TRUE(holder->started());
  ASSERT_TRUE(holder->WaitForLines(1)) << "the other program did not take the lock";

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("K1", Read(Ns(), "kept").bytes);
  EXPECT_EQ(1, Write(Ns(), "kept", "K1"));
  EXPECT_EQ(0, cache()->InitNameSpace(Ns() + "-settings", 3, 0, 77, 1 << 20, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBusyTimeoutMs))
      << "a read, an identical write or InitNameSpace waited for the lock";

  constexpr int kWriters = 8;
  std::vector<int> results(kWriters, -1);
  std::vector<std::thread> writers;
  start = std::chrono::steady_clock::now();
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      results[static_cast<std::size_t>(t)] = Write(Ns(), "new" + std::to_string(t), "N");
    });
  }
  for (std::thread& t : writers) t.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  for (int t = 0; t < kWriters; ++t) EXPECT_EQ(0, results[static_cast<std::size_t>(t)]) << t;
  // Each writer waiting in turn would take eight time-outs.
  EXPECT_LT(waited, std::chrono::milliseconds(kBusyTimeoutMs + 3000))
      << "the writers waited for the lock one after another";

  holder.reset();  // killed: the lock goes with it
  ASSERT_EQ(1, Write(Ns() + "-settings", "k", "v"));  // stores the kept settings first
  EXPECT_EQ(77, Stats(Ns() + "-settings").maxEntries);
}

using testsupport::OpeningRunner;

// A pool runner's wait for another program's write lock is a blocking hint
// to ZqLib's thread pool: with one runner admitted at a time and none
// deemed blocked by time, the runner queued behind the waiting writer
// starts at once.
TEST_F(FileCacheTest, AWriteWaitingForAnotherProgramsLockLetsTheQueuedRunnerIn) {
  constexpr int kBusyTimeoutMs = 20000;
  AfxGetConfigManager()->SetConfigString("FileCache", "BusyTimeoutMs",
                                         std::to_string(kBusyTimeoutMs));
  ASSERT_EQ(1, Write(Ns(), "first", "F"));
  auto holder = std::make_unique<httpmgrtest::Child>(
      std::vector<std::string>{HelperPath(), "lock", CacheDirectory()}, true);
  ASSERT_TRUE(holder->started());
  ASSERT_TRUE(holder->WaitForLines(1)) << "the other program did not take the lock";

  ZqThreadSetConcurrency(1, 60000);
  std::atomic<int> written{-1};
  testsupport::Gate quickRan;
  const std::string nameSpace = Ns();
  ZqThread writer(new testsupport::CallRunner(
      [nameSpace] { return AfxGetFileCache()->WriteData(nameSpace, "waits", "W", 1, 1); },
      &written));
  ZqThread quick(new OpeningRunner(&quickRan));
  writer.Start();
  quick.Start();
  EXPECT_TRUE(quickRan.Wait(kBusyTimeoutMs / 2)) << "the queued runner waited for the write";
  EXPECT_EQ(-1, written.load()) << "the write no longer waits";
  holder.reset();  // killed: the lock goes with it
  ASSERT_TRUE(ZqThread::WaitForIdle(httpmgrtest::kWaitMs));
  EXPECT_EQ(1, written.load());
  ZqThreadSetConcurrency(-1, -1);
}

TEST_F(FileCacheTest, ReadBufferStaysValidWhileOtherThreadsUseTheCache) {
  const std::string mine = Pattern("mine", 1, 20000);
  ASSERT_EQ(1, Write(Ns(), "mine", mine));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(1, Write(Ns(), "k" + std::to_string(i), Pattern("k", i)));

  std::promise<void> held;
  std::promise<void> othersDone;
  std::shared_future<void> othersDoneFuture = othersDone.get_future().share();
  std::string seenByHolder;
  std::thread holder([&] {
    const char* buffer = nullptr;
    int length = cache()->ReadData(Ns(), "mine", &buffer);
    held.set_value();
    if (othersDoneFuture.wait_for(std::chrono::milliseconds(httpmgrtest::kWaitMs)) ==
            std::future_status::ready &&
        length > 0) {
      seenByHolder.assign(buffer, static_cast<std::size_t>(length));
    }
  });
  ASSERT_EQ(std::future_status::ready,
            held.get_future().wait_for(std::chrono::milliseconds(httpmgrtest::kWaitMs)));
  std::vector<std::thread> others;
  for (int t = 0; t < 4; ++t) {
    others.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string key = "k" + std::to_string((i + t) % 8);
        const char* buffer = nullptr;
        cache()->ReadData(Ns(), key, &buffer);
        std::string data = Pattern(key, 100 + i, 20000);
        cache()->WriteData(Ns(), key, data.data(), static_cast<int>(data.size()), 1);
      }
    });
  }
  for (std::thread& t : others) t.join();
  othersDone.set_value();
  holder.join();
  EXPECT_EQ(mine, seenByHolder);
}

TEST_F(FileCacheTest, ManyThreadsReadAndWriteAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kKeys = 40;
  std::atomic<int> broken{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        std::string key = "k" + std::to_string((i * 7 + t) % kKeys);
        if ((i + t) % 3 == 0) {
          std::string data = Pattern(key, static_cast<std::uint32_t>(t * 1000 + i));
          if (!cache()->WriteData(Ns(), key, data.data(), static_cast<int>(data.size()), 1)) {
            ++failures;
          }
        } else {
          const char* buffer = nullptr;
          int length = cache()->ReadData(Ns(), key, &buffer);
          if (length < 0) ++failures;
          if (length > 0 && !IsWholePattern(key, std::string(buffer, static_cast<std::size_t>(length)))) {
            ++broken;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, broken.load());
  std::string report;
  EXPECT_EQ(1, cache()->Verify(&report)) << report;
  EXPECT_EQ(kKeys, Stats(Ns()).entries);
}

// Queries read all the time while records are written: the write-ahead
// log is still started again now and then, so its file stays short. (A log
// is only started again once it has been copied whole into the database,
// which readers that never stop would keep from happening: it grew by
// every write, far beyond its database.)
TEST_F(FileCacheTest, TheLogStaysShortWhileReadersNeverStop) {
  constexpr int kKeys = 32;
  constexpr int kWrites = 800;  // 50 MiB through the log
  const std::string value(64 * 1024, 'v');
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 0, 1000, 1 << 30, 0));
  const std::string wal = DatabasePath() + "-wal";
  std::atomic<bool> writing{true};
  std::atomic<long long> longest{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = t; writing.load(); ++i) {
        if (Read(Ns(), "k" + std::to_string(i % kKeys)).result < 0) ++failures;
        std::error_code ec;
        const auto size = std::filesystem::file_size(wal, ec);
        if (!ec && static_cast<long long>(size) > longest.load()) {
          longest.store(static_cast<long long>(size));
        }
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    std::string data = value + std::to_string(i);
    if (Write(Ns(), "k" + std::to_string(i % kKeys), data) != 1) ++failures;
  }
  writing.store(false);
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(ZqFileCacheWaitForWorker(10000));
  EXPECT_EQ(0, failures.load());
  // The log starts again from 16 MiB on, and at 32 MiB at the latest;
  // the writes of a checkpoint's last moments come on top.
  EXPECT_LT(longest.load(), 40LL << 20);
  std::string report;
  EXPECT_EQ(1, cache()->Verify(&report)) << report;
}

// A reader of another program that stays in its transaction keeps the log
// from being emptied: the writes are held back once, for a moment, and then
// go on without waiting for it again (a wait at every group would take
// minutes here).
TEST_F(FileCacheTest, AReaderThatStaysKeepsTheLogLongButHoldsTheWritesBackOnce) {
  ASSERT_EQ(1, cache()->InitNameSpace(Ns(), 1, 0, 1000, 1 << 30, 0));
  ASSERT_EQ(1, Write(Ns(), "first", "x"));
  Database reader(DatabasePath());
  reader.Query("BEGIN");
  ASSERT_EQ("1", reader.Query("SELECT count(*) FROM entries WHERE key = CAST('first' AS BLOB)"));
  const std::string value(64 * 1024, 'v');
  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {  // 40 MiB through the log
    if (Write(Ns(), "k" + std::to_string(i % 32), value + std::to_string(i)) != 1) ++failures;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  reader.Query("COMMIT");
  EXPECT_EQ(0, failures);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GT(std::filesystem::file_size(DatabasePath() + "-wal"), 32u << 20);
  ASSERT_TRUE(ZqFileCacheWaitForWorker(10000));
}

TEST_F(FileCacheTest, TwoProcessesShareTheDirectory) {
  const int kKeys = 30;
  httpmgrtest::Child first({HelperPath(), "share", CacheDirectory(), Ns(), "30", "40", "1"}, false);
  httpmgrtest::Child second({HelperPath(), "share", CacheDirectory(), Ns(), "30", "40", "2"}, false);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  // This process takes part as well.
  for (int i = 0; i < 200; ++i) {
    std::string key = "k" + std::to_string(i % kKeys);
    if (i % 2) {
      std::string data = Pattern(key, static_cast<std::uint32_t>(900000 + i));
      EXPECT_EQ(1, Write(Ns(), key, data));
    } else {
      ReadResult r = Read(Ns(), key);
      EXPECT_GE(r.result, 0);
      if (r.result > 0) {
        EXPECT_TRUE(IsWholePattern(key, r.bytes)) << key;
      }
    }
  }
  EXPECT_EQ(0, first.Wait());
  EXPECT_EQ(0, second.Wait());

  std::string report;
  EXPECT_EQ(1, cache()->Verify(&report)) << report;
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "k" + std::to_string(i);
    ReadResult r = Read(Ns(), key);
    ASSERT_GT(r.result, 0) << key;
    EXPECT_TRUE(IsWholePattern(key, r.bytes)) << key;
  }
  EXPECT_EQ(kKeys, Stats(Ns()).entries);
}

TEST_F(FileCacheTest, KillDuringWriteBurstLeavesWholeEntries) {
  constexpr int kKeys = 50;
  for (int run = 0; run < 3; ++run) {
    httpmgrtest::Child burst({HelperPath(), "burst", CacheDirectory(), Ns(), "50"}, true);
    ASSERT_TRUE(burst.started());
    // The first round stores every key; the kill lands somewhere in a later
    // round, in the middle of a write.
    ASSERT_TRUE(burst.WaitForLines(2 + run)) << "the helper did not write";
    burst.Kill();
    EXPECT_EQ(128 + SIGKILL, burst.Wait());
  }

  {
    Database db(DatabasePath());
    EXPECT_EQ("ok", db.Query("PRAGMA integrity_check"));
  }
  std::string report;
  EXPECT_EQ(1, cache()->Verify(&report)) << report;
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "k" + std::to_string(i);
    ReadResult r = Read(Ns(), key);
    ASSERT_GT(r.result, 0) << key;
    EXPECT_TRUE(IsWholePattern(key, r.bytes)) << key;
  }
  EXPECT_EQ(kKeys, Stats(Ns()).entries);
}

TEST_F(FileCacheTest, UnusableDatabaseFileIsMovedAsideAndLogged) {
  struct Case {
    const char* name;
    bool populated;  // a real database whose pages after the first are overwritten
  };
  const Case cases[] = {{"garbage", false}, {"trashed-pages", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ScratchDirectory() + "/" + c.name;
    std::string logDir = dir + "-log";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + kDatabaseFile;
    if (c.populated) {
      httpmgrtest::Child fill({HelperPath(), "share", dir, "fill", "40", "5", "3"}, false);
      ASSERT_EQ(0, fill.Wait());
      ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << "the helper left its journal";
      std::string bytes = httpmgrtest::ReadFile(path);
      ASSERT_GT(bytes.size(), 4096u * 4);
      for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
      httpmgrtest::WriteFile(path, bytes);
    } else {
      httpmgrtest::WriteFile(path, std::string(8192, '\x5A') + "not a database");
    }

    httpmgrtest::Child probe({HelperPath(), "probe", dir, logDir}, false);
    EXPECT_EQ(0, probe.Wait()) << "the cache did not recover";
    EXPECT_TRUE(std::filesystem::exists(path + ".corrupt"));
    std::string hostLog = httpmgrtest::ReadFile(logDir + "/" + ZQ_HOST_LOG_FILE);
    EXPECT_NE(std::string::npos, hostLog.find(path + ".corrupt")) << hostLog;
    // The same, as the file cache's storage events: the file went aside
    // once, and a file found unusable at open is named with the reason.
    const std::string events = httpmgrtest::ReadFile(logDir + "/storage-events.txt");
    EXPECT_NE(std::string::npos, events.find("moved-aside " + path + ".corrupt\n")) << events;
    EXPECT_EQ(events.find("moved-aside"), events.rfind("moved-aside")) << events;
    if (!c.populated) {
      EXPECT_EQ(0u, events.find("cannot-use " + path + ": file is not a database")) << events;
    }
    // The new file is sound.
    Database db(path);
    EXPECT_EQ("ok", db.Query("PRAGMA integrity_check"));
  }
}

TEST_F(FileCacheTest, DirectoryIsFixedOnceUsed) {
  ASSERT_EQ(1, Write(Ns(), "k", "v"));
  EXPECT_EQ(0, cache()->SetCacheDirectory(ScratchDirectory() + "/elsewhere"));
  EXPECT_EQ(1, cache()->SetCacheDirectory(CacheDirectory()));
  EXPECT_TRUE(std::filesystem::exists(DatabasePath()));
}

TEST_F(FileCacheTest, DatabasePathIsTheDirectorysOrTheDefaultsAndMakesNothing) {
  EXPECT_EQ(DatabasePath(), zqfilecache::DatabasePath());
  EXPECT_EQ(std::string("/some/dir/") + kDatabaseFile, zqfilecache::DatabasePathIn("/some/dir"));
  const std::string home = ScratchDirectory() + "/xdg-cache";
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::string restore = saved != nullptr ? saved : "";
  setenv("XDG_CACHE_HOME", home.c_str(), 1);
  const std::string byDefault = zqfilecache::DatabasePathIn("");
  if (saved != nullptr) {
    setenv("XDG_CACHE_HOME", restore.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
  EXPECT_EQ(home + "/zqsongcache/" + kDatabaseFile, byDefault);
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(FileCacheTest, ReadObserverHearsOfEachReadThatFoundTheKey) {
  struct Noted {
    static void Note(void* context, const std::string& ns, const std::string& key, int length) {
      auto* self = static_cast<Noted*>(context);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->reads.push_back(ns + "|" + key + "|" + std::to_string(length));
    }
    std::mutex mutex;
    std::vector<std::string> reads;
  } noted;
  const std::string binary("k\0\xFF", 3);
  ASSERT_EQ(1, Write(Ns(), binary, "value"));
  ASSERT_EQ(1, Write(Ns(), "empty", ""));
  zqfilecache::SetReadObserver(&Noted::Note, &noted);
  EXPECT_EQ(5, Read(Ns(), binary).result);
  EXPECT_EQ(0, Read(Ns(), "absent").result);
  EXPECT_EQ(0, Read(Ns(), "empty").result);
  zqfilecache::SetReadObserver(nullptr, nullptr);
  EXPECT_EQ(5, Read(Ns(), binary).result);
  EXPECT_EQ((std::vector<std::string>{Ns() + "|" + binary + "|5", Ns() + "|empty|0"}), noted.reads);
}

}  // namespace
