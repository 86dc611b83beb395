// The shipped library, reached only through AfxGetSongCache and
// ASYN_QuerySong, against the fake host libraries it binds to by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#if defined(__linux__)
#include <link.h>
#endif

#include "SongCache.h"
#include "TestSupport.h"

namespace {

using fakehost::http::OpenMode;
using testsupport::Blocks;
using testsupport::FakeHostTest;
using testsupport::Frame;
using testsupport::Frames;
using testsupport::kNameSpace;
using testsupport::kPath;
using testsupport::kServerStep;
using testsupport::kWaitMs;
using testsupport::RecordRids;
using testsupport::RecordText;
using testsupport::Reply;
using testsupport::RequestLine;
using testsupport::RequestOutLine;
using testsupport::ServerLog;
using testsupport::WrittenKeys;

// The configured search base, so that the URLs do not depend on the
// build's default host.
const std::string kBase = std::string("http://search.test") + kPath;

// Joins the rids with bare commas and encodes nothing, so {"B", "D"} gives kBase + "B,D". It fits
// only rids without special bytes; a test with others must spell out the encoded URL itself.
std::string UrlOf(const std::vector<std::string>& rids) {
  std::string ids;
  for (std::size_t i = 0; i < rids.size(); ++i) ids += (i ? "," : "") + rids[i];
  return kBase + ids;
}

// A full record text for rid, as the server sends it.
std::string SongText(const std::string& rid) {
  // TAG carries two entries, of which ExpectSong expects only the part between "wma:" and ";". AL
  // has S1:0, and a zero sign makes the parser reject the descriptor, so this format must be
  // absent from the record.
  return "MUSICRID=" + rid + "\r\nTAG=wma:tag-" + rid + ";mv:x\r\nMVPROVIDER=prov\r\n" +
         "UPLOAD_USER=user\r\nUPLOAD_TIME=2014-05-06\r\nMP3128=S1:11|S2:22|SIZE:3000|BT:128\r\n" +
         "AL=S1:0|S2:1\r\nMVH=S1:5|S2:6|SIZE:700";
}

// Puts all the records into a single frame. Joining two results therefore gives one body of two
// frames.
std::string ReplyFor(const std::vector<std::string>& rids) {
  std::vector<std::string> blocks;
  for (const std::string& rid : rids) blocks.push_back(SongText(rid));
  return Frame(Blocks(blocks));
}

// The ASSERT checks leave only this helper, not the calling test; the trace adds the rid to each
// failure, which tells apart the records checked in a loop.
void ExpectSong(const ICacheSongInfo& record, const std::string& rid) {
  SCOPED_TRACE(rid);
  EXPECT_EQ(rid, record.GetRid());
  EXPECT_EQ("tag-" + rid, record.GetTag());
  EXPECT_EQ("prov", record.GetMvProvider());
  EXPECT_EQ("user", record.GetUploadUser());
  EXPECT_EQ("2014-05-06", record.GetUploadTime());
  // MP3128 and MVH only: AL was in the text but its zero S1 ruled it out.
  EXPECT_EQ((std::vector<std::int32_t>{SONG_FORMAT_MP3128, SONG_FORMAT_MVH}),
            record.GetFormatCodes());
  SongFormatInfo entry;
  ASSERT_TRUE(record.GetFormat(SONG_FORMAT_MP3128, entry));
  EXPECT_EQ(rid, entry.rid);
  EXPECT_EQ(11u, entry.sign.s1);
  EXPECT_EQ(22u, entry.sign.s2);
  EXPECT_EQ(3000u, entry.size);
  EXPECT_EQ(128, entry.bt);
  EXPECT_FALSE(record.GetFormat(SONG_FORMAT_AL, entry));
  ASSERT_TRUE(record.GetFormat(SONG_FORMAT_MVH, entry));
  EXPECT_EQ(700u, entry.size);
}

class EndToEndTest : public FakeHostTest {
 protected:
  void SetUp() override {
    FakeHostTest::SetUp();
    // Set after the reset, which clears the fakes, and before any request, because the first use
    // in a process settles the search base.
    fakehost::config::SetString("Netsong", "SecondSearch", kBase);
    cache_ = AfxGetSongCache();
  }

  // Starts the request and waits for its message, which may arrive before
  // ASYN_QuerySong returns.
  fakehost::messages::Message Query(const std::vector<std::string>& rids, bool skipCache) {
    // Counted before the call, since the message may already be there when ASYN_QuerySong returns.
    // Counting from the present number also lets a test query more than once.
    const int before = fakehost::messages::MessageCount();
    cookie_ = cache_->ASYN_QuerySong(rids, skipCache);
    EXPECT_TRUE(fakehost::messages::WaitForMessages(before + 1, kWaitMs));
    // The message can arrive while its job is still finishing. Waiting for idle means that the
    // fakes' records no longer change when the test reads them.
    EXPECT_TRUE(fakehost::thread::WaitForIdle(kWaitMs));
    const auto messages = fakehost::messages::Messages();
    EXPECT_EQ(before + 1, static_cast<int>(messages.size()));
    // The checks here are EXPECTs because ASSERT needs a function returning void. After a timeout
    // the list can be empty, and back() on it would be undefined.
    if (messages.empty()) return fakehost::messages::Message();
    const fakehost::messages::Message& message = messages.back();
    EXPECT_EQ("zqobserversongcachemodule", message.topic);
    EXPECT_EQ(0, message.param);
    EXPECT_EQ(2u, message.values.size());
    if (message.values.size() == 2) {
      EXPECT_TRUE(message.values[0].isLong);
      EXPECT_EQ(cookie_, message.values[0].cookie);
      EXPECT_TRUE(message.values[1].isRecords);
    }
    return message;
  }

  // The request line comes first; "OUT" may come anywhere after it.
  void ExpectRequestLines(const std::string& ridsWithBlanks) {
    // Takes the rids with a blank after each, such as "A B ". It looks at the whole log and
    // expects a single "OUT", so it fits one Query since the last reset.
    const auto lines = fakehost::log::Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(RequestLine(ridsWithBlanks, cookie_), lines[0].message);
    EXPECT_EQ(std::vector<std::string>{RequestOutLine()},
              fakehost::log::MessagesOf("CSongCacheImpl::ASYN_QuerySong"));
    for (const auto& line : lines) {
      EXPECT_EQ("SongCacheLog.txt", line.file);
      EXPECT_EQ(0, line.level);
      // The text is passed as an argument and not as the format, so a rid with a "%" in it is
      // logged as it stands.
      EXPECT_EQ("%s", line.format);
    }
  }

  // The one service of the process, shared by the tests that run in it; the fixture never deletes
  // it.
  ISongCacheInterface* cache_ = nullptr;
  // Cookie of the latest Query, which ExpectRequestLines needs for the expected text.
  long cookie_ = 0;
};

// For the tests of what the first use in a process settles: the service,
// its namespace and its cookie counter.
class EndToEndFreshProcessTest : public EndToEndTest {
 protected:
  void SetUp() override {
    // The skip returns from this SetUp only, so it must come before the base SetUp, which would
    // already ask for the service.
    ZQ_SKIP_UNLESS_ALONE_IN_PROCESS();
    EndToEndTest::SetUp();
  }
};

// The same before anything asked for the service.
class EndToEndLoadFreshProcessTest : public ::testing::Test {
 protected:
  // Based on the plain gtest fixture, so neither a reset nor a call to AfxGetSongCache comes
  // before the test body.
  void SetUp() override { ZQ_SKIP_UNLESS_ALONE_IN_PROCESS(); }
};

#if defined(__linux__)
// Callback of dl_iterate_phdr, called for each loaded object. Objects without a usable name give
// an empty path, which matches nothing.
int CollectZqLibraries(dl_phdr_info* info, size_t, void* data) {
  const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (path.find("/libZq") != std::string::npos) {
    static_cast<std::vector<std::string>*>(data)->push_back(path);
  }
  // Any other value would end the walk before all objects were seen.
  return 0;
}
#endif

TEST_F(EndToEndTest, TheShippedLibraryCallsTheFakes) {
#if defined(__linux__)
  // Every host library in the process is a fake; the song cache library is
  // the shipped one.
  std::vector<std::string> loaded;
  dl_iterate_phdr(CollectZqLibraries, &loaded);
  int fakes = 0;
  for (const std::string& path : loaded) {
    if (path.find("libZqSongCache.so") != std::string::npos) {
      EXPECT_NE(std::string::npos, path.find(ZQ_TEST_LIBRARY_DIR)) << path;
    } else {
      EXPECT_NE(std::string::npos, path.find(ZQ_TEST_FAKEHOST_DIR)) << path;
      ++fakes;
    }
  }
  // An exact number, so that a host library that was not loaded is noticed as well as one too
  // many.
  EXPECT_EQ(5, fakes);
#endif
  // Its calls arrive in the fakes.
  Query({"A"}, false);
  // One rid that is not in the cache: one read that misses, then one request to the server.
  EXPECT_EQ(1u, fakehost::filecache::ReadCalls().size());
  EXPECT_FALSE(fakehost::log::Lines().empty());
  EXPECT_EQ(1u, fakehost::http::OpenCalls().size());
}

// The counters have not been reset, so they cover the whole time since the process started, static
// initialisers of the library included.
TEST_F(EndToEndLoadFreshProcessTest, NoHostCallBeforeTheFirstAccess) {
  // The process has loaded the library; nothing has asked for the service.
  EXPECT_EQ(0, fakehost::filecache::TotalCalls());
  EXPECT_TRUE(fakehost::log::Lines().empty());
  EXPECT_EQ(0, fakehost::config::StringCallCount());
}

TEST_F(EndToEndLoadFreshProcessTest, ConcurrentFirstAccessMakesOneService) {
  constexpr int kThreads = 16;
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves under them.
  std::vector<ISongCacheInterface*> services(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition also covers a thread that gets here after notify_all: it sees started
        // already true and does not wait.
        go.wait(lock, [&] { return started; });
      }
      services[i] = AfxGetSongCache();
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
  }
  go.notify_all();
  // The joins make the threads' writes to services visible to the checks below.
  for (std::thread& t : threads) t.join();
  ASSERT_NE(nullptr, services[0]);
  for (ISongCacheInterface* service : services) EXPECT_EQ(services[0], service);
  EXPECT_EQ(services[0], AfxGetSongCache());
  testsupport::ExpectOneSongCacheNameSpaceInit();
}

TEST_F(EndToEndFreshProcessTest, FirstCookieIsOne) {
  // An empty list and a list holding only an empty rid start no worker, yet each uses up a cookie.
  // The first real query therefore gets 3.
  EXPECT_EQ(1, cache_->ASYN_QuerySong({}, false));
  EXPECT_EQ(2, cache_->ASYN_QuerySong({""}, false));
  EXPECT_EQ(0, fakehost::thread::StartedCount());
  EXPECT_EQ(3, Query({"A"}, true).values[0].cookie);
}

TEST_F(EndToEndTest, AllCached) {
  fakehost::filecache::Put(kNameSpace, "A", SongText("A"));
  fakehost::filecache::Put(kNameSpace, "B", SongText("B"));
  const auto message = Query({"A", "B"}, false);
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), RecordRids(message));
  ExpectSong(*message.values[1].records[0], "A");
  ExpectSong(*message.values[1].records[1], "B");
  EXPECT_TRUE(fakehost::http::OpenCalls().empty());
  // Cached texts are written back, unchanged.
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), WrittenKeys());
  EXPECT_EQ(SongText("A"), fakehost::filecache::WriteCalls()[0].data);
  ExpectRequestLines("A B ");
  EXPECT_TRUE(ServerLog().empty());
}

TEST_F(EndToEndTest, NoneCached) {
  // The reply is tied to the exact URL, so it arrives only if the three rids are asked in one
  // request and in this order.
  fakehost::http::SetReply(UrlOf({"A", "B", "C"}), Reply(ReplyFor({"A", "B", "C"})));
  const auto message = Query({"A", "B", "C"}, false);
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), RecordRids(message));
  for (int i = 0; i < 3; ++i) ExpectSong(*message.values[1].records[i], std::string(1, "ABC"[i]));
  EXPECT_EQ(3u, fakehost::filecache::ReadCalls().size());
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), WrittenKeys());
  // What is stored for B is its own block alone, without the blank line that separated it from its
  // neighbours in the frame.
  EXPECT_EQ(SongText("B"), fakehost::filecache::WriteCalls()[1].data);
  EXPECT_EQ(1u, fakehost::http::CloseCalls().size());
  ExpectRequestLines("A B C ");
  EXPECT_TRUE(ServerLog().empty());
}

TEST_F(EndToEndTest, Mixed) {
  // A and C cached (C with zero bytes in its text), B and D from the server.
  const std::string cachedC = SongText("C") + std::string("\r\nX=\0\0", 6);
  fakehost::filecache::Put(kNameSpace, "A", SongText("A"));
  fakehost::filecache::Put(kNameSpace, "C", cachedC);
  fakehost::http::SetReply(UrlOf({"B", "D"}), Reply(ReplyFor({"B", "D"})));
  const auto message = Query({"A", "B", "C", "D"}, false);
  // Cached texts first, in item order, then the server's.
  EXPECT_EQ((std::vector<std::string>{"A", "C", "B", "D"}), RecordRids(message));
  ExpectSong(*message.values[1].records[1], "C");
  ExpectSong(*message.values[1].records[3], "D");
  EXPECT_EQ((std::vector<std::string>{"A", "C", "B", "D"}), WrittenKeys());
  EXPECT_EQ(cachedC, fakehost::filecache::WriteCalls()[1].data);
  // The length passed to the cache must count the zero bytes too; a length found by looking for a
  // terminator would come out short.
  EXPECT_EQ(static_cast<int>(cachedC.size()), fakehost::filecache::WriteCalls()[1].length);
  EXPECT_EQ(std::vector<std::string>{UrlOf({"B", "D"})}, fakehost::http::OpenedUrls());
  ExpectRequestLines("A B C D ");
}

TEST_F(EndToEndTest, SkipCache) {
  // An outdated entry whose tag ExpectSong would reject, so a record taken from the cache would
  // show.
  fakehost::filecache::Put(kNameSpace, "A", "MUSICRID=A\r\nTAG=old");
  fakehost::http::SetReply(UrlOf({"A", "B"}), Reply(ReplyFor({"A", "B"})));
  const auto message = Query({"A", "B"}, true);
  EXPECT_TRUE(fakehost::filecache::ReadCalls().empty());
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), RecordRids(message));
  ExpectSong(*message.values[1].records[0], "A");
  // Skipping the cache concerns reading only: the fresh texts are still written and replace the
  // old entry.
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), WrittenKeys());
  std::string stored;
  ASSERT_TRUE(fakehost::filecache::Get(kNameSpace, "A", &stored));
  EXPECT_EQ(SongText("A"), stored);
  ExpectRequestLines("A B ");
}

TEST_F(EndToEndTest, EveryServerRequestFailing) {
  // 21 pending rids, three groups; each request fails in its own way after
  // the open, so each is closed and the next is asked.
  std::vector<std::string> rids;
  for (int i = 1; i <= 21; ++i) rids.push_back("R" + std::to_string(i));
  fakehost::filecache::Put(kNameSpace, "C", SongText("C"));
  // C lands at index 5, between R5 and R6. Groups are formed from the rids left after the cache
  // lookup, so the first one is still R1 to R10, followed by R11 to R20 and R21 alone.
  rids.insert(rids.begin() + 5, "C");  // one cached rid among them
  std::vector<std::string> pending = rids;
  pending.erase(pending.begin() + 5);
  const std::string url1 = UrlOf(std::vector<std::string>(pending.begin(), pending.begin() + 10));
  const std::string url2 = UrlOf(std::vector<std::string>(pending.begin() + 10, pending.begin() + 20));
  const std::string url3 = UrlOf({"R21"});
  // The stated uncompressed length is one more than 10 * 1024 * 1024, so the frame is turned down
  // for its size.
  fakehost::http::SetReply(url1, Reply(testsupport::RawFrame(10485761, 4, "abcd")));
  // The header agrees with the data, but "abcd" is not a zlib stream, so the failure comes from
  // decompression.
  fakehost::http::SetReply(url2, Reply(testsupport::RawFrame(4, 4, "abcd")));
  // Five bytes: the first header field is whole and the second breaks off after one byte.
  fakehost::http::SetReply(url3, Reply(testsupport::Le32(4) + "\x01"));
  const auto message = Query(rids, false);
  EXPECT_EQ(std::vector<std::string>{"C"}, RecordRids(message));
  EXPECT_EQ((std::vector<std::string>{url1, url2, url3}), fakehost::http::OpenedUrls());
  EXPECT_EQ(3u, fakehost::http::CloseCalls().size());
  EXPECT_EQ((std::vector<std::string>{"ReadData large size!", "ReadData UnCompress err",
                                      "ReadData Failed1"}),
            ServerLog());
  EXPECT_EQ(std::vector<std::string>{"C"}, WrittenKeys());
  // The request line names all 22 rids in the order given, the cached one among them.
  std::string line;
  for (const std::string& rid : rids) line += rid + " ";
  ExpectRequestLines(line);

  // And when the open itself fails: one line, no close, no further group.
  fakehost::ResetAll();
  fakehost::http::SetDefaultReply(testsupport::OpenFailure(OpenMode::kErrorCode));
  const auto failed = Query({"X", "Y"}, true);
  // A message is delivered even when nothing was found; its record list is then empty.
  EXPECT_TRUE(failed.values[1].pointers.empty());
  EXPECT_EQ(std::vector<std::string>{"OpenFile Failed " + UrlOf({"X", "Y"})}, ServerLog());
  EXPECT_TRUE(fakehost::http::CloseCalls().empty());
  EXPECT_TRUE(WrittenKeys().empty());
  ExpectRequestLines("X Y ");
}

TEST_F(EndToEndTest, TwentyFivePendingRidsInThreeGroups) {
  std::vector<std::string> rids;
  for (int i = 1; i <= 25; ++i) rids.push_back("S" + std::to_string(i));
  // Ten rids go into one request at most: S1 to S10, S11 to S20, then the remaining five.
  const std::vector<std::string> g1(rids.begin(), rids.begin() + 10);
  const std::vector<std::string> g2(rids.begin() + 10, rids.begin() + 20);
  const std::vector<std::string> g3(rids.begin() + 20, rids.end());
  // The second group's reply comes in two frames.
  fakehost::http::SetReply(UrlOf(g1), Reply(ReplyFor(g1)));
  // Four records in the first frame and six in the second, both read from one open request, which
  // is why there are still only three closes below.
  fakehost::http::SetReply(
      UrlOf(g2),
      Reply(ReplyFor(std::vector<std::string>(g2.begin(), g2.begin() + 4)) +
            ReplyFor(std::vector<std::string>(g2.begin() + 4, g2.end()))));
  fakehost::http::SetReply(UrlOf(g3), Reply(ReplyFor(g3)));
  const auto message = Query(rids, false);
  // The order of the request is kept across the groups and across the two frames.
  EXPECT_EQ(rids, RecordRids(message));
  for (std::size_t i = 0; i < rids.size(); ++i) ExpectSong(*message.values[1].records[i], rids[i]);
  EXPECT_EQ((std::vector<std::string>{UrlOf(g1), UrlOf(g2), UrlOf(g3)}),
            fakehost::http::OpenedUrls());
  EXPECT_EQ(3u, fakehost::http::CloseCalls().size());
  EXPECT_EQ(rids, WrittenKeys());
  EXPECT_TRUE(ServerLog().empty());
  std::string line;
  for (const std::string& rid : rids) line += rid + " ";
  ExpectRequestLines(line);
}

TEST_F(EndToEndTest, RidsWithSpecialBytesAreEncodedOnlyInTheUrl) {
  const std::string odd = "a&b,c d%#?=+";
  const std::string broken = "x\r\nHost: y";  // no record can carry it
  // A default reply, because UrlOf does not encode and its URL would never match.
  fakehost::http::SetDefaultReply(Reply(Frame(Blocks({"MUSICRID=" + odd}))));
  const auto message = Query({odd, broken}, false);
  // The comma inside the first rid becomes %2C, while the one between the two rids stays bare, so
  // the list can still be split correctly.
  EXPECT_EQ(std::vector<std::string>{kBase + "a%26b%2Cc%20d%25%23%3F%3D%2B,x%0D%0AHost%3A%20y"},
            fakehost::http::OpenedUrls());
  const auto reads = fakehost::filecache::ReadCalls();
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ(odd, reads[0].key);
  EXPECT_EQ(broken, reads[1].key);
  // A rid that was asked for but not answered gets no record, and no entry is written for it.
  EXPECT_EQ(std::vector<std::string>{odd}, RecordRids(message));
  EXPECT_EQ(std::vector<std::string>{odd}, WrittenKeys());
  ExpectRequestLines(odd + " " + broken + " ");
}

TEST_F(EndToEndTest, ObserverClonesDuringDelivery) {
  fakehost::filecache::Put(kNameSpace, "A", SongText("A"));
  std::vector<std::unique_ptr<ICacheSongInfo>> kept;
  // Runs while the message is being delivered. An ASSERT in it leaves only the callback, so the
  // size check after the query is what notices a delivery cut short.
  fakehost::messages::SetDeliveryCallback(
      [&kept](const std::string& topic, int, std::vector<ZqLib::Variant>* params) {
        ASSERT_EQ("zqobserversongcachemodule", topic);
        ASSERT_EQ(2u, params->size());
        ASSERT_TRUE((*params)[0].type() == typeid(long));
        const auto* records = (*params)[1].get<std::vector<CCacheSongInfo*>>();
        ASSERT_NE(nullptr, records);
        for (CCacheSongInfo* record : *records) {
          // The observer owns its clones, and they are checked only after the job has ended, so
          // they must not depend on the delivered records.
          kept.emplace_back(static_cast<ICacheSongInfo*>(record)->Clone());
        }
      });
  Query({"A", "A"}, false);
  ASSERT_EQ(2u, kept.size());  // the same cached rid twice: two records
  for (const auto& record : kept) ExpectSong(*record, "A");
}

TEST_F(EndToEndTest, ConcurrentRequestsGetTheirOwnMessages) {
  constexpr int kThreads = 8;
  constexpr int kRequestsPerThread = 25;
  fakehost::filecache::Put(kNameSpace, "cached", SongText("cached"));
  // Whatever is asked, the server answers with "fresh" only, so a record for "cached" can come
  // from nowhere but the cache.
  fakehost::http::SetDefaultReply(Reply(ReplyFor({"fresh"})));
  std::vector<std::vector<long>> cookies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &cookies] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        // Odd turns skip the cache: 12 of each thread's 25 requests, 96 of the 200. Each thread
        // appends to its own list, so no lock is needed.
        cookies[t].push_back(cache_->ASYN_QuerySong({"cached", "fresh"}, i % 2 == 1));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(fakehost::messages::WaitForMessages(kThreads * kRequestsPerThread, kWaitMs));
  ASSERT_TRUE(fakehost::thread::WaitForIdle(kWaitMs));

  std::set<long> returned;
  for (const auto& list : cookies) returned.insert(list.begin(), list.end());
  // A set drops duplicates, so 200 elements mean that no cookie was handed out twice.
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kRequestsPerThread), returned.size());
  std::set<long> delivered;
  for (const auto& message : fakehost::messages::Messages()) {
    ASSERT_EQ(2u, message.values.size());
    EXPECT_TRUE(delivered.insert(message.values[0].cookie).second) << "cookie repeated";
    const std::vector<std::string> records = RecordRids(message);
    // Without the cache only the server's record; with it the cached one
    // first (the fresh one comes from the server or, once written back,
    // from the cache).
    EXPECT_TRUE(records == (std::vector<std::string>{"cached", "fresh"}) ||
                records == std::vector<std::string>{"fresh"})
        << records.size();
  }
  EXPECT_EQ(returned, delivered);
  // One cookie after the other, whatever came before.
  EXPECT_EQ(kThreads * kRequestsPerThread - 1, *returned.rbegin() - *returned.begin());
}

}  // namespace
