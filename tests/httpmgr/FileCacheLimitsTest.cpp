// The file cache's limits, each on both sides of its edge: the age, entry
// and byte limits of a namespace, "0 or less" for each, an entry larger
// than the byte limit, the low marks that eviction stops at, and the
// callers' mistakes that IFileCache survives.
//
// Nothing here depends on the order in which entries used close together
// are evicted: a test counts entries and bytes, and where it names the
// entry that goes, that entry's use lies a day before the others'.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <string>
#include <vector>

#include "CacheDatabase.h"
#include "FileCacheTesting.h"
#include "HttpMgrTestSupport.h"
#include "IFileCache.h"
#include "ZqLog.h"

namespace {

using httpmgrtest::ScratchDirectory;

constexpr long long kDefaultMaxEntries = 5000;
constexpr long long kDefaultMaxBytes = 209715200;
constexpr long long kMsPerHour = 3600LL * 1000;
constexpr long long kMsPerDay = 24 * kMsPerHour;

using Database = httpmgrtest::CacheDatabase;

class FileCacheLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    YL_SetLogDirectory((ScratchDirectory() + "/log").c_str());
    ASSERT_EQ(1, AfxGetFileCache()->SetCacheDirectory(ScratchDirectory() + "/cache"));
  }

  static std::string DatabasePath() { return ScratchDirectory() + "/cache/ZqFileCache.sqlite"; }

  // A namespace of the test's own, told apart by suffix.
  static std::string Ns(const std::string& suffix = "") {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           suffix;
  }

  IFileCache* cache() { return AfxGetFileCache(); }

  int Write(const std::string& ns, const std::string& key, const std::string& data) {
    return cache()->WriteData(ns, key, data.data(), static_cast<int>(data.size()), 1);
  }
  // ReadData's result (the length on a hit, 0 on a miss).
  int Read(const std::string& ns, const std::string& key) {
    const char* buffer = nullptr;
    return cache()->ReadData(ns, key, &buffer);
  }
  FileCacheStats Stats(const std::string& ns) {
    FileCacheStats stats{-1, -1, -1, -1};
    EXPECT_EQ(1, cache()->GetStats(ns, &stats));
    return stats;
  }
  static std::string Key(int i) { return "k" + std::to_string(i); }
};

TEST_F(FileCacheLimitsTest, ZeroOrLessSelectsTheDefaultEntryAndByteLimits) {
  struct Case {
    const char* name;
    int maxEntries, maxBytes;
    long long entriesKept, bytesKept;  // the limits GetStats reports
  } const cases[] = {
      {"zero", 0, 0, kDefaultMaxEntries, kDefaultMaxBytes},
      {"minus one", -1, -1, kDefaultMaxEntries, kDefaultMaxBytes},
      {"most negative", INT_MIN, INT_MIN, kDefaultMaxEntries, kDefaultMaxBytes},
      {"one", 1, 1, 1, 1},
      {"largest", INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {"entries only", 0, 7, kDefaultMaxEntries, 7},
      {"bytes only", 7, -5, 7, kDefaultMaxBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = Ns(c.name);
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, c.maxEntries, c.maxBytes, 0));
    FileCacheStats stats = Stats(ns);
    EXPECT_EQ(c.entriesKept, stats.maxEntries);
    EXPECT_EQ(c.bytesKept, stats.maxBytes);
  }
  // The defaults are enforced as limits, not taken for limits of 0: two
  // entries of a byte each stay in a namespace set up with 0 and -1.
  for (const int limit : {0, -1}) {
    const std::string ns = Ns("enforced " + std::to_string(limit));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, limit, limit, 0));
    ASSERT_EQ(1, Write(ns, "a", "1"));
    ASSERT_EQ(1, Write(ns, "b", "2"));
    EXPECT_EQ(2, Stats(ns).entries) << limit;
    EXPECT_EQ(1, Read(ns, "a")) << limit;
  }
}

// 0 or less is no age limit; the largest limit, in days, expires nothing
// of the last ten years (its milliseconds do not overflow).
TEST_F(FileCacheLimitsTest, AgeOfZeroOrLessIsNoLimit) {
  for (const int maxAgeDays : {0, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(maxAgeDays);
    const std::string ns = Ns(std::to_string(maxAgeDays));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, maxAgeDays, 100, 1 << 20, 0));
    ASSERT_EQ(1, Write(ns, "old", "stored long ago"));
    {
      Database db(DatabasePath());
      ASSERT_EQ(1, db.AgeStored(ns, "old", 3650 * kMsPerDay));
    }
    // Neither the next InitNameSpace nor a read takes it for expired.
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, maxAgeDays, 100, 1 << 20, 0));
    EXPECT_EQ(1, Stats(ns).entries);
    EXPECT_EQ(15, Read(ns, "old"));
    // Nor does a read when the database holds the value itself (stored by
    // another process).
    {
      Database db(DatabasePath());
      ASSERT_EQ(1, db.SetMaxAge(ns, maxAgeDays));
    }
    EXPECT_EQ(15, Read(ns, "old"));
  }
}

// An entry stored an hour less than the age limit ago is a hit; an hour
// more, a miss (and removed). Reads, and InitNameSpace with the limit.
TEST_F(FileCacheLimitsTest, AgeLimitOnBothSidesOfItsEdge) {
  for (const int maxAgeDays : {1, 10}) {
    SCOPED_TRACE(maxAgeDays);
    const long long limitMs = maxAgeDays * kMsPerDay;
    const std::string ns = Ns(std::to_string(maxAgeDays));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, maxAgeDays, 100, 1 << 20, 0));
    for (const char* key : {"younger", "older", "init younger", "init older"}) {
      ASSERT_EQ(1, Write(ns, key, "record"));
    }
    {
      Database db(DatabasePath());
      ASSERT_EQ(1, db.AgeStored(ns, "younger", limitMs - kMsPerHour));
      ASSERT_EQ(1, db.AgeStored(ns, "older", limitMs + kMsPerHour));
      ASSERT_EQ(1, db.AgeStored(ns, "init younger", limitMs - kMsPerHour));
      ASSERT_EQ(1, db.AgeStored(ns, "init older", limitMs + kMsPerHour));
    }
    EXPECT_EQ(6, Read(ns, "younger"));
    EXPECT_EQ(0, Read(ns, "older"));
    // The cache's worker removes it.
    ASSERT_TRUE(ZqFileCacheWaitForWorker(httpmgrtest::kWaitMs));
    EXPECT_EQ(3, Stats(ns).entries) << "the expired entry that was read is removed";

    // InitNameSpace removes what is beyond the limit, and only that.
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, maxAgeDays, 100, 1 << 20, 0));
    EXPECT_EQ(2, Stats(ns).entries);
    EXPECT_EQ(6, Read(ns, "init younger"));
    EXPECT_EQ(0, Read(ns, "init older"));
  }
}

// InitNameSpace with lower limits evicts at once, down to the low marks;
// with the same or higher limits, nothing.
TEST_F(FileCacheLimitsTest, LowerLimitsEvictAtOnceDownToTheLowMarks) {
  struct Case {
    int maxEntries, maxBytes;
    long long entries;  // of 70 entries of 10 bytes
  } const cases[] = {
      {100, 1 << 20, 70}, {70, 700, 70}, {69, 1 << 20, 67}, {64, 1 << 20, 62}, {5, 1 << 20, 5},
      {100, 699, 67},  // 699 - 21 = 678 bytes: 67 entries
      {100, 31, 3},    // below 32: the limit itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxEntries) + " entries, " + std::to_string(c.maxBytes) + " bytes");
    const std::string ns = Ns(std::to_string(c.maxEntries) + "/" + std::to_string(c.maxBytes));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, 1000, 1 << 20, 0));
    for (int i = 0; i < 70; ++i) ASSERT_EQ(1, Write(ns, Key(i), std::string(10, 'x')));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, c.maxEntries, c.maxBytes, 0));
    const FileCacheStats stats = Stats(ns);
    EXPECT_EQ(c.entries, stats.entries);
    EXPECT_EQ(10 * c.entries, stats.bytes);
  }
}

// Any other version than the stored one empties the namespace, lower and
// negative ones too; the same version keeps its entries.
TEST_F(FileCacheLimitsTest, EveryOtherVersionEmptiesTheNamespace) {
  struct Case {
    int stored, next;
    long long entries;
  } const cases[] = {{6, 6, 1}, {6, 7, 0}, {6, 5, 0}, {0, 0, 1}, {0, -1, 0}, {-1, -1, 1},
                     {INT_MAX, INT_MIN, 0}, {INT_MIN, INT_MIN, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.next));
    const std::string ns = Ns(std::to_string(c.stored) + "/" + std::to_string(c.next));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, c.stored, 0, 100, 1 << 20, 0));
    ASSERT_EQ(1, Write(ns, "rid", "record"));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, c.next, 0, 100, 1 << 20, 0));
    EXPECT_EQ(c.entries, Stats(ns).entries);
    EXPECT_EQ(c.entries > 0 ? 6 : 0, Read(ns, "rid"));
  }
}

// A write that brings the namespace to its entry limit evicts nothing; one
// more entry evicts down to the low mark, the limit less a 32nd of it
// (rounded down: the limit itself below 32), never the entry just written.
TEST_F(FileCacheLimitsTest, EntryLimitOnBothSidesAndTheLowMark) {
  struct Case {
    int maxEntries;
    long long lowMark;
  } const cases[] = {{1, 1}, {2, 2}, {31, 31}, {32, 31}, {33, 32}, {63, 62}, {64, 62}, {100, 97}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxEntries);
    const std::string ns = Ns(std::to_string(c.maxEntries));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, c.maxEntries, 1 << 20, 0));
    for (int i = 0; i < c.maxEntries; ++i) ASSERT_EQ(1, Write(ns, Key(i), "x"));
    ASSERT_EQ(c.maxEntries, Stats(ns).entries) << "evicted at the limit";

    ASSERT_EQ(1, Write(ns, "one more", "y"));
    const FileCacheStats stats = Stats(ns);
    EXPECT_EQ(c.lowMark, stats.entries);
    EXPECT_EQ(c.lowMark, stats.bytes);
    EXPECT_EQ(1, Read(ns, "one more"));

    // At the low mark, the next writes up to the limit evict nothing.
    for (long long i = c.lowMark; i < c.maxEntries; ++i) {
      ASSERT_EQ(1, Write(ns, "refill " + std::to_string(i), "z"));
    }
    EXPECT_EQ(c.maxEntries, Stats(ns).entries);
  }
}

TEST_F(FileCacheLimitsTest, ByteLimitOnBothSidesAndTheLowMark) {
  struct Case {
    int maxBytes;
    int entryBytes;  // maxBytes is a whole number of entries
    long long bytesAfter;  // after one byte more than the limit
  } const cases[] = {
      // 101 bytes: evicted down to 100 - 3 = 97, a 10-byte entry at a time.
      {100, 10, 91},
      // 3201 bytes: down to 3200 - 100 = 3100, two entries of 100 bytes.
      {3200, 100, 3001},
      // Below 32 the low mark is the limit itself.
      {31, 1, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxBytes);
    const std::string ns = Ns(std::to_string(c.maxBytes));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, 100000, c.maxBytes, 0));
    const int fill = c.maxBytes / c.entryBytes;
    for (int i = 0; i < fill; ++i) ASSERT_EQ(1, Write(ns, Key(i), std::string(c.entryBytes, 'x')));
    FileCacheStats stats = Stats(ns);
    ASSERT_EQ(fill, stats.entries) << "evicted at the limit";
    ASSERT_EQ(c.maxBytes, stats.bytes);

    ASSERT_EQ(1, Write(ns, "one byte more", "y"));
    stats = Stats(ns);
    EXPECT_EQ(c.bytesAfter, stats.bytes);
    EXPECT_EQ(1, Read(ns, "one byte more"));
  }
}

// An entry of exactly the byte limit is stored; one byte more is refused,
// and the key no longer serves what it held. Default limits included.
TEST_F(FileCacheLimitsTest, EntryOfTheByteLimitIsStoredOneByteMoreIsRefused) {
  for (const int maxBytes : {1, 1000}) {
    SCOPED_TRACE(maxBytes);
    const std::string ns = Ns(std::to_string(maxBytes));
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, 100, maxBytes, 0));
    ASSERT_EQ(1, Write(ns, "other", std::string(static_cast<std::size_t>(maxBytes), 'o')));
    ASSERT_EQ(1, Write(ns, "k", std::string(static_cast<std::size_t>(maxBytes), 'a')));
    EXPECT_EQ(maxBytes, Read(ns, "k"));
    EXPECT_EQ(1, Stats(ns).entries) << "the full entry leaves room for no other";

    EXPECT_EQ(0, Write(ns, "k", std::string(static_cast<std::size_t>(maxBytes) + 1, 'b')));
    EXPECT_EQ(0, Read(ns, "k"));
    EXPECT_EQ(0, Stats(ns).entries);
  }
}

// An entry that fits the limit but not under the low mark stays, alone:
// eviction takes every other entry and stops there.
TEST_F(FileCacheLimitsTest, EntryBetweenTheLowMarkAndTheLimitStaysAlone) {
  const std::string ns = Ns();
  ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, 100, 1000, 0));  // low mark 969
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1, Write(ns, Key(i), std::string(300, 'x')));
  ASSERT_EQ(1, Write(ns, "large", std::string(990, 'L')));
  const FileCacheStats stats = Stats(ns);
  EXPECT_EQ(1, stats.entries);
  EXPECT_EQ(990, stats.bytes);
  EXPECT_EQ(990, Read(ns, "large"));
}

// The entry used a day before the others is the one that goes, for either
// limit.
TEST_F(FileCacheLimitsTest, EntryUsedLongBeforeTheOthersIsEvictedFirst) {
  struct Case {
    const char* name;
    int maxEntries, maxBytes;
  } const cases[] = {{"entries", 4, 1 << 20}, {"bytes", 100, 41}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = Ns(c.name);
    ASSERT_EQ(1, cache()->InitNameSpace(ns, 1, 0, c.maxEntries, c.maxBytes, 0));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(1, Write(ns, Key(i), std::string(10, 'x')));
    {
      Database db(DatabasePath());
      ASSERT_EQ(1, db.AgeUse(ns, Key(2), kMsPerDay));
    }
    ASSERT_EQ(1, Write(ns, "new", std::string(10, 'n')));
    EXPECT_EQ(4, Stats(ns).entries);
    EXPECT_EQ(0, Read(ns, Key(2)));
    for (const std::string& key : {Key(0), Key(1), Key(3), std::string("new")}) {
      EXPECT_EQ(10, Read(ns, key)) << key;
    }
  }
}

// What IFileCache.h says a caller may get wrong: failures, never a crash,
// and nothing stored.
TEST_F(FileCacheLimitsTest, CallersMistakesFailCleanly) {
  const std::string ns = Ns();
  ASSERT_EQ(1, Write(ns, "k", "kept"));
  struct Case {
    const char* name;
    const char* data;
    int length;
    int result;
  } const cases[] = {
      {"negative length", "abc", -1, 0},
      {"most negative length", "abc", INT_MIN, 0},
      {"null data with a length", nullptr, 1, 0},
      {"null data without a length", nullptr, 0, 1},  // an empty entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("mistake ") + c.name;
    EXPECT_EQ(c.result, cache()->WriteData(ns, key, c.data, c.length, 1));
    const char* buffer = nullptr;
    EXPECT_EQ(0, cache()->ReadData(ns, key, &buffer));
    EXPECT_EQ(c.result == 1, buffer != nullptr) << "found as an empty entry";
  }
  EXPECT_LT(cache()->ReadData(ns, "k", nullptr), 0);
  EXPECT_EQ(0, cache()->GetStats(ns, nullptr));
  EXPECT_EQ(-1, cache()->ListKeys(ns, nullptr));
  EXPECT_EQ(1, cache()->Verify(nullptr));
  EXPECT_EQ(2, Stats(ns).entries);
  EXPECT_EQ(4, Read(ns, "k"));
}

}  // namespace
