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
  ASSERT_EQ(first.status, 3) << first.err;
  EXPECT_EQ(first.err, "songcache: no record for MUSIC_9999\n");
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
  EXPECT_EQ(Count(cachedOnly.out, "\"source\": \"cache\""), 2) << cachedOnly.out;
  EXPECT_EQ(server.SearchRequests().size(), 1u) << server.Log();

  const RunResult again = Songcache(QueryJson({"MUSIC_1001", "MUSIC_1005"}), server.url());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(server.SearchRequests().size(), 1u) << server.Log();
  // The records from the cache equal those from the server, but for where
  // they came from and what was missing.
  EXPECT_EQ(Count(first.out, "\"source\": \"server\""), 2) << first.out;
  std::string fromServer = first.out;
  for (std::size_t at; (at = fromServer.find("\"source\": \"server\"")) != std::string::npos;) {
    fromServer.replace(at, 18, "\"source\": \"cache\"");
  }
  const std::string missing = "\"missing\": [\"MUSIC_9999\"]";
  ASSERT_NE(fromServer.find(missing), std::string::npos) << fromServer;
  EXPECT_EQ(again.out, fromServer.replace(fromServer.find(missing), missing.size(), "\"missing\": []"));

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
            "\"rid\": \"MUSIC_1006\", \"s1\": 9001, \"s2\": 9101, \"size\": 4000000, \"bt\": 128}], \"source\": \"server\"}, "
            "{\"rid\": \"MUSIC_1007\", \"tag\": \"Half\", \"mvProvider\": \"NorthPier Media\", "
            "\"uploadUser\": \"amsel\", \"uploadTime\": \"2016-09-09 09:09:09\", "
            "\"formatCodes\": [1, 5], \"formats\": ["
            "{\"format\": 1, \"name\": \"WMA96\", \"rid\": \"MUSIC_1007\", \"s1\": 9201, "
            "\"s2\": 9301, \"size\": 3000000, \"bt\": 96}, "
            "{\"format\": 5, \"name\": \"MP3192\", \"rid\": \"MUSIC_1007\", \"s1\": 9203, "
            "\"s2\": 9303, \"size\": 6000000, \"bt\": 192}], \"source\": \"server\"}], "
            "\"missing\": [], \"serverErrors\": []}\n");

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

// The exit status and standard error of a query against each kind of
// failing (or partly answering) server; the records that came are printed.
TEST_F(QueryTest, ExitStatusAndStandardErrorNameWhatWentWrong) {
  enum Server { kSample, kStopped, kSilent, kUrl };
  const std::string longLabel(64, 'a');  // refused by the resolver without asking anyone
  const struct {
    const char* name;
    Server server;
    std::string url;  // kUrl: the whole server URL; otherwise appended to the server's
    std::vector<std::string> rids;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> err;  // parts of standard error, in this order
    std::vector<std::string> records;
  } cases[] = {
      {"every rid answered", kSample, "", {"MUSIC_1001", "MUSIC_1002"}, {}, 0, {},
       {"MUSIC_1001", "MUSIC_1002"}},
      {"an unknown rid", kSample, "", {"MUSIC_9999"}, {}, 3, {"no record for MUSIC_9999\n"}, {}},
      {"known and unknown rids", kSample, "", {"MUSIC_9998", "MUSIC_1003", "MUSIC_9999"}, {}, 3,
       {"no record for MUSIC_9998\n", "no record for MUSIC_9999\n"}, {"MUSIC_1003"}},
      {"a path the server does not know", kSample, "/missing?ids=", {"MUSIC_1001"}, {}, 4,
       {"the search server failed: HTTP status 404 (error 404) for ", "no record for MUSIC_1001\n"},
       {}},
      {"a server that is down", kStopped, "", {"MUSIC_1001"}, {}, 4,
       {"the search server failed: connection refused", "(error 10007)",
        "no record for MUSIC_1001\n"},
       {}},
      {"an unresolvable host", kUrl, "http://" + longLabel + ".invalid", {"MUSIC_1001"}, {}, 4,
       {"the search server failed: host name not resolved (error 10006) for http://" + longLabel},
       {}},
      {"a scheme that is not allowed", kUrl, "ftp://127.0.0.1:9", {"MUSIC_1001"}, {}, 4,
       {"the search server failed: scheme not allowed (error 10001) for ftp://127.0.0.1:9/r.s?"},
       {}},
      {"a server that never answers, within the HTTP time-out", kSilent, "", {"MUSIC_1001"}, {}, 4,
       {"the search server failed: timed out (error 10028)", "no record for MUSIC_1001\n"}, {}},
      {"a server that never answers, beyond --timeout", kSilent, "", {"MUSIC_1001"},
       {"--timeout", "0.5"}, 5, {"no answer for cookie 1 within 0.5 s\n"}, {}},
  };
  SearchServerProcess sample(SampleCatalogPath(), dir_);
  std::string stopped;
  {
    SearchServerProcess server(SampleCatalogPath(), dir_);
    stopped = server.url();
    ASSERT_EQ(server.Stop(), 0) << server.Log();
  }
  SilentListener silent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An HTTP time-out of 1 s, but beyond the 0.5 s of the last row.
    WriteConfig(2000, c.status == 5 ? 60000 : 1000);
    const std::string url = c.server == kUrl       ? c.url
                            : c.server == kSample  ? sample.url() + c.url
                            : c.server == kStopped ? stopped + c.url
                                                   : silent.url() + c.url;
    std::vector<std::string> args = {"query", "--json", "--skip-cache"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--");
    args.insert(args.end(), c.rids.begin(), c.rids.end());
    const RunResult result = Songcache(args, url);
    EXPECT_EQ(result.status, c.status) << result.err;
    std::size_t at = 0;
    for (const std::string& part : c.err) {
      const std::size_t found = result.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << "'" << part << "', in order, in: " << result.err;
      if (found != std::string::npos) at = found + part.size();
    }
    if (c.err.empty()) {
      EXPECT_THAT(result.err, IsEmpty());
    }
    if (c.status == 5) {
      EXPECT_THAT(result.out, IsEmpty());
    } else {
      EXPECT_THAT(RecordRids(result.out), ElementsAreArray(c.records)) << result.out;
      // The JSON names the failed request with the HTTP manager's code.
      EXPECT_EQ(Count(result.out, "\"code\": "), c.status == 4 ? 1 : 0) << result.out;
    }
  }
  // Each row that reached the sample server's search path cost one request.
  EXPECT_EQ(sample.SearchRequests().size(), 3u) << sample.Log();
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
