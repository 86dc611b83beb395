// songcache query against the real host libraries, the real file cache and
// HTTP manager, and the search server, all on this machine.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "Catalog.h"
#include "SearchServer.h"
#include "SystemTest.h"

namespace systemtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A search server on 127.0.0.1 that answers from a catalog, but holds
// every request that asks for a rid of `stalled` until it is destroyed.
class StallingServer {
 public:
  // Binds first and listens on a thread of its own, then waits until the server runs, so url() can
  // be used as soon as the constructor returns.
  StallingServer(const std::string& catalogText, std::vector<std::string> stalled)
      : catalog_(songcache::Catalog::Parse(catalogText, "stalling")), stalled_(std::move(stalled)) {
    server_.Get("/r.s", [this](const httplib::Request& request, httplib::Response& response) {
      // Takes the query as it was sent, still percent-encoded. Without a question mark, find gives
      // npos, npos + 1 wraps to 0 and the whole target is used.
      const std::string query = request.target.substr(request.target.find('?') + 1);
      // Counted before any waiting, so a request that is being held is included in requests().
      ++requests_;
      for (const std::string& rid : stalled_) {
        // One stalled rid holds the whole request, along with the other rids in it. The search is
        // for plain text, so a stalled rid must not be the beginning of one that should be
        // answered.
        if (query.find(rid) == std::string::npos) continue;
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives up the mutex, so several requests can be held at once. The condition is
        // also checked before sleeping, so a request that comes after the destructor has begun
        // does not wait. After 60 seconds the request ends in any case.
        ended_.wait_for(lock, std::chrono::seconds(60), [this] { return ending_; });
        response.status = 503;
        return;
      }
      const songcache::SearchAnswer answer = songcache::AnswerSearch(catalog_, query, 4);
      response.status = answer.status;
      response.set_content(answer.body, "application/octet-stream");
    });
    // The system picks a free port, which is known before the thread starts, so port_ is not
    // written while requests are running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // At most 3000 * 10 ms, or 30 seconds.
    for (int i = 0; i < 3000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The held requests must be let go before the join: the listening thread ends only after its
  // handlers have, and they would otherwise sleep out their 60 seconds.
  ~StallingServer() {
    {
      // Set under the mutex, since a handler that had just found ending_ false but was not yet
      // asleep could otherwise miss the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    ended_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  // The handlers share the catalog and the stalled rids without a lock; neither changes after
  // construction.
  songcache::Catalog catalog_;
  std::vector<std::string> stalled_;
  httplib::Server server_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = false;
  // Atomic because handlers on several server threads raise it while the test thread reads it.
  std::atomic<int> requests_{0};
  int port_ = -1;
  std::thread thread_;
};

// The separator also follows the last rid: a and b give "a\nb\n". A caller that wants it only
// between the rids has to cut the end off.
std::string Lines(const std::vector<std::string>& rids, const char* separator = "\n") {
  std::string text;
  for (const std::string& rid : rids) text += rid + separator;
  return text;
}

class QueryTest : public SystemTest {
 protected:
  // The -- ends the options, so a rid that begins with a dash is still taken as a rid. The vector
  // is passed by value, and the caller's list stays as it was.
  std::vector<std::string> QueryJson(std::vector<std::string> rids) {
    rids.insert(rids.begin(), {"query", "--json", "--"});
    return rids;
  }
};

TEST_F(QueryTest, SecondQueryIsAnsweredByTheCacheWithoutARequest) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  const RunResult first = Songcache(QueryJson({"MUSIC_1001", "MUSIC_1005", "MUSIC_9999"}), server.url());
  // Status 3 means that the server answered but some rid has no record; the records found are
  // printed all the same.
  ASSERT_EQ(first.status, 3) << first.err;
  EXPECT_EQ(first.err, "songcache: no record for MUSIC_9999\n");
  EXPECT_THAT(RecordRids(first.out), ElementsAre("MUSIC_1001", "MUSIC_1005"));
  // 26 is the length of the compared text, so this pins how the output begins.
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
  // The count is still the one from the first query, so this run sent nothing.
  EXPECT_EQ(server.SearchRequests().size(), 1u) << server.Log();

  const RunResult again = Songcache(QueryJson({"MUSIC_1001", "MUSIC_1005"}), server.url());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(server.SearchRequests().size(), 1u) << server.Log();
  // The records from the cache equal those from the server, but for where
  // they came from and what was missing.
  EXPECT_EQ(Count(first.out, "\"source\": \"server\""), 2) << first.out;
  std::string fromServer = first.out;
  // Each round replaces one match by text that does not match, so the loop ends once all are
  // replaced. 18 is the length of "source": "server" with its quotes and the blank.
  for (std::size_t at; (at = fromServer.find("\"source\": \"server\"")) != std::string::npos;) {
    fromServer.replace(at, 18, "\"source\": \"cache\"");
  }
  const std::string missing = "\"missing\": [\"MUSIC_9999\"]";
  ASSERT_NE(fromServer.find(missing), std::string::npos) << fromServer;
  // After the two replacements the outputs must be equal byte for byte, the cookie included: each
  // run is a new process and starts counting at 1 again.
  EXPECT_EQ(again.out, fromServer.replace(fromServer.find(missing), missing.size(), "\"missing\": []"));

  // The library's request lines, in GBK, one pair per query.
  const std::string log = SongCacheLog();
  EXPECT_EQ(Count(log, std::string(kRequestLinePrefix) + "MUSIC_1001 MUSIC_1005 MUSIC_9999 cookie: 1"), 1)
      << log;
  // Found once, though two runs asked for these two rids: the other one named MUSIC_1005 first,
  // and its line keeps that order.
  EXPECT_EQ(Count(log, std::string(kRequestLinePrefix) + "MUSIC_1001 MUSIC_1005 cookie: 1"), 1);
  // One line for each of the three runs, so queries answered by the cache are logged as well.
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
  // The first query has stored the record, so a second request shows that the cache was passed
  // over.
  EXPECT_EQ(server.SearchRequests().size(), 2u) << server.Log();
}

TEST_F(QueryTest, JsonHoldsEveryFieldInOrderWithTextsInUtf8) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  const RunResult result = Songcache(QueryJson({"MUSIC_1006", "MUSIC_1007"}), server.url());
  // The whole output is compared, so the order of the fields and the blanks between them are part
  // of what is checked.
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
            "\"missing\": [], \"serverErrors\": [], \"writeErrors\": []}\n");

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
  // The three bytes are U+FFFD in UTF-8. In the tag D2 B9 BA BD, the first two happen to form a
  // valid character, but BA and BD cannot start one and are replaced.
  EXPECT_THAT(latin.out, HasSubstr("\xEF\xBF\xBD"));
}

TEST_F(QueryTest, TableShowsTheRecords) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  const RunResult result = Songcache({"query", "MUSIC_1010"}, server.url());
  ASSERT_EQ(result.status, 0) << result.err;
  // The text stops before the elapsed time, which differs from run to run.
  EXPECT_THAT(result.out, HasSubstr("cookie 1: 1 record in "));
  EXPECT_THAT(result.out, HasSubstr("1. MUSIC_1010\n   tag          wma:only\n"));
  EXPECT_THAT(result.out, HasSubstr("8       AL                 0          0   15728640   1000  MUSIC_1010"));
}

TEST_F(QueryTest, TwentyFiveRidsGoOutInThreeRequests) {
  // The 30 generated records begin at MUSIC_100001, so all of the 25 rids asked for below are
  // known.
  const RunResult catalog = Songcache({"gen-catalog", "--count", "30"});
  ASSERT_EQ(catalog.status, 0) << catalog.err;
  WriteFile(Path("generated.txt"), catalog.out);
  SearchServerProcess server(Path("generated.txt"), dir_, {"--records-per-frame", "3"});

  const std::vector<std::string> rids = Rids(100001, 25);
  const RunResult result = Songcache(QueryJson(rids), server.url());
  ASSERT_EQ(result.status, 0) << result.err;
  // The records come out in the order of the rids given, across the three requests.
  EXPECT_THAT(RecordRids(result.out), ElementsAreArray(rids));

  // Builds the id list of one request from the rids from up to but not including to. The blank at
  // the end makes the match cover the whole list, so a request with further ids would not pass.
  auto join = [&](int from, int to) {
    std::string ids;
    for (int i = from; i < to; ++i) ids += (i > from ? "," : "") + rids[i];
    return "ids=" + ids + " ";
  };
  // 25 rids go out as 10, 10 and 5. At three records per frame, ten take 3 + 3 + 3 + 1, four
  // frames, and five take 3 + 2, two frames.
  EXPECT_THAT(server.SearchRequests(),
              ElementsAre(HasSubstr(join(0, 10) + "status=200 known=10/10 frames=4"),
                          HasSubstr(join(10, 20) + "status=200 known=10/10 frames=4"),
                          HasSubstr(join(20, 25) + "status=200 known=5/5 frames=2")));
}

TEST_F(QueryTest, RidsTravelPercentEncodedAndComeBackAsAsked) {
  // A comma, an ampersand, a blank, a percent sign, a plus and GBK bytes.
  const std::string odd = "a,b&c d%e+f\xD2\xEC";
  // The second rid begins with a dash, which is why the commands below put -- before the rids.
  WriteFile(Path("odd.txt"), "MUSICRID=" + odd + "\nTAG=odd\n\nMUSICRID=-dash\nTAG=dash\n");
  SearchServerProcess server(Path("odd.txt"), dir_);
  const RunResult result =
      Songcache({"query", "--json", "--charset", "latin1", "--", odd, "-dash"}, server.url());
  ASSERT_EQ(result.status, 0) << result.err;
  // Read as latin1, the byte D2 becomes U+00D2, in UTF-8 C3 92, and EC becomes C3 AC.
  EXPECT_THAT(RecordRids(result.out), ElementsAre("a,b&c d%e+f\xC3\x92\xC3\xAC", "-dash"));
  // The comma inside the rid travels as %2C, while the one between the rids stays plain; this is
  // how the server tells them apart.
  EXPECT_THAT(server.SearchRequests(),
              ElementsAre(HasSubstr("ids=a%2Cb%26c%20d%25e%2Bf%D2%EC,-dash status=200 known=2/2")));
  // Stored under exactly the rid asked for.
  const RunResult stored = Songcache({"cache", "get", "--raw", "--", odd});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out, "MUSICRID=" + odd + "\r\nTAG=odd");
}

// The exit status and standard error of a query against each kind of
// failing (or partly answering) server; the records that came are printed.
TEST_F(QueryTest, ExitStatusAndStandardErrorNameWhatWentWrong) {
  // Says which address a row uses: a running server, one that has been stopped, one that accepts
  // and stays silent, or the row's own URL.
  enum Server { kSample, kStopped, kSilent, kUrl };
  const std::string longLabel(64, 'a');  // refused by the resolver without asking anyone
  // Status 3 stands for rids without a record, 4 for a failed request and 5 for the time-out of
  // the command itself. A failed request also leaves its rids without a record, and 4 then takes
  // precedence over 3.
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
       {"--timeout", "0.5"}, 5, {"no answer within 0.5 s for cookie 1: 1 rid without a record\n"},
       {}},
  };
  SearchServerProcess sample(SampleCatalogPath(), dir_);
  // A server is started and stopped just to get a port on which nobody listens any more, so that
  // connecting is refused at once.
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
    // Rows ask for the same rids again, so without --skip-cache a record stored by an earlier row
    // would hide the failure under test.
    std::vector<std::string> args = {"query", "--json", "--skip-cache"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--");
    args.insert(args.end(), c.rids.begin(), c.rids.end());
    const RunResult result = Songcache(args, url);
    EXPECT_EQ(result.status, c.status) << result.err;
    // Each part is searched for from the end of the one before, which checks their order as well
    // as their presence. A part that is not found leaves the position alone, so the later ones are
    // still looked for.
    std::size_t at = 0;
    for (const std::string& part : c.err) {
      const std::size_t found = result.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << "'" << part << "', in order, in: " << result.err;
      if (found != std::string::npos) at = found + part.size();
    }
    if (c.err.empty()) {
      EXPECT_THAT(result.err, IsEmpty());
    }
    EXPECT_THAT(RecordRids(result.out), ElementsAreArray(c.records)) << result.out;
    // When --timeout strikes first, the request has not failed yet: its rid is listed as missing,
    // but no error code is given.
    if (c.status == 5) {
      EXPECT_THAT(result.out, HasSubstr("\"missing\": [\"MUSIC_1001\"]")) << result.out;
    } else {
      // The JSON names the failed request with the HTTP manager's code.
      EXPECT_EQ(Count(result.out, "\"code\": "), c.status == 4 ? 1 : 0) << result.out;
    }
  }
  // Each row that reached the sample server's search path cost one request.
  EXPECT_EQ(sample.SearchRequests().size(), 3u) << sample.Log();
}

TEST_F(QueryTest, OnlyEmptyRidsAreRefusedAtOnce) {
  // No server is needed at this address, since the run must end before it connects anywhere.
  const RunResult result = Songcache({"query", "", ""}, "http://127.0.0.1:9");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("every rid is empty"));
  // The request was made (and logged) but started nothing.
  EXPECT_EQ(Count(SongCacheLog(), std::string(kRequestLinePrefix) + "  cookie: 1"), 1);
  EXPECT_EQ(Count(SongCacheLog(), "OUT"), 0);
  // Also a list long enough to go out as several requests.
  std::vector<std::string> many = {"query"};
  // Fills the list with 1001 empty strings after the command's name. That is one more than fits
  // into a request of a thousand.
  many.resize(1 + 1001);
  const RunResult longer = Songcache(many, "http://127.0.0.1:9");
  EXPECT_EQ(longer.status, 1);
  EXPECT_THAT(longer.err, HasSubstr("every rid is empty"));
}

}  // namespace
}  // namespace systemtest

namespace systemtest {
namespace {

TEST_F(QueryTest, DashReadsTheRidsOfStandardInput) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  // Blanks, tabs, CR and LF all separate rids, and runs of them count as one. Rids from standard
  // input take the place of the dash among the operands. Input without a rid is a failure with
  // status 1, while giving the dash twice is wrong usage with status 2.
  const struct {
    std::vector<std::string> operands;
    std::string input;
    int status;
    std::vector<std::string> records;
    const char* err;
  } cases[] = {
      {{"-"}, "MUSIC_1001\nMUSIC_1002\n", 0, {"MUSIC_1001", "MUSIC_1002"}, ""},
      {{"-"}, "  MUSIC_1003\tMUSIC_1004 \r\n\n\nMUSIC_1005", 0,
       {"MUSIC_1003", "MUSIC_1004", "MUSIC_1005"}, ""},
      {{"MUSIC_1006", "-"}, "MUSIC_1007\n", 0, {"MUSIC_1006", "MUSIC_1007"}, ""},
      {{"-"}, "MUSIC_1008 MUSIC_9999\n", 3, {"MUSIC_1008"}, "no record for MUSIC_9999\n"},
      {{"-"}, " \n\t\n", 1, {}, "standard input holds no rid"},
      {{"-", "-"}, "MUSIC_1001\n", 2, {}, "give '-' once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.operands) + " " + c.input);
    // Written anew for each row, as every run reads its standard input from this file.
    WriteFile(Path("rids.txt"), c.input);
    std::vector<std::string> args = {"query", "--json", "--skip-cache"};
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    const RunResult result = Songcache(args, server.url(), Path("rids.txt"));
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_THAT(RecordRids(result.out), ElementsAreArray(c.records)) << result.out;
    // An empty expectation matches anything, so this checks only the rows that name a message.
    EXPECT_THAT(result.err, HasSubstr(c.err));
  }
}

TEST_F(QueryTest, ALongListGoesOutInRequestsOfAThousand) {
  // 1001 distinct rids (one given twice), all in the cache: two requests.
  ASSERT_EQ(Songcache({"cache", "fill", "--count", "1001"}).status, 0);
  const std::vector<std::string> rids = Rids(100001, 1001);
  // 1002 lines for 1001 distinct rids, as the first one is repeated at the end.
  WriteFile(Path("rids.txt"), Lines(rids) + rids.front() + "\n");
  // All records are in the cache, so the address is not contacted and nothing has to listen there.
  const RunResult result = Songcache({"query", "--json", "-"}, "http://127.0.0.1:9", Path("rids.txt"));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  EXPECT_THAT(result.out, HasSubstr("{\"cookie\": 1, \"cookies\": [1, 2], \"records\": "));
  // The repeated rid appears once, at its first place.
  EXPECT_THAT(RecordRids(result.out), ElementsAreArray(rids));
  EXPECT_EQ(Count(result.out, "\"source\": \"cache\""), 1001);

  // More requests than may be under way at once: the rest follow.
  const std::vector<std::string> forty(rids.begin(), rids.begin() + 40);
  WriteFile(Path("forty.txt"), Lines(forty));
  const RunResult small =
      Songcache({"query", "--json", "--batch", "2", "-"}, "http://127.0.0.1:9", Path("forty.txt"));
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_THAT(RecordRids(small.out), ElementsAreArray(forty));
  // 40 rids at two per request make 20 requests, and the cookie list has to run to the last of
  // them.
  EXPECT_THAT(small.out, HasSubstr(", 19, 20], \"records\": "));
}

TEST_F(QueryTest, ATimeOutKeepsWhatCame) {
  // 250 rids in requests of 100, 100 and 50; the server holds every
  // request for a rid of the third.
  const RunResult catalog = Songcache({"gen-catalog", "--count", "250"});
  ASSERT_EQ(catalog.status, 0) << catalog.err;
  const std::vector<std::string> rids = Rids(100001, 250);
  const std::vector<std::string> answered(rids.begin(), rids.begin() + 200);
  const std::vector<std::string> held(rids.begin() + 200, rids.end());
  // MUSIC_100201 is the first rid of the third request. Naming this one is enough to hold all 50.
  StallingServer server(catalog.out, {"MUSIC_100201"});
  // No HTTP time-out before --timeout.
  WriteFile(configPath_, "[Http]\nConnectTimeoutMs=2000\nTransferTimeoutMs=60000\nLowSpeedTimeMs=0\n");
  WriteFile(Path("rids.txt"), Lines(rids));

  const RunResult partial = Songcache({"query", "--json", "--batch", "100", "--timeout", "3", "-"},
                                      server.url(), Path("rids.txt"));
  // Status 5 although 200 records came: one request without an answer is enough.
  EXPECT_EQ(partial.status, 5);
  EXPECT_EQ(partial.err, "songcache: no answer within 3 s for 1 of 3 requests: 50 rids without "
                         "a record\n")
      << "only the time-out on standard error when it is no terminal";
  EXPECT_THAT(RecordRids(partial.out), ElementsAreArray(answered));
  // The separator closes one quoted rid and opens the next. It also follows the last rid, so its
  // four characters are cut off below before the closing quote is added.
  const std::string heldList = Lines(held, "\", \"");
  EXPECT_THAT(partial.out,
              HasSubstr("\"missing\": [\"" + heldList.substr(0, heldList.size() - 4) + "\"], "));
  EXPECT_THAT(partial.out, HasSubstr("\"cookies\": [1, 2, 3]"));
  EXPECT_THAT(partial.out, HasSubstr("\"timedOut\": true}"));

  // What came was cached: asked again, the first 200 come from the cache
  // with no request, and the progress line shows on a terminal.
  const int requestsBefore = server.requests();
  // Skipping ends the test here, but the checks above have already run and still count.
  if (std::system("command -v script > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no script(1) to give songcache a terminal";
  }
  std::string command;
  // Puts each argument in single quotes for the shell. That works because none of them contains a
  // single quote; the rids themselves come from the file.
  for (const std::string& arg :
       Command({"query", "--json", "--batch", "100", "--timeout", "2", "-"}, server.url())) {
    command += "'" + arg + "' ";
  }
  // Only standard output is redirected, so the JSON goes to the file while standard error stays on
  // the terminal that script provides.
  command += "< '" + Path("rids.txt") + "' > '" + Path("again.json") + "'";
  const RunResult terminal =
      RunProgram({"/bin/sh", "-c", "script -qec \"$0\" \"$1\"", command, Path("terminal.txt")}, dir_);
  const std::string again = ReadFile(Path("again.json"));
  EXPECT_THAT(RecordRids(again), ElementsAreArray(answered));
  EXPECT_EQ(Count(again, "\"source\": \"cache\""), 200);
  // The first two requests were answered by the cache and did not reach the server; the third was
  // not, as none of its records ever came.
  EXPECT_EQ(server.requests(), requestsBefore + 1) << "only the held request";
  EXPECT_THAT(terminal.out, HasSubstr("\rsongcache: 200 of 250 rids answered (2 of 3 requests), "));
  // The carriage return and the escape sequence wipe the progress line, so the message does not
  // run into what is left of it.
  EXPECT_THAT(terminal.out, HasSubstr("\r\x1b[Ksongcache: no answer within 2 s for 1 of 3 requests"));
}

TEST_F(QueryTest, RecordsThatCannotBeStoredAndLogLinesThatCannotBeWrittenAreNamed) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  // Creates the database that the first row locks. It uses another rid than the loop, so the
  // record of MUSIC_1001 is not yet stored.
  ASSERT_EQ(Songcache({"query", "MUSIC_1002"}, server.url()).status, 0);
  WriteFile(configPath_, "[FileCache]\nBusyTimeoutMs=100\n");
  // An ordinary file. A log directory below it cannot be created by any user, root included, which
  // gives the same error everywhere.
  WriteFile(Path("file"), "");
  const struct {
    const char* name;
    bool lockCache;  // another process holds the cache database locked
    std::string logDir;
    std::string error;
  } cases[] = {
      {"cache", true, logDir_,
       "records could not be stored in the file cache: database is locked"},
      {"log", false, Path("file/log"),
       "the log file " + Path("file/log") + "/SongCacheLog.txt cannot be written: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row, so the cache is free again when the row about the log runs.
    std::unique_ptr<DatabaseLock> lock;
    if (c.lockCache) lock.reset(new DatabaseLock(cacheDir_ + "/ZqFileCache.sqlite"));
    for (const bool json : {false, true}) {
      // The arguments are put together by hand because the log directory differs from row to row.
      std::vector<std::string> args = {SongcachePath(), "--cache-dir", cacheDir_, "--log-dir",
                                       c.logDir, "--config", configPath_, "--server", server.url(),
                                       "query", "--skip-cache"};
      if (json) args.push_back("--json");
      args.push_back("MUSIC_1001");
      const RunResult result = RunProgram(args, dir_);
      // The records did arrive, so a failed write to the cache or the log is a warning and leaves
      // the status at 0.
      EXPECT_EQ(result.status, 0) << "the lookup's status: " << result.err;
      EXPECT_THAT(result.err, HasSubstr("songcache: warning: " + c.error)) << result.err;
      if (json) {
        // The same text is given in the JSON, so a program that reads only standard output learns
        // of the failed write too.
        EXPECT_THAT(result.out, HasSubstr("\"writeErrors\": [\"" + c.error)) << result.out;
        EXPECT_THAT(RecordRids(result.out), ElementsAre("MUSIC_1001"));
      }
    }
  }
}

}  // namespace
}  // namespace systemtest
