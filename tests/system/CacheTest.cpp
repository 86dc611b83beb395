// songcache cache, and the file cache under two processes and a crash.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "SystemTest.h"

namespace systemtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the songcache program as a child process and checks its cache commands from outside: exit
// status, both output streams and the files left on disk. Tests first fill a cache, by a query
// against a local search server or by cache fill, then look at it through further runs, so state
// passes between steps through the cache directory alone. Stat and ExpectSoundCache are such runs
// themselves, and a database lock or a directory without permissions affects them too. The damage
// functions turn a sound database's bytes into broken ones, and Snapshot shows whether a command
// touched the directory. Waits on background processes are bounded by this many milliseconds.
constexpr int kBoundMs = 120000;

class CacheTest : public SystemTest {
 protected:
  // The number in `cache stats --json`'s field.
  long long Stat(const std::string& field) {
    const RunResult stats = Songcache({"cache", "stats", "--json"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    // The quotes and the colon belong to the key, so a field name cannot match inside a longer
    // name or a value. For "entries" the search text is "entries": with its quotes and one blank
    // after the colon.
    const std::string key = "\"" + field + "\": ";
    const std::size_t at = stats.out.find(key);
    // A missing field fails the test but still returns, because ASSERT macros cannot be used in a
    // function with a result. The -1 then fails the caller's comparison as well.
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << field << " in " << stats.out;
      return -1;
    }
    // stoll stops at the first character that is no digit, so the comma and the fields after the
    // number do no harm.
    return std::stoll(stats.out.substr(at + key.size()));
  }

  // Checks soundness and count together: verify must exit with 0 and report exactly this number of
  // records. The wording follows the number, "1 record checked" but "0 records checked" and "2
  // records checked".
  void ExpectSoundCache(long long records) {
    const RunResult verify = Songcache({"cache", "verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_THAT(verify.out, HasSubstr(std::to_string(records) + (records == 1 ? " record" : " records") +
                                      " checked, 0 problems"));
  }
};

TEST_F(CacheTest, GetListStatsClearAndVerify) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  // The query is what fills the cache. The cache commands below get no server URL, so what they
  // print comes from the database.
  ASSERT_EQ(Songcache({"query", "MUSIC_1008", "MUSIC_1006"}, server.url()).status, 0);

  // The stored text is the server's block, CR LF line ends, no separator.
  const RunResult get = Songcache({"cache", "get", "--raw", "MUSIC_1008"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out,
            "MUSICRID=MUSIC_1008\r\nSONGNAME=Unreleased Demo\r\nARTIST=Pell Orrin\r\nTAG=demo\r\n"
            "MVPROVIDER=Studio Kestrel\r\nUPLOAD_USER=orrin\r\nUPLOAD_TIME=2017-04-01 04:01:00");
  // Without --raw, for reading: UTF-8 (from GBK, or --charset) and LF.
  const RunResult readable = Songcache({"cache", "get", "MUSIC_1008"});
  // The readable form ends with a line feed after the last field, which the raw form does not
  // have.
  EXPECT_EQ(readable.out,
            "MUSICRID=MUSIC_1008\nSONGNAME=Unreleased Demo\nARTIST=Pell Orrin\nTAG=demo\n"
            "MVPROVIDER=Studio Kestrel\nUPLOAD_USER=orrin\nUPLOAD_TIME=2017-04-01 04:01:00\n");
  ASSERT_EQ(Songcache({"query", "MUSIC_1003"}, server.url()).status, 0);
  EXPECT_THAT(Songcache({"cache", "get", "MUSIC_1003"}).out,
              HasSubstr("\nTAG=wma:\xE5\xA4\x9C\xE8\x88\xAA;mv:2\n"));  // 夜航
  // The same two characters take four bytes in GBK here and six in UTF-8 above, so this shows that
  // the stored bytes were not converted.
  EXPECT_THAT(Songcache({"cache", "get", "--raw", "MUSIC_1003"}).out, HasSubstr("\r\nTAG=wma:\xD2\xB9\xBA\xBD;mv:2\r\n"));
  // Takes the third record out again, since the lists and counts below expect MUSIC_1006 and
  // MUSIC_1008 alone.
  ASSERT_EQ(Songcache({"cache", "rm", "MUSIC_1003"}).status, 0);
  // MUSIC_1001 was not queried in this test. The message must go to standard error and leave
  // standard output empty, so that a script reading the output gets no false record.
  const RunResult missing = Songcache({"cache", "get", "MUSIC_1001"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, IsEmpty());
  EXPECT_THAT(missing.err, HasSubstr("MUSIC_1001 is not in the cache"));

  const RunResult list = Songcache({"cache", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Both records came from one query, and the test does not fix which of them was stored or used
  // last; either order passes.
  EXPECT_TRUE(list.out == "MUSIC_1006\nMUSIC_1008\n" || list.out == "MUSIC_1008\nMUSIC_1006\n")
      << list.out;
  const RunResult listJson = Songcache({"cache", "list", "--json"});
  ASSERT_EQ(listJson.status, 0) << listJson.err;
  EXPECT_TRUE(listJson.out == "{\"rids\": [\"MUSIC_1006\", \"MUSIC_1008\"]}\n" ||
              listJson.out == "{\"rids\": [\"MUSIC_1008\", \"MUSIC_1006\"]}\n")
      << listJson.out;
  const RunResult getJson = Songcache({"cache", "get", "--json", "MUSIC_1006"});
  ASSERT_EQ(getJson.status, 0) << getJson.err;
  EXPECT_THAT(getJson.out, ::testing::StartsWith("{\"rid\": \"MUSIC_1006\", \"bytes\": "));
  // The doubled backslashes stand for the characters \r\n in the output: JSON shows the stored
  // line ends as escapes.
  EXPECT_THAT(getJson.out, HasSubstr("\\r\\nUPLOAD_USER=brevik=tomasz\\r\\n"));

  EXPECT_EQ(Stat("entries"), 2);
  EXPECT_EQ(Stat("maxEntries"), 5000);
  // 200 * 1024 * 1024. With the 5000 above, these are the limits that hold when the test sets
  // none.
  EXPECT_EQ(Stat("maxBytes"), 209715200);
  ExpectSoundCache(2);

  ASSERT_EQ(Songcache({"cache", "clear"}).status, 0);
  // Clearing empties the cache but leaves a database that can still be read, which the verify at
  // the end relies on.
  EXPECT_EQ(Stat("entries"), 0);
  EXPECT_EQ(Stat("bytes"), 0);
  EXPECT_EQ(Songcache({"cache", "get", "MUSIC_1008"}).status, 1);
  ExpectSoundCache(0);
}

// A lookup of one rid in an absent cache is a miss with status 1, while listing, counting and
// verifying treat the absent cache as an empty one and succeed. An empty expected output matches
// any text, so for the first two rows only the status and the absent directory are checked.
TEST_F(CacheTest, ReadOnlyCommandsCreateNoCache) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // part of standard output
  } cases[] = {
      {{"cache", "get", "MUSIC_1001"}, 1, ""},
      {{"cache", "list"}, 0, ""},
      {{"cache", "list", "--json"}, 0, "{\"rids\": []}"},
      {{"cache", "stats"}, 0, "entries      0 (no cache file)"},
      {{"cache", "stats", "--json"}, 0, "{\"entries\": 0, "},
      {{"cache", "verify"}, 0, "no cache file at "},
      {{"cache", "verify", "--json"}, 0, "\"exists\": false, \"checked\": 0, \"problems\": []"},
  };
  // All rows share one cache directory and nothing is removed between them. A directory made by
  // one command would fail the later rows too, so the first label that fails names the command
  // responsible.
  for (const auto& c : cases) {
    const RunResult result = Songcache(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << label << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(c.out)) << label;
    // The overload with an error code reports a failed check as false instead of throwing out of
    // the test.
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(cacheDir_, error)) << label << " made " << cacheDir_;
  }
}

// Damage and formats of the database file, made from a sound file's bytes.
std::string DamagedHeader(std::string bytes) {
  // Garbage over the start of the file, where SQLite's header lies.
  bytes.replace(0, 100, std::string(100, 'x'));
  // As many bytes went in as came out, so the length and everything from offset 100 on are
  // unchanged. The argument is a copy, and the caller's sound bytes can be used again.
  return bytes;
}
// Needs at least one page of input: with fewer than 4096 bytes the subtraction below would wrap
// around, as sizes are unsigned.
std::string DamagedPage(std::string bytes) {
  // Garbage over the last page; the header and the schema are intact.
  const std::size_t page = 4096;
  for (std::size_t i = bytes.size() - page; i < bytes.size(); ++i) {
    // The cast keeps the low eight bits. Where i is a multiple of 256 the byte is 7, then 138,
    // then 13 (269 - 256). As 131 is odd, 256 neighbouring bytes are all different, so the page
    // holds no run of zeros that could pass for unused space.
    bytes[i] = static_cast<char>(i * 131 + 7);
  }
  return bytes;
}
// Everything else stays valid, so a command that refuses this file does so because of the version
// and not because of damage. The length 4 must be given: the literal starts with a zero byte and
// would otherwise make an empty string.
std::string NewerFormat(std::string bytes) {
  // The header's user_version (offset 60, big-endian): 2.
  bytes.replace(60, 4, std::string("\0\0\0\2", 4));
  return bytes;
}

// Every file in dir with its bytes and modification time, and the
// directory's own time.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  // With an error code, a directory that is absent or cannot be opened gives an empty iteration
  // instead of an exception; the result then holds just the "." entry.
  std::error_code error;
  auto stamp = [](const std::filesystem::path& path) {
    std::error_code e;
    return std::to_string(
        std::filesystem::last_write_time(path, e).time_since_epoch().count());
  };
  // The directory's own time catches a file that was created and deleted again between two
  // snapshots, which the file entries cannot show. The key cannot clash with theirs, as those
  // begin with dir.
  files["."] = stamp(dir);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    // The time reveals a rewrite with equal bytes, the bytes reveal a change within one tick of
    // the clock, and a left-over side file shows up as a new key.
    files[entry.path().string()] = stamp(entry.path()) + " " + ReadFile(entry.path().string());
  }
  return files;
}

TEST_F(CacheTest, ReadOnlyCommandsChangeNothingAndReportWhyTheyCannotRead) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  ASSERT_EQ(Songcache({"query", "MUSIC_1001", "MUSIC_1002", "MUSIC_1003"}, server.url()).status, 0);
  const std::string database = cacheDir_ + "/ZqFileCache.sqlite";
  const std::string sound = ReadFile(database);
  // More than three pages, so that the last page, which DamagedPage overwrites, lies well away
  // from the header.
  ASSERT_GT(sound.size(), 3 * 4096u);
  // With no write-ahead log beside it, the database file holds all the records by itself, and
  // writing back its bytes alone restores the whole cache.
  ASSERT_FALSE(std::filesystem::exists(database + "-wal"));

  const std::vector<std::vector<std::string>> reads = {
      {"cache", "get", "MUSIC_1001"}, {"cache", "list"}, {"cache", "stats", "--json"},
      {"cache", "verify"}};
  // A null function means the sound bytes are written as they are. That row is the control: the
  // same commands must succeed and stay silent on an undamaged file.
  const struct {
    const char* setup;
    std::string (*bytes)(std::string);
    std::vector<std::vector<std::string>> commands;
    int status;
    const char* err;  // part of standard error ("": none)
  } cases[] = {
      {"sound", nullptr, reads, 0, ""},
      {"damaged header", DamagedHeader, reads, 1,
       "ZqFileCache.sqlite: file is not a database"},
      // Only a check of every page is sure to meet this damage.
      {"damaged page", DamagedPage, {{"cache", "verify"}}, 1,
       "is damaged; 'songcache cache verify --repair' moves it aside"},
      {"newer format", NewerFormat, reads, 1,
       "its layout (user_version 2) is newer than this cache's (1)"},
  };
  for (const auto& c : cases) {
    // Each row starts from the sound bytes, so damage does not add up. The write comes before the
    // first snapshot and therefore does not count as a change.
    WriteFile(database, c.bytes ? c.bytes(sound) : sound);
    for (const std::vector<std::string>& args : c.commands) {
      const std::string label = std::string(c.setup) + ": " + ::testing::PrintToString(args);
      const std::map<std::string, std::string> before = Snapshot(cacheDir_);
      const RunResult result = Songcache(args);
      EXPECT_EQ(result.status, c.status) << label << "\n" << result.out << result.err;
      if (*c.err) {
        EXPECT_THAT(result.err, HasSubstr(c.err)) << label;
      } else {
        EXPECT_THAT(result.err, IsEmpty()) << label;
      }
      // Compared as a plain truth value, so a failure prints the label and not two copies of the
      // database.
      EXPECT_TRUE(before == Snapshot(cacheDir_)) << label << ": the cache directory changed";
    }
  }

  // A directory the user cannot enter is no missing cache.
  if (geteuid() != 0) {
    WriteFile(database, sound);
    // Mode 0 keeps even the owner out. Root passes such permission checks, and for root the
    // commands would simply succeed, hence the condition around this part.
    ASSERT_EQ(0, chmod(cacheDir_.c_str(), 0));
    for (const std::vector<std::string>& args : reads) {
      const RunResult result = Songcache(args);
      EXPECT_EQ(result.status, 1) << ::testing::PrintToString(args) << result.out;
      EXPECT_THAT(result.err, HasSubstr("Permission denied")) << ::testing::PrintToString(args);
    }
    // Nothing in the directory can be reached or removed until this is undone. The loop above uses
    // EXPECT and not ASSERT, so a failed check there still gets here.
    ASSERT_EQ(0, chmod(cacheDir_.c_str(), 0700));
  }
}

TEST_F(CacheTest, VerifyRepairMovesADamagedFileAsideForANewOne) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  ASSERT_EQ(Songcache({"query", "MUSIC_1001", "MUSIC_1002", "MUSIC_1003"}, server.url()).status, 0);
  const std::string database = cacheDir_ + "/ZqFileCache.sqlite";
  const std::string sound = ReadFile(database);
  for (std::string (*damage)(std::string) : {DamagedHeader, DamagedPage}) {
    const std::string damaged = damage(sound);
    WriteFile(database, damaged);
    // A successful repair exits with 0 although damage was found; plain verify reports the same
    // damage with status 1.
    const RunResult repair = Songcache({"cache", "verify", "--repair"});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_THAT(repair.out, HasSubstr("aside to " + database + ".corrupt"));
    // The damaged file must be kept byte for byte, so that something can still be recovered from
    // it.
    EXPECT_TRUE(damaged == ReadFile(database + ".corrupt")) << "the .corrupt file is not the damaged one";
    ExpectSoundCache(0);
    // Removes the new, empty database but not the .corrupt file. The second round therefore also
    // checks that a repair replaces an older .corrupt file with the latest damage.
    std::filesystem::remove(database);
  }
}

TEST_F(CacheTest, TwoProcessesShareOneCacheDirectory) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  std::vector<std::unique_ptr<Process>> processes;
  // Starts a command without waiting for it. The number in the output names is the count before
  // the new process is added, hence its index: the first gets shared0.out, the fourth shared3.out.
  auto start = [&](const std::vector<std::string>& args, const std::string& serverUrl) {
    ProcessOptions options;
    options.args = Command(args, serverUrl);
    options.stdoutPath = Path("shared" + std::to_string(processes.size()) + ".out");
    options.stderrPath = Path("shared" + std::to_string(processes.size()) + ".err");
    processes.emplace_back(new Process(options));
  };
  // The two fills use separate ranges, 300001 to 300400 and 400001 to 400400, so no record of one
  // can replace a record of the other and the total is known.
  start({"cache", "fill", "--count", "400", "--first", "300001", "--threads", "4"}, "");
  start({"cache", "fill", "--count", "400", "--first", "400001", "--threads", "4"}, "");
  start({"query", "--skip-cache", "--json", "MUSIC_1001", "MUSIC_1002", "MUSIC_1003",
         "MUSIC_1004", "MUSIC_1005", "MUSIC_1006"}, server.url());
  start({"query", "--skip-cache", "--json", "MUSIC_1007", "MUSIC_1008", "MUSIC_1009",
         "MUSIC_1010", "MUSIC_1011", "MUSIC_1012"}, server.url());
  for (std::size_t i = 0; i < processes.size(); ++i) {
    int status = -1;
    // Waits for each process in turn; they run side by side meanwhile, so the order of waiting
    // does not matter.
    ASSERT_TRUE(processes[i]->Wait(kBoundMs, &status)) << "process " << i;
    EXPECT_EQ(status, 0) << ReadFile(Path("shared" + std::to_string(i) + ".err"));
  }
  EXPECT_EQ(RecordRids(ReadFile(Path("shared3.out"))).size(), 6u);

  // 400 + 400 from the fills and 6 + 6 from the queries. A write lost to the other processes would
  // make the number smaller.
  EXPECT_EQ(Stat("entries"), 812);
  ExpectSoundCache(812);
  // Every record of both queries is in the cache now.
  const RunResult cached = Songcache({"query", "--json", "MUSIC_1001", "MUSIC_1012", "MUSIC_300001"},
                                     server.url());
  ASSERT_EQ(cached.status, 0) << cached.err;
  EXPECT_THAT(RecordRids(cached.out), ElementsAre("MUSIC_1001", "MUSIC_1012", "MUSIC_300001"));
  // Still the two requests of the --skip-cache queries: the third query was answered without the
  // server.
  EXPECT_EQ(server.SearchRequests().size(), 2u) << server.Log();
}

TEST_F(CacheTest, KillDuringABurstOfWritesLeavesASoundCache) {
  ProcessOptions options;
  // Far more records than can be stored before the poll below sees the first 1000, so the kill
  // lands in the middle of writing.
  options.args = Command({"cache", "fill", "--count", "10000000", "--threads", "4"});
  options.stderrPath = Path("burst.err");
  {
    Process burst(options);
    // Killed once 1000 records are in (the cache counts them as they come).
    bool midway = false;
    // 120000 / 50 gives 2400 rounds, so the sleeps alone add up to two minutes before the test
    // gives up.
    for (int i = 0; i < kBoundMs / 50 && !midway; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const RunResult stats = Songcache({"cache", "stats", "--json"});
      const std::string key = "{\"entries\": ";
      // The prefix is compared before the number is read: stoll throws when it finds no digits,
      // and && keeps it from running on other output.
      midway = stats.status == 0 && stats.out.compare(0, key.size(), key) == 0 &&
               std::stoll(stats.out.substr(key.size())) >= 1000;
    }
    ASSERT_TRUE(midway) << "the burst did not get going: " << ReadFile(Path("burst.err"));
    // SIGKILL cannot be caught, so the program gets no chance to finish a transaction or close the
    // database.
    burst.Signal(SIGKILL);
    int status = -1;
    ASSERT_TRUE(burst.Wait(kBoundMs, &status));
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137. Any other status
    // would mean the burst had ended before the kill.
    EXPECT_EQ(status, 128 + SIGKILL);
  }
  const long long entries = Stat("entries");
  // What was counted before the kill must still be there. The upper bound is the default
  // maxEntries, which has to hold after a crash as well.
  EXPECT_GE(entries, 1000);
  EXPECT_LE(entries, 5000);
  ExpectSoundCache(entries);

  // The cache goes on working.
  ASSERT_EQ(Songcache({"cache", "fill", "--count", "10", "--first", "900001"}).status, 0);
  const RunResult get = Songcache({"cache", "get", "--raw", "MUSIC_900005"});
  EXPECT_EQ(get.status, 0);
  EXPECT_THAT(get.out, HasSubstr("MUSICRID=MUSIC_900005\r\n"));
}

TEST_F(CacheTest, ExportClearImportGivesTheSameRecordsAndRmRemoves) {
  ASSERT_EQ(Songcache({"cache", "fill", "--count", "300", "--first", "500001"}).out,
            "stored 300 of 300 records\n");
  SearchServerProcess server(SampleCatalogPath(), dir_);
  // The sample's GBK texts and odd keys, as the server sent them.
  ASSERT_EQ(Songcache({"query", "MUSIC_1003", "MUSIC_1004", "MUSIC_1012"}, server.url()).status, 0);
  // Taken before the export, to compare with the order after it and again after the import.
  const RunResult list = Songcache({"cache", "list"});
  const RunResult exported = Songcache({"cache", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_THAT(exported.err, IsEmpty());
  // 300 filled plus 3 queried. The first filled record has been unused for longest and therefore
  // leads the file.
  EXPECT_THAT(exported.out, ::testing::StartsWith(
                                "# songcache cache export: 303 records, least recently used first\n"
                                "\nMUSICRID=MUSIC_500001\n"));
  EXPECT_EQ(Songcache({"cache", "list"}).out, list.out) << "export changed the order";
  WriteFile(Path("export.txt"), exported.out);

  // What serve reads: the exported catalog answers as the cache did.
  SearchServerProcess fromExport(Path("export.txt"), dir_);
  // --skip-cache is needed here: both records are still in the cache, which would otherwise answer
  // in place of the exported catalog.
  const RunResult served = Songcache({"query", "--json", "--skip-cache", "MUSIC_1012", "MUSIC_500300"},
                                     fromExport.url());
  EXPECT_THAT(RecordRids(served.out), ElementsAre("MUSIC_1012", "MUSIC_500300")) << served.err;

  std::vector<std::string> texts;
  for (const char* rid : {"MUSIC_1003", "MUSIC_1004", "MUSIC_500150"}) {
    texts.push_back(Songcache({"cache", "get", "--raw", rid}).out);
  }
  // With the cache empty, the checks below can only pass on what the import brings back.
  ASSERT_EQ(Songcache({"cache", "clear"}).status, 0);
  EXPECT_EQ(Stat("entries"), 0);
  const RunResult imported = Songcache({"cache", "import", Path("export.txt")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 303 records\n");
  // The file lists the least recently used record first, so storing its records from top to bottom
  // makes the last one the most recent again.
  EXPECT_EQ(Songcache({"cache", "list"}).out, list.out) << "the recency order is not restored";
  EXPECT_EQ(Songcache({"cache", "export"}).out, exported.out);
  int i = 0;
  for (const char* rid : {"MUSIC_1003", "MUSIC_1004", "MUSIC_500150"}) {
    EXPECT_EQ(Songcache({"cache", "get", "--raw", rid}).out, texts[i++]) << rid;
  }

  // rm: every rid given; an absent one is named and makes the status 1.
  const RunResult removed = Songcache({"cache", "rm", "MUSIC_1003", "MUSIC_9999", "MUSIC_500001"});
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.err, "songcache: MUSIC_9999 is not in the cache\n");
  // 303 less the two that were present; the absent rid between them did not stop the removal of
  // the third.
  EXPECT_EQ(Stat("entries"), 301);
  EXPECT_EQ(Songcache({"cache", "get", "MUSIC_1003"}).status, 1);
  EXPECT_EQ(Songcache({"cache", "rm", "MUSIC_1004"}).status, 0);

  // Import from standard input, and a catalog with a mistake stores nothing.
  WriteFile(Path("one.txt"), "MUSICRID=MUSIC_7\nTAG=x\n");
  // The empty second argument means no server URL; the third names the file given as standard
  // input.
  EXPECT_EQ(Songcache({"cache", "import", "-"}, "", Path("one.txt")).out, "imported 1 record\n");
  // The catalog's LF becomes CR LF in the stored text, and the last line end is dropped.
  EXPECT_EQ(Songcache({"cache", "get", "--raw", "MUSIC_7"}).out, "MUSICRID=MUSIC_7\r\nTAG=x");
  WriteFile(Path("bad.txt"), "MUSICRID=MUSIC_8\n\nTAG=x\n");
  const RunResult bad = Songcache({"cache", "import", Path("bad.txt")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr(Path("bad.txt") + ":3: a block must begin with its MUSICRID line"));
  // The block of MUSIC_8 was complete and came before the mistake, yet it must not be stored: an
  // import takes the whole file or nothing.
  EXPECT_EQ(Songcache({"cache", "get", "MUSIC_8"}).status, 1);
}

TEST_F(CacheTest, ClearAndVacuumGiveTheFilesSpaceBack) {
  ASSERT_EQ(Songcache({"cache", "fill", "--count", "3000"}).status, 0);
  const std::string database = cacheDir_ + "/ZqFileCache.sqlite";
  // Counts the write-ahead log too, since recent changes may lie there and not in the main file.
  // When there is no log, file_size returns the largest possible number and sets the error, so
  // that value is left out of the sum.
  auto bytes = [&] {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(database, error);
    const std::uintmax_t wal = std::filesystem::file_size(database + "-wal", error);
    return size + (error ? 0 : wal);
  };
  const std::uintmax_t full = bytes();
  ASSERT_GT(full, 1000000u);
  // Twenty runs of 100 rids each, 100001 to 102000, which leaves 1000 of the 3000 records.
  for (int i = 0; i < 2000; i += 100) {
    std::vector<std::string> rm = {"cache", "rm"};
    for (const std::string& rid : Rids(100001 + i, 100)) rm.push_back(rid);
    ASSERT_EQ(Songcache(rm).status, 0);
  }
  const RunResult vacuum = Songcache({"cache", "vacuum"});
  ASSERT_EQ(vacuum.status, 0) << vacuum.err;
  // Two thirds of the records are gone, so about a third of the size should remain; asking for
  // less than half leaves room for overhead.
  EXPECT_LT(bytes(), full / 2) << vacuum.out;
  EXPECT_EQ(Stat("entries"), 1000);

  const RunResult clear = Songcache({"cache", "clear"});
  ASSERT_EQ(clear.status, 0) << clear.err;
  // No vacuum follows the clear: clearing has to shrink the file by itself.
  EXPECT_LT(bytes(), 100000u) << clear.out;
  EXPECT_THAT(clear.out, HasSubstr("cleared; the cache file went from "));
  ExpectSoundCache(0);
}

TEST_F(CacheTest, WritingCommandsUnderAnotherProcesssLockNameTheReason) {
  ASSERT_EQ(Songcache({"cache", "fill", "--count", "10"}).status, 0);
  // Shortens the wait for a lock to 100 ms, so each command below fails quickly.
  WriteFile(configPath_, "[FileCache]\nBusyTimeoutMs=100\n");
  WriteFile(Path("one.txt"), "MUSICRID=MUSIC_7\n");
  // Taken after the fill, which has to write, and held until the test ends, so every command in
  // the table meets it. MUSIC_100001 is one of the filled records, so removing it can fail only
  // because of the lock and not because it is absent.
  DatabaseLock lock(cacheDir_ + "/ZqFileCache.sqlite");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"cache", "clear"}, "songcache: the file cache failed to clear: database is locked"},
      {{"cache", "rm", "MUSIC_100001"}, "songcache: cannot remove MUSIC_100001: database is locked"},
      {{"cache", "import", Path("one.txt")},
       "songcache: the file cache could not store MUSIC_7: database is locked"},
      {{"cache", "vacuum"}, "songcache: the file cache could not give back the space of "},
  };
  for (const auto& c : cases) {
    const RunResult result = Songcache(c.args);
    EXPECT_EQ(result.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_THAT(result.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace systemtest
