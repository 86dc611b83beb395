// songcache cache, and the file cache under two processes and a crash.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "SystemTest.h"

namespace systemtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int kBoundMs = 120000;

class CacheTest : public SystemTest {
 protected:
  // The number in `cache stats --json`'s field.
  long long Stat(const std::string& field) {
    const RunResult stats = Songcache({"cache", "stats", "--json"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    const std::string key = "\"" + field + "\": ";
    const std::size_t at = stats.out.find(key);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << field << " in " << stats.out;
      return -1;
    }
    return std::stoll(stats.out.substr(at + key.size()));
  }

  void ExpectSoundCache(long long records) {
    const RunResult verify = Songcache({"cache", "verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_THAT(verify.out, HasSubstr(std::to_string(records) + (records == 1 ? " record" : " records") +
                                      " checked, 0 problems"));
  }
};

TEST_F(CacheTest, GetListStatsClearAndVerify) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  ASSERT_EQ(Songcache({"query", "MUSIC_1008", "MUSIC_1006"}, server.url()).status, 0);

  // The stored text is the server's block, CR LF line ends, no separator.
  const RunResult get = Songcache({"cache", "get", "MUSIC_1008"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out,
            "MUSICRID=MUSIC_1008\r\nSONGNAME=Unreleased Demo\r\nARTIST=Pell Orrin\r\nTAG=demo\r\n"
            "MVPROVIDER=Studio Kestrel\r\nUPLOAD_USER=orrin\r\nUPLOAD_TIME=2017-04-01 04:01:00");
  const RunResult missing = Songcache({"cache", "get", "MUSIC_1001"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, IsEmpty());
  EXPECT_THAT(missing.err, HasSubstr("MUSIC_1001 is not in the cache"));

  const RunResult list = Songcache({"cache", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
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
  EXPECT_THAT(getJson.out, HasSubstr("\\r\\nUPLOAD_USER=brevik=tomasz\\r\\n"));

  EXPECT_EQ(Stat("entries"), 2);
  EXPECT_EQ(Stat("maxEntries"), 5000);
  EXPECT_EQ(Stat("maxBytes"), 209715200);
  ExpectSoundCache(2);

  ASSERT_EQ(Songcache({"cache", "clear"}).status, 0);
  EXPECT_EQ(Stat("entries"), 0);
  EXPECT_EQ(Stat("bytes"), 0);
  EXPECT_EQ(Songcache({"cache", "get", "MUSIC_1008"}).status, 1);
  ExpectSoundCache(0);
}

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
  for (const auto& c : cases) {
    const RunResult result = Songcache(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << label << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(c.out)) << label;
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(cacheDir_, error)) << label << " made " << cacheDir_;
  }
}

TEST_F(CacheTest, VerifyReportsAFileDamagedBeforeOpenAndWhereItWent) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  ASSERT_EQ(Songcache({"query", "MUSIC_1001"}, server.url()).status, 0);
  ExpectSoundCache(1);

  // Garbage over the start of the file, where SQLite's header lies.
  const std::string database = cacheDir_ + "/ZqFileCache.sqlite";
  std::string bytes = ReadFile(database);
  ASSERT_GT(bytes.size(), 100u);
  bytes.replace(0, 100, std::string(100, 'x'));
  WriteFile(database, bytes);

  const RunResult verify = Songcache({"cache", "verify"});
  EXPECT_EQ(verify.status, 1) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("storage: moved the unusable cache database aside to " +
                                    database + ".corrupt"));
  EXPECT_THAT(verify.out, HasSubstr("0 records checked, 2 problems"));
  std::error_code error;
  EXPECT_TRUE(std::filesystem::exists(database + ".corrupt", error));
  // The file cache made a new, empty file in its place.
  ExpectSoundCache(0);
}

TEST_F(CacheTest, TwoProcessesShareOneCacheDirectory) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  std::vector<std::unique_ptr<Process>> processes;
  auto start = [&](const std::vector<std::string>& args, const std::string& serverUrl) {
    ProcessOptions options;
    options.args = Command(args, serverUrl);
    options.stdoutPath = Path("shared" + std::to_string(processes.size()) + ".out");
    options.stderrPath = Path("shared" + std::to_string(processes.size()) + ".err");
    processes.emplace_back(new Process(options));
  };
  start({"cache", "fill", "--count", "400", "--first", "300001", "--threads", "4"}, "");
  start({"cache", "fill", "--count", "400", "--first", "400001", "--threads", "4"}, "");
  start({"query", "--skip-cache", "--json", "MUSIC_1001", "MUSIC_1002", "MUSIC_1003",
         "MUSIC_1004", "MUSIC_1005", "MUSIC_1006"}, server.url());
  start({"query", "--skip-cache", "--json", "MUSIC_1007", "MUSIC_1008", "MUSIC_1009",
         "MUSIC_1010", "MUSIC_1011", "MUSIC_1012"}, server.url());
  for (std::size_t i = 0; i < processes.size(); ++i) {
    int status = -1;
    ASSERT_TRUE(processes[i]->Wait(kBoundMs, &status)) << "process " << i;
    EXPECT_EQ(status, 0) << ReadFile(Path("shared" + std::to_string(i) + ".err"));
  }
  EXPECT_EQ(RecordRids(ReadFile(Path("shared3.out"))).size(), 6u);

  EXPECT_EQ(Stat("entries"), 812);
  ExpectSoundCache(812);
  // Every record of both queries is in the cache now.
  const RunResult cached = Songcache({"query", "--json", "MUSIC_1001", "MUSIC_1012", "MUSIC_300001"},
                                     server.url());
  ASSERT_EQ(cached.status, 0) << cached.err;
  EXPECT_THAT(RecordRids(cached.out), ElementsAre("MUSIC_1001", "MUSIC_1012", "MUSIC_300001"));
  EXPECT_EQ(server.SearchRequests().size(), 2u) << server.Log();
}

TEST_F(CacheTest, KillDuringABurstOfWritesLeavesASoundCache) {
  ProcessOptions options;
  options.args = Command({"cache", "fill", "--count", "10000000", "--threads", "4"});
  options.stderrPath = Path("burst.err");
  {
    Process burst(options);
    // Killed once 1000 records are in (the cache counts them as they come).
    bool midway = false;
    for (int i = 0; i < kBoundMs / 50 && !midway; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const RunResult stats = Songcache({"cache", "stats", "--json"});
      const std::string key = "{\"entries\": ";
      midway = stats.status == 0 && stats.out.compare(0, key.size(), key) == 0 &&
               std::stoll(stats.out.substr(key.size())) >= 1000;
    }
    ASSERT_TRUE(midway) << "the burst did not get going: " << ReadFile(Path("burst.err"));
    burst.Signal(SIGKILL);
    int status = -1;
    ASSERT_TRUE(burst.Wait(kBoundMs, &status));
    EXPECT_EQ(status, 128 + SIGKILL);
  }
  const long long entries = Stat("entries");
  EXPECT_GE(entries, 1000);
  EXPECT_LE(entries, 5000);
  ExpectSoundCache(entries);

  // The cache goes on working.
  ASSERT_EQ(Songcache({"cache", "fill", "--count", "10", "--first", "900001"}).status, 0);
  const RunResult get = Songcache({"cache", "get", "MUSIC_900005"});
  EXPECT_EQ(get.status, 0);
  EXPECT_THAT(get.out, HasSubstr("MUSICRID=MUSIC_900005\r\n"));
}

}  // namespace
}  // namespace systemtest
