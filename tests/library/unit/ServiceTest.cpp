// The service object: the namespace, cookies, the request's log lines and
// the job it starts.
#include <gtest/gtest.h>

#include <algorithm>

#include "AllocationCounter.h"
#include "TestSupport.h"
#include "protocol/SearchUrl.h"
#include "common/SongCacheNames.h"
#include "service/SongCacheImpl.h"

namespace {

using testsupport::FakeHostTest;
using testsupport::kWaitMs;
using testsupport::RequestLine;
using testsupport::RequestOutLine;

class ServiceTest : public FakeHostTest {};

TEST_F(ServiceTest, ConstructionPreparesTheNameSpace) {
  EXPECT_STREQ("Zq_Song_Cache", kSongCacheNameSpace);
  EXPECT_STREQ("SongCacheLog.txt", kSongCacheLogFile);
  CSongCacheImpl service;
  testsupport::ExpectOneSongCacheNameSpaceInit();
  EXPECT_EQ(1, fakehost::filecache::TotalCalls());
}

TEST_F(ServiceTest, CookiesCountFromOneAndEveryCallTakesOne) {
  CSongCacheImpl service;
  EXPECT_EQ(1, service.ASYN_QuerySong({"A"}, false));
  EXPECT_EQ(2, service.ASYN_QuerySong({}, false));
  EXPECT_EQ(3, service.ASYN_QuerySong({"", ""}, false));
  EXPECT_EQ(4, service.ASYN_QuerySong({"B"}, true));
  ASSERT_TRUE(fakehost::messages::WaitForMessages(2, kWaitMs));
  ASSERT_TRUE(fakehost::thread::WaitForIdle(kWaitMs));
  EXPECT_EQ(2, fakehost::thread::StartedCount());
  std::vector<long> cookies;
  for (const auto& message : fakehost::messages::Messages()) cookies.push_back(message.values[0].cookie);
  std::sort(cookies.begin(), cookies.end());
  EXPECT_EQ((std::vector<long>{1, 4}), cookies);
}

TEST_F(ServiceTest, CookieWrapsAt32Bits) {
  CSongCacheImpl service(2147483646);
  EXPECT_EQ(2147483647, service.ASYN_QuerySong({}, false));
  EXPECT_EQ(-2147483647L - 1, service.ASYN_QuerySong({"W"}, false));
  EXPECT_EQ(-2147483647L, service.ASYN_QuerySong({}, false));
  ASSERT_TRUE(fakehost::messages::WaitForMessages(1, kWaitMs));
  EXPECT_EQ(-2147483647L - 1, fakehost::messages::Messages()[0].values[0].cookie);
  const auto lines = fakehost::log::MessagesOf("CSongCacheImpl::PrintAsynQueryLog");
  EXPECT_EQ((std::vector<std::string>{RequestLine("", 2147483647), RequestLine("W ", -2147483647L - 1),
                                      RequestLine("", -2147483647L)}),
            lines);
}

TEST_F(ServiceTest, RequestLineBytes) {
  struct Case {
    std::vector<std::string> rids;
    std::string line;  // after the cookie's number is known: cookie 1
  } const cases[] = {
      {{"A", "B"}, "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid: A B cookie: 1"},
      {{}, "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid: cookie: 1"},
      {{"", "X", "", "X"}, "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid:  X  X cookie: 1"},
      {{""}, "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid:  cookie: 1"},
      {{"100%d", "%s%n"}, "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid: 100%d %s%n cookie: 1"},
      {{"a b", "\xD2\xEC"}, "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid: a b \xD2\xEC cookie: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testsupport::Escape(c.line));
    fakehost::log::Reset();
    CSongCacheImpl service;  // cookie 1 again
    service.PrintAsynQueryLog(c.rids, 1);
    const auto lines = fakehost::log::Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("SongCacheLog.txt", lines[0].file);
    EXPECT_EQ(0, lines[0].level);
    EXPECT_EQ("CSongCacheImpl::PrintAsynQueryLog", lines[0].operation);
    EXPECT_EQ("%s", lines[0].format);
    EXPECT_EQ(c.line, lines[0].message);
  }
}

TEST_F(ServiceTest, RequestLinesAroundAJob) {
  CSongCacheImpl service;
  const long cookie = service.ASYN_QuerySong({"", "X", "", "X"}, false);
  ASSERT_TRUE(fakehost::messages::WaitForMessages(1, kWaitMs));
  ASSERT_TRUE(fakehost::thread::WaitForIdle(kWaitMs));
  const auto lines = fakehost::log::Lines();
  ASSERT_EQ(2u, lines.size());  // the empty reply logs nothing
  EXPECT_EQ(RequestLine(" X  X ", cookie), lines[0].message);
  EXPECT_EQ("CSongCacheImpl::ASYN_QuerySong", lines[1].operation);
  EXPECT_EQ("%s", lines[1].format);
  EXPECT_EQ("SongCacheLog.txt", lines[1].file);
  EXPECT_EQ(0, lines[1].level);
  EXPECT_EQ(RequestOutLine(), lines[1].message);
  EXPECT_EQ("\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3OUT", lines[1].message);
  // The job had two items, both "X".
  const auto reads = fakehost::filecache::ReadCalls();
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ("X", reads[0].key);
  EXPECT_EQ("X", reads[1].key);
  EXPECT_EQ(std::vector<std::string>{GetSearchBaseUrl() + "X,X"},
            fakehost::http::OpenedUrls());
}

TEST_F(ServiceTest, NoNonEmptyRidStartsNoJob) {
  CSongCacheImpl service;
  for (const std::vector<std::string>& rids :
       {std::vector<std::string>{}, std::vector<std::string>{""},
        std::vector<std::string>{"", "", ""}}) {
    service.ASYN_QuerySong(rids, false);
  }
  EXPECT_EQ(0, fakehost::thread::StartedCount());
  EXPECT_EQ(0, fakehost::messages::MessageCount());  // none can come: no thread
  EXPECT_TRUE(fakehost::log::MessagesOf("CSongCacheImpl::ASYN_QuerySong").empty());
  EXPECT_EQ(3u, fakehost::log::MessagesOf("CSongCacheImpl::PrintAsynQueryLog").size());
}

TEST_F(ServiceTest, RidsAreNotTrimmedOrRecased) {
  CSongCacheImpl service;
  service.ASYN_QuerySong({" a ", "B", "b"}, true);
  ASSERT_TRUE(fakehost::messages::WaitForMessages(1, kWaitMs));
  EXPECT_EQ(std::vector<std::string>{GetSearchBaseUrl() + "%20a%20,B,b"},
            fakehost::http::OpenedUrls());
}

TEST_F(ServiceTest, TheSecondLineIsWrittenAfterTheJobsThreadStarted) {
  // A thread start that runs the job at once: everything the job does, its
  // message included, comes before what follows the start.
  fakehost::thread::SetRunAtOnce(true);
  std::vector<std::string> outLinesAtDelivery;
  fakehost::messages::SetDeliveryCallback(
      [&outLinesAtDelivery](const std::string&, int, std::vector<ZqLib::Variant>*) {
        outLinesAtDelivery = fakehost::log::MessagesOf("CSongCacheImpl::ASYN_QuerySong");
      });
  CSongCacheImpl service;
  const long cookie = service.ASYN_QuerySong({"A"}, false);
  ASSERT_EQ(1, fakehost::messages::MessageCount());
  EXPECT_TRUE(outLinesAtDelivery.empty()) << "the second line came before the thread started";
  const auto lines = fakehost::log::Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(RequestLine("A ", cookie), lines[0].message);
  EXPECT_EQ(RequestOutLine(), lines[1].message);
}

TEST_F(ServiceTest, AQueryFreesWhatItAllocated) {
  // The allocations a query leaves behind, once its message was delivered
  // and the fakes let go of what they kept: records add nothing to what a
  // query without records leaves.
#if defined(_WIN32)
  GTEST_SKIP() << "each DLL has operators new and delete of its own: memory that the fakes "
                  "allocate and the program frees, or the other way round, is not counted";
#endif
  CSongCacheImpl service;
  auto leftover = [&service](bool withRecords, bool warmingUp) {
    fakehost::ResetAll();
    // The job on the calling thread, so that no thread's own bookkeeping
    // is counted.
    fakehost::thread::SetRunAtOnce(true);
    const long before = testsupport::LiveAllocations();
    if (withRecords) {
      fakehost::filecache::Put(testsupport::kNameSpace, "C1", testsupport::RecordText("C1", "TAG=t"));
      fakehost::http::SetDefaultReply(testsupport::Reply(testsupport::Frame(testsupport::Blocks(
          {testsupport::RecordText("S1", "MP3128=S1:1|S2:2|SIZE:3\r\nUPLOAD_USER=someone long enough"),
           testsupport::RecordText("S2", "AL=S1:4|S2:5")}))));
    }
    service.ASYN_QuerySong({"C1", "S1", "S2"}, false);
    EXPECT_TRUE(fakehost::messages::WaitForMessages(1, kWaitMs));
    EXPECT_TRUE(fakehost::thread::WaitForIdle(kWaitMs));
    if (warmingUp) {
      // Not while counting, which the copies of the messages would disturb.
      EXPECT_EQ(withRecords ? 3u : 0u,
                testsupport::RecordRids(fakehost::messages::Messages().at(0)).size());
    }
    fakehost::ResetAll();  // frees the clones the message manager kept
    return testsupport::LiveAllocations() - before;
  };
  // Once each first: that settles the search base URL, and the fakes keep
  // the room their lists of calls grew to.
  leftover(false, true);
  leftover(true, true);
  const long withoutRecords = leftover(false, false);
  EXPECT_EQ(withoutRecords, leftover(true, false));
}

}  // namespace
