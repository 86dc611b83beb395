// songcache query against the real host libraries, the real file cache and
// HTTP manager, and the search server, all on this machine.
#include <signal.h>

#include <thread>

#include "SystemTest.h"

namespace systemtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class QueryTest : public SystemTest {
 protected:
  std::vector<std::string> QueryJson(std::vector<std::string> rids) {
    rids.insert(rids.begin(), {"query", "--json", "--"});
    return rids;
  }
};

TEST_F(QueryTest, SecondQueryIsAnsweredByTheCacheWithoutARequest) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  const RunResult first = Songcache(QueryJson({"MUSIC_1001", "MUSIC_1005", "MUSIC_9999"}), server.url());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(RecordRids(first.out), ElementsAre("MUSIC_1001", "MUSIC_1005"));
  EXPECT_EQ(first.out.compare(0, 26, "{\"cookie\": 1, \"records\": ["), 0) << first.out;
  EXPECT_EQ(Count(first.out, "\"name\": "), 4 + 15) << "every format of both records";
  ASSERT_THAT(server.SearchRequests(),
              ElementsAre(HasSubstr("ids=MUSIC_1001,MUSIC_1005,MUSIC_9999 status=200 known=2/3")));

  // MUSIC_9999 is unknown, so the second query asks the server for it
  // alone; the two others come from the cache in their first order.
  const RunResult cachedOnly = Songcache(QueryJson({"MUSIC_1005", "MUSIC_1001"}), server.url());
  ASSERT_EQ(cachedOnly.status, 0) << cachedOnly.err;
  EXPECT_THAT(RecordRids(cachedOnly.out), ElementsAre("MUSIC_1005", "MUSIC_1001"));
  EXPECT_EQ(server.SearchRequests().size(), 1u) << server.Log();

  const RunResult again = Songcache(QueryJson({"MUSIC_1001", "MUSIC_1005"}), server.url());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(server.SearchRequests().size(), 1u) << server.Log();
  // The records from the cache equal those from the server.
  EXPECT_EQ(again.out, first.out);

  // The library's request lines, in GBK, one pair per query.
  const std::string log = SongCacheLog();
  EXPECT_EQ(Count(log, std::string(kRequestLinePrefix) + "MUSIC_1001 MUSIC_1005 MUSIC_9999 cookie: 1"), 1)
      << log;
  EXPECT_EQ(Count(log, std::string(kRequestLinePrefix) + "MUSIC_1001 MUSIC_1005 cookie: 1"), 1);
  EXPECT_EQ(Count(log, "CSongCacheImpl::PrintAsynQueryLog"), 3);
  EXPECT_EQ(Count(log, "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3OUT"), 3);
  EXPECT_EQ(Count(log, "OpenFile Failed"), 0);
}

TEST_F(QueryTest, SkipCacheAsksTheServerAgain) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  ASSERT_EQ(Songcache(QueryJson({"MUSIC_1002"}), server.url()).status, 0);
  const RunResult skipped =
      Songcache({"query", "--skip-cache", "--json", "MUSIC_1002"}, server.url());
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_THAT(RecordRids(skipped.out), ElementsAre("MUSIC_1002"));
  EXPECT_EQ(server.SearchRequests().size(), 2u) << server.Log();
}

TEST_F(QueryTest, JsonHoldsEveryFieldInOrderWithTextsInUtf8) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  const RunResult result = Songcache(QueryJson({"MUSIC_1006", "MUSIC_1007"}), server.url());
  ASSERT_EQ(result.status, 0) << result.err;
  // MUSIC_1006: values holding "=", an empty provider. MUSIC_1007: its
  // WMA128 line has S1:0 and is left out.
  EXPECT_EQ(result.out,
            "{\"cookie\": 1, \"records\": ["
            "{\"rid\": \"MUSIC_1006\", \"tag\": \"a=b\", \"mvProvider\": \"\", "
            "\"uploadUser\": \"brevik=tomasz\", \"uploadTime\": \"2016-02-29 12:00:00\", "
            "\"formatCodes\": [4], \"formats\": [{\"format\": 4, \"name\": \"MP3128\", "
            "\"rid\": \"MUSIC_1006\", \"s1\": 9001, \"s2\": 9101, \"size\": 4000000, \"bt\": 128}]}, "
            "{\"rid\": \"MUSIC_1007\", \"tag\": \"Half\", \"mvProvider\": \"NorthPier Media\", "
            "\"uploadUser\": \"amsel\", \"uploadTime\": \"2016-09-09 09:09:09\", "
            "\"formatCodes\": [1, 5], \"formats\": ["
            "{\"format\": 1, \"name\": \"WMA96\", \"rid\": \"MUSIC_1007\", \"s1\": 9201, "
            "\"s2\": 9301, \"size\": 3000000, \"bt\": 96}, "
            "{\"format\": 5, \"name\": \"MP3192\", \"rid\": \"MUSIC_1007\", \"s1\": 9203, "
            "\"s2\": 9303, \"size\": 6000000, \"bt\": 192}]}]}\n");

  // GBK texts come out as UTF-8; the same format twice gives two entries.
  const RunResult chinese = Songcache(QueryJson({"MUSIC_1003", "MUSIC_1009", "MUSIC_1012"}), server.url());
  ASSERT_EQ(chinese.status, 0) << chinese.err;
  EXPECT_THAT(chinese.out, HasSubstr("\"tag\": \"\xE5\xA4\x9C\xE8\x88\xAA\""));  // 夜航
  EXPECT_THAT(chinese.out, HasSubstr("\"uploadUser\": \"\xE6\x99\xA8\xE9\xA3\x8E\xE5\xB0\x8F\xE7\xAD\x91\""));  // 晨风小筑
  EXPECT_THAT(chinese.out, HasSubstr("\"mvProvider\": \"\xE4\xBA\x91\xE5\xB9\x95\xE5\xBD\xB1\xE5\x83\x8F\""));  // 云幕影像
  EXPECT_THAT(chinese.out, HasSubstr("\"formatCodes\": [4, 4]"));

  // Read as another character set, the GBK bytes are still printed, as
  // that set's characters or replacement characters.
  const RunResult latin = Songcache({"query", "--json", "--charset", "UTF-8", "MUSIC_1003"}, server.url());
  ASSERT_EQ(latin.status, 0) << latin.err;
  EXPECT_THAT(latin.out, HasSubstr("\xEF\xBF\xBD"));
}

TEST_F(QueryTest, TableShowsTheRecords) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  const RunResult result = Songcache({"query", "MUSIC_1010"}, server.url());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("cookie 1: 1 record in "));
  EXPECT_THAT(result.out, HasSubstr("1. MUSIC_1010\n   tag          wma:only\n"));
  EXPECT_THAT(result.out, HasSubstr("8       AL                 0          0   15728640   1000  MUSIC_1010"));
}

TEST_F(QueryTest, TwentyFiveRidsGoOutInThreeRequests) {
  const RunResult catalog = Songcache({"gen-catalog", "--count", "30"});
  ASSERT_EQ(catalog.status, 0) << catalog.err;
  WriteFile(Path("generated.txt"), catalog.out);
  SearchServerProcess server(Path("generated.txt"), dir_, {"--records-per-frame", "3"});

  const std::vector<std::string> rids = Rids(100001, 25);
  const RunResult result = Songcache(QueryJson(rids), server.url());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(RecordRids(result.out), ElementsAreArray(rids));

  auto join = [&](int from, int to) {
    std::string ids;
    for (int i = from; i < to; ++i) ids += (i > from ? "," : "") + rids[i];
    return "ids=" + ids + " ";
  };
  EXPECT_THAT(server.SearchRequests(),
              ElementsAre(HasSubstr(join(0, 10) + "status=200 known=10/10 frames=4"),
                          HasSubstr(join(10, 20) + "status=200 known=10/10 frames=4"),
                          HasSubstr(join(20, 25) + "status=200 known=5/5 frames=2")));
}

TEST_F(QueryTest, RidsTravelPercentEncodedAndComeBackAsAsked) {
  // A comma, an ampersand, a blank, a percent sign, a plus and GBK bytes.
  const std::string odd = "a,b&c d%e+f\xD2\xEC";
  WriteFile(Path("odd.txt"), "MUSICRID=" + odd + "\nTAG=odd\n\nMUSICRID=-dash\nTAG=dash\n");
  SearchServerProcess server(Path("odd.txt"), dir_);
  const RunResult result =
      Songcache({"query", "--json", "--charset", "latin1", "--", odd, "-dash"}, server.url());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(RecordRids(result.out), ElementsAre("a,b&c d%e+f\xC3\x92\xC3\xAC", "-dash"));
  EXPECT_THAT(server.SearchRequests(),
              ElementsAre(HasSubstr("ids=a%2Cb%26c%20d%25e%2Bf%D2%EC,-dash status=200 known=2/2")));
  // Stored under exactly the rid asked for.
  const RunResult stored = Songcache({"cache", "get", "--", odd});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out, "MUSICRID=" + odd + "\r\nTAG=odd");
}

TEST_F(QueryTest, StoppedServerCostsOneRequestAndGivesAnEmptyAnswer) {
  std::string url;
  {
    SearchServerProcess server(SampleCatalogPath(), dir_);
    url = server.url();
    ASSERT_EQ(server.Stop(), 0) << server.Log();
  }
  const RunResult result = Songcache(QueryJson(Rids(100001, 25)), url);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{\"cookie\": 1, \"records\": []}\n");
  const std::string log = SongCacheLog();
  EXPECT_EQ(Count(log, "OpenFile Failed "), 1) << log;
  EXPECT_THAT(log, HasSubstr("OpenFile Failed " + url +
                             "/r.s?stype=musicinfo&itemset=music_2014&ids=MUSIC_100001,"));
}

TEST_F(QueryTest, RefusingServerCostsOneRequestAndGivesAnEmptyAnswer) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  const std::string wrongPath = server.url() + "/missing?ids=";
  const RunResult result = Songcache(QueryJson({"MUSIC_1001", "MUSIC_1002"}), wrongPath);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{\"cookie\": 1, \"records\": []}\n");
  EXPECT_EQ(Count(SongCacheLog(), "OpenFile Failed " + wrongPath + "MUSIC_1001,MUSIC_1002"), 1);
  EXPECT_EQ(Count(server.Log(), "request GET /missing status=404"), 1) << server.Log();
}

TEST_F(QueryTest, StallingServerEndsWithTheHttpTimeout) {
  WriteConfig(2000, 1000);
  SilentListener silent;
  const RunResult result = Songcache({"query", "--json", "--timeout", "60", "MUSIC_1001"}, silent.url());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{\"cookie\": 1, \"records\": []}\n");
  EXPECT_EQ(Count(SongCacheLog(), "OpenFile Failed "), 1) << SongCacheLog();
}

TEST_F(QueryTest, AnswerThatDoesNotComeInTimeExitsWithTwo) {
  WriteConfig(2000, 60000);
  SilentListener silent;
  const RunResult result = Songcache({"query", "--timeout", "0.5", "MUSIC_1001"}, silent.url());
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("no answer for cookie 1"));
  EXPECT_THAT(result.out, IsEmpty());
}

TEST_F(QueryTest, OnlyEmptyRidsAreRefusedAtOnce) {
  const RunResult result = Songcache({"query", "", ""}, "http://127.0.0.1:9");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("every rid is empty"));
  // The request was made (and logged) but started nothing.
  EXPECT_EQ(Count(SongCacheLog(), std::string(kRequestLinePrefix) + "  cookie: 1"), 1);
  EXPECT_EQ(Count(SongCacheLog(), "OUT"), 0);
}

}  // namespace
}  // namespace systemtest
