// The server step: groups of ten, the request, the reply's frames, the
// five failures, the bound of a request and rids too long for a URL.
#include <gtest/gtest.h>

#include <climits>

#include "AllocationCounter.h"
#include "TestSupport.h"
#include "job/QuerySongBase.h"
#include "protocol/QueryFromServer.h"
#include "protocol/ReplyReader.h"
#include "protocol/SearchUrl.h"
#include "RidItems.h"

using namespace zqsongcache;

namespace {

using testsupport::RidItems;

using fakehost::http::OpenMode;
using testsupport::Blocks;
using testsupport::Compress;
using testsupport::Escape;
using testsupport::FakeHostTest;
using testsupport::Frame;
using testsupport::Frames;
using testsupport::Le32;
using testsupport::RawFrame;
using testsupport::RecordText;
using testsupport::Reply;
using testsupport::ServerLog;

// R1 ... Rn.
std::vector<std::string> NumberedRids(int n, const char* prefix = "R") {
  // The order matters to the callers: they cut the list by position, so for n = 21 the slice from
  // 10 to 20 holds R11 to R20, the second group of ten.
  std::vector<std::string> rids;
  for (int i = 1; i <= n; ++i) rids.push_back(prefix + std::to_string(i));
  return rids;
}

// Joins the rids with commas and encodes nothing, so it fits rids made of letters and digits.
// Tests whose rids hold "%", "&" or a comma spell the expected URL out themselves. For {"A", "B"}
// the result is the base URL followed by "A,B".
std::string UrlOf(const std::vector<std::string>& rids) {
  std::string ids;
  for (std::size_t i = 0; i < rids.size(); ++i) ids += (i ? "," : "") + rids[i];
  return kDefaultSearchBaseUrl + ids;
}

// Copies the job's texts, in their order, into a vector that can be compared with a literal list
// in one EXPECT_EQ.
std::vector<std::string> Texts(const CQuerySongBase& job) {
  return std::vector<std::string>(job.RecordTexts().begin(), job.RecordTexts().end());
}

// The frame text of one record block per rid.
std::string ReplyFor(const std::vector<std::string>& rids) {
  // All the blocks go into one frame, however many rids there are. A reply with several frames is
  // built with Frames, or by putting frames one after another. The read counts expected below
  // depend on this difference.
  std::vector<std::string> blocks;
  for (const std::string& rid : rids) blocks.push_back(RecordText(rid));
  return Frame(Blocks(blocks));
}

// A fixture is set up once per test, not once per table row. Tests that loop over cases therefore
// call fakehost::ResetAll() at the top of the loop, or the calls and log lines of one case would
// be counted in the next.
class QueryFromServerTest : public FakeHostTest {};

TEST_F(QueryFromServerTest, NothingPendingAsksNothing) {
  std::vector<RidItem> items = RidItems({"A", "B"});
  // A found of 1 marks the rid as answered. With no item left at 0 there is no group to ask for,
  // so neither an open nor a log line may appear.
  for (RidItem& item : items) item.found = 1;
  CQuerySongBase job(items, false);
  // A text the job already holds has to survive a step that has nothing to do.
  job.AppendRecordText("cached");
  job.QueryFromServer();
  EXPECT_TRUE(fakehost::http::OpenCalls().empty());
  EXPECT_TRUE(fakehost::log::Lines().empty());
  EXPECT_EQ(std::vector<std::string>{"cached"}, Texts(job));
}

TEST_F(QueryFromServerTest, GroupsOfTen) {
  struct Case {
    int pending;
    // The sizes of the requests expected, in order. The rows sit on both sides of a full group: 10
    // gives one request and 11 gives two, and 20 must not be followed by an empty third one.
    std::vector<int> groupSizes;
  } const cases[] = {{1, {1}}, {9, {9}}, {10, {10}}, {11, {10, 1}}, {20, {10, 10}},
                     {25, {10, 10, 5}}, {31, {10, 10, 10, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    fakehost::ResetAll();
    const std::vector<std::string> rids = NumberedRids(c.pending);
    CQuerySongBase job(RidItems(rids), false);
    job.QueryFromServer();
    std::vector<std::string> expected;
    // Index of the first rid of the next group. For 25 pending rids the slices are 0 to 10, 10 to
    // 20 and 20 to 25.
    std::size_t first = 0;
    for (int size : c.groupSizes) {
      expected.push_back(UrlOf(std::vector<std::string>(rids.begin() + first,
                                                        rids.begin() + first + size)));
      first += size;
    }
    EXPECT_EQ(expected, fakehost::http::OpenedUrls());
    // One close for each request, so no handle is left open between the groups.
    EXPECT_EQ(c.groupSizes.size(), fakehost::http::CloseCalls().size());
    // Each request with a parameter made for it.
    EXPECT_EQ(c.groupSizes.size(), fakehost::log::HttpParamCalls().size());
    for (const auto& open : fakehost::http::OpenCalls()) {
      EXPECT_EQ(fakehost::log::HttpParamText("CQuerySongBase::QueryFromServer", 0), open.param);
    }
    EXPECT_TRUE(fakehost::log::Lines().empty());
  }
}

// Groups are counted over the unanswered rids, not over positions in the list. Taking out R1, R4,
// R5 and R14 leaves ten of the fourteen, which fill exactly one request. Cutting by position first
// would have sent R11 to R13 in a second one.
TEST_F(QueryFromServerTest, OnlyUnansweredRidsInOrderAreAsked) {
  std::vector<RidItem> items = RidItems(NumberedRids(14));
  for (int i : {0, 3, 4, 13}) items[i].found = 1;  // answered by the cache
  CQuerySongBase job(items, false);
  job.QueryFromServer();
  EXPECT_EQ((std::vector<std::string>{
                UrlOf({"R2", "R3", "R6", "R7", "R8", "R9", "R10", "R11", "R12", "R13"})}),
            fakehost::http::OpenedUrls());
  // The step leaves found as it was: still 1 for the four answered rids and still 0 for the ten
  // that were asked.
  for (const RidItem& item : job.RidItems()) EXPECT_EQ(item.rid == "R1" || item.rid == "R4" ||
                                                           item.rid == "R5" || item.rid == "R14",
                                                       item.found == 1);
}

TEST_F(QueryFromServerTest, RequestArguments) {
  const std::string url = UrlOf({"A", "B"});
  // The reply is tied to this exact URL, so the records expected at the end also show that the
  // rids were joined as UrlOf joins them.
  fakehost::http::SetReply(url, Reply(ReplyFor({"A", "B"})));
  CQuerySongBase job(RidItems({"A", "B"}), false);
  job.QueryFromServer();

  const auto opens = fakehost::http::OpenCalls();
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ(url, opens[0].url);
  EXPECT_EQ(0, opens[0].flags);
  EXPECT_EQ("", opens[0].postData);
  EXPECT_EQ(fakehost::log::HttpParamText("CQuerySongBase::QueryFromServer", 0), opens[0].param);
  // The handle and the error code must be zero when the open is called, so that a value found
  // there afterwards came from the call.
  EXPECT_TRUE(opens[0].handleWasZero);
  EXPECT_TRUE(opens[0].errorCodeWasZero);
  EXPECT_EQ(0, opens[0].reserved);

  const auto params = fakehost::log::HttpParamCalls();
  ASSERT_EQ(1u, params.size());
  EXPECT_EQ("CQuerySongBase::QueryFromServer", params[0].operation);
  EXPECT_EQ(0, params[0].flags);

  // Header fields are asked for 4 bytes each, the data for its length.
  const auto reads = fakehost::http::ReadCalls();
  ASSERT_EQ(4u, reads.size());  // header, header, data, header (end)
  const std::string frame = ReplyFor({"A", "B"});
  EXPECT_EQ(4, reads[0].asked);
  EXPECT_EQ(4, reads[1].asked);
  // The frame starts with two length fields of 4 bytes each. What is left after those 8 bytes is
  // the compressed data, and its size is the length the second field announces.
  EXPECT_EQ(static_cast<int>(frame.size()) - 8, reads[2].asked);
  EXPECT_EQ(4, reads[3].asked);
  // Reads and close must all use the handle that this open returned.
  for (const auto& read : reads) EXPECT_EQ(opens[0].handle, read.handle);
  EXPECT_EQ(std::vector<int>{opens[0].handle}, fakehost::http::CloseCalls());

  EXPECT_EQ((std::vector<std::string>{"MUSICRID=A", "MUSICRID=B"}), Texts(job));
  EXPECT_TRUE(fakehost::log::Lines().empty());
}

TEST_F(QueryFromServerTest, RecordsFollowWhatTheJobHeldInReplyOrder) {
  // Eleven rids make two requests, and the queued replies are handed out in turn: the first
  // request gets two frames with A, then B and C, the second gets D.
  fakehost::http::QueueReply(Reply(Frames({Blocks({RecordText("A")}),
                                           Blocks({RecordText("B"), RecordText("C")})})));
  fakehost::http::QueueReply(Reply(ReplyFor({"D"})));
  CQuerySongBase job(RidItems(NumberedRids(11)), false);
  job.AppendRecordText("cached");
  job.QueryFromServer();
  EXPECT_EQ((std::vector<std::string>{"cached", "MUSICRID=A", "MUSICRID=B",
                                      "MUSICRID=C", "MUSICRID=D"}),
            Texts(job));
  // Blocks are kept whatever rid they name: nothing checks it was asked.
}

// One reply body and its expected outcome. The log and the kept texts are checked separately,
// because a reply can fail late and still leave the records of its earlier frames.
struct ReplyCase {
  const char* name;
  std::string body;
  std::vector<std::string> log;   // the server step's lines
  std::vector<std::string> kept;  // the record texts kept
};

// Bytes of the frames in the table below.
const std::string kGoodText = Blocks({"MUSICRID=G"});
// Constants in one source file are initialised from top to bottom, so kGoodText has to stay above
// the ones computed from it.
const std::string kGood = Frame(kGoodText);
const std::string kGoodData = Compress(kGoodText);
// The two length fields and the data are held apart so that a case can pair one damaged part with
// valid others. Put together in the order uncompressed length, compressed length, data, they make
// up a whole frame.
const std::string kGoodHeaderUncompressed = Le32(static_cast<std::int32_t>(kGoodText.size()));
const std::string kGoodHeaderCompressed = Le32(static_cast<std::int32_t>(kGoodData.size()));

TEST_F(QueryFromServerTest, HostileReplies) {
  // Byte strings with zeros in them are given with an explicit count, since std::string would
  // otherwise stop at the first zero byte. Whoever edits such a literal must change the count with
  // it. A reply that ends within a first length field counts as the normal end and logs nothing;
  // from the second field on, a shortage is logged.
  const ReplyCase cases[] = {
      {"empty reply", "", {}, {}},
      {"first header field short",
       std::string("\x01\x00\x00", 3),  // three of the four bytes
       {}, {}},
      {"good frame, then a short first field",
       kGood + std::string("\x00\x00\x00", 3),  // three bytes of the next frame
       {}, {"MUSICRID=G"}},
      {"second header field missing",
       std::string("\x05\x00\x00\x00", 4),  // uncompressed length 5, then nothing
       {"ReadData Failed1"}, {}},
      {"second header field short",
       std::string("\x05\x00\x00\x00"  // uncompressed length 5
                   "\x05\x00",         // two of the compressed length's bytes
                   6),
       {"ReadData Failed1"}, {}},
      {"uncompressed length 10485761",
       std::string("\x01\x00\xA0\x00"  // 0x00A00001 = 10485761
                   "\x05\x00\x00\x00"  // compressed length 5
                   "\x78\x9C\x03\x00\x00",
                   13),
       {"ReadData large size!"}, {}},
      {"compressed length 10485761",
       std::string("\x05\x00\x00\x00"  // uncompressed length 5
                   "\x01\x00\xA0\x00",  // 0x00A00001 = 10485761
                   8),
       {"ReadData large size!"}, {}},
      {"uncompressed length -1",
       std::string("\xFF\xFF\xFF\xFF"  // -1
                   "\x05\x00\x00\x00",  // compressed length 5
                   8),
       {"ReadData large size!"}, {}},
      {"compressed length INT_MIN",
       std::string("\x05\x00\x00\x00"  // uncompressed length 5
                   "\x00\x00\x00\x80",  // 0x80000000 = -2147483648
                   8),
       {"ReadData large size!"}, {}},
      {"lengths big-endian",
       std::string("\x00\x00\x00\x05"  // 0x05000000 = 83886080 read little-endian
                   "\x00\x00\x00\x05", 8),
       {"ReadData large size!"}, {}},
      {"compressed length 0",
       std::string("\x05\x00\x00\x00"  // uncompressed length 5
                   "\x00\x00\x00\x00"  // compressed length 0: passes the check
                   "\x78\x9C",         // bytes that are not asked for
                   10),
       {"ReadData Failed2"}, {}},
      {"both lengths 0",
       std::string("\x00\x00\x00\x00"  // uncompressed length 0
                   "\x00\x00\x00\x00",  // compressed length 0
                   8),
       {"ReadData Failed2"}, {}},
      {"compressed data missing",
       std::string("\x05\x00\x00\x00"  // uncompressed length 5
                   "\x0A\x00\x00\x00",  // compressed length 10, then nothing
                   8),
       {"ReadData Failed2"}, {}},
      {"compressed data short",
       kGoodHeaderUncompressed + kGoodHeaderCompressed +
           kGoodData.substr(0, kGoodData.size() / 2),  // half of the zlib stream
       {"ReadData UnCompress err"}, {}},
      {"compressed data corrupt",
       std::string("\x05\x00\x00\x00"  // uncompressed length 5
                   "\x05\x00\x00\x00"  // compressed length 5
                   "\x01\x02\x03\x04\x05",  // not a zlib stream
                   13),
       {"ReadData UnCompress err"}, {}},
      {"zlib stream with a bad checksum",
       kGoodHeaderUncompressed + kGoodHeaderCompressed +
           kGoodData.substr(0, kGoodData.size() - 1) +
           std::string(1, static_cast<char>(kGoodData.back() ^ 0x01)),  // last Adler-32 byte
       {"ReadData UnCompress err"}, {}},
      {"uncompressed length one short",
       Le32(static_cast<std::int32_t>(kGoodText.size()) - 1) + kGoodHeaderCompressed +
           kGoodData,  // the text does not fit
       {"ReadData UnCompress err"}, {}},
      {"uncompressed length larger than the text",
       Le32(static_cast<std::int32_t>(kGoodText.size()) + 100) + kGoodHeaderCompressed +
           kGoodData,  // room to spare: the text is what came out
       {}, {"MUSICRID=G"}},
      {"good frame, then a corrupt one",
       kGood + std::string("\x05\x00\x00\x00"  // uncompressed length 5
                           "\x02\x00\x00\x00"  // compressed length 2
                           "\xFF\xFF",         // not a zlib stream
                           10),
       {"ReadData UnCompress err"}, {"MUSICRID=G"}},
      {"good frame, then an oversized one",
       kGood + std::string("\x00\x00\x00\x01"  // 0x01000000: too large
                           "\x00\x00\x00\x00", 8),
       {"ReadData large size!"}, {"MUSICRID=G"}},
      {"empty text, then a good frame", Frame("") + kGood, {}, {"MUSICRID=G"}},
      {"frame text with no block", Frame("MUSICRID=X") + kGood, {}, {"MUSICRID=G"}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakehost::ResetAll();
    // The default reply serves whatever URL the job opens, so the table needs no URL of its own.
    fakehost::http::SetDefaultReply(Reply(c.body));
    // Zeroed after the reply has been built, so that arrays used in preparing the case are not
    // counted against the job.
    testsupport::ResetArrayAllocations();
    CQuerySongBase job(RidItems({"G"}), false);
    job.QueryFromServer();
    // The body is printed in escaped form when the check fails, because most of these bytes could
    // not be read in the test output.
    EXPECT_EQ(c.log, ServerLog()) << Escape(c.body);
    EXPECT_EQ(c.kept, Texts(job));
    // However the reply ends, the handle is closed exactly once: a second close would raise the
    // count, and a missing one would leave a handle open in the next check.
    EXPECT_EQ(1u, fakehost::http::CloseCalls().size());
    EXPECT_EQ(0, fakehost::http::OpenHandleCount());
    for (const auto& line : fakehost::log::Lines()) {
      EXPECT_EQ("SongCacheLog.txt", line.file);
      EXPECT_EQ(0, line.level);
      EXPECT_EQ("%s", line.format);
    }
    if (!c.log.empty() && c.log[0] == "ReadData large size!") {
      // Refused before anything was allocated for the frame (the frame
      // before it took one array, its compressed data).
      EXPECT_EQ(c.kept.empty() ? 0 : 1, testsupport::ArrayAllocations());
      // A buffer for the refused length would be over 10 MiB, so a largest array below 1 MiB shows
      // that the lengths were checked before memory was taken.
      EXPECT_LT(testsupport::LargestArrayAllocation(), 1024u * 1024u);
    }
  }
}

// The limit itself is allowed: 10485760 is 10 * 1024 * 1024 and is read, while 10485761 is refused
// in the table above. Even added together the two lengths come to 20 MiB, which stays under the 32
// MiB that one rid may have announced.
TEST_F(QueryFromServerTest, LengthsOfExactly10MiBAreRead) {
  // Announces 10485760 for both lengths: a zlib stream padded with zeros
  // (the decompressor stops at the stream's end).
  const std::string text = Blocks({"MUSICRID=BIG"});
  std::string data = Compress(text);
  // The data must really be as long as announced. Without the padding the read would come back
  // short and the test would no longer cover a full read at the limit.
  data.resize(10485760, '\0');
  fakehost::http::SetDefaultReply(Reply(RawFrame(10485760, 10485760, data)));
  testsupport::ResetArrayAllocations();
  CQuerySongBase job(RidItems({"BIG"}), false);
  job.QueryFromServer();
  EXPECT_TRUE(ServerLog().empty());
  EXPECT_EQ(std::vector<std::string>{"MUSICRID=BIG"}, Texts(job));
  // Shows that a buffer of the announced size was really allocated, so the frame went through the
  // large path and was not handled in some smaller way.
  EXPECT_GE(testsupport::LargestArrayAllocation(), 10485760u);
}

// Here the body is sound and the fake host fails instead. Reads are counted from 1: reads 1 to 3
// are the first frame's two lengths and its data, 4 to 6 the second frame's. A 0 in failAtRead or
// shortAtRead means that kind of failure is off.
TEST_F(QueryFromServerTest, FailuresOnCommand) {
  struct Case {
    const char* name;
    int failAtRead;
    int shortAtRead;
    // How many bytes the short read still delivers. For the data this decides the message: 0 bytes
    // give "ReadData Failed2", but 5 bytes are passed on to the decompressor, which then reports
    // the error.
    int shortBytes;
    std::vector<std::string> log;
    std::vector<std::string> kept;
  } const cases[] = {
      {"first read fails", 1, 0, 0, {}, {}},
      {"second read fails", 2, 0, 0, {"ReadData Failed1"}, {}},
      {"data read fails", 3, 0, 0, {"ReadData Failed2"}, {}},
      {"second frame's first read fails", 4, 0, 0, {}, {"MUSICRID=A"}},
      {"second frame's second read fails", 5, 0, 0, {"ReadData Failed1"}, {"MUSICRID=A"}},
      {"first read short", 0, 1, 3, {}, {}},
      {"first read delivers nothing", 0, 1, 0, {}, {}},
      {"second read short", 0, 2, 3, {"ReadData Failed1"}, {}},
      {"data read delivers nothing", 0, 3, 0, {"ReadData Failed2"}, {}},
      {"data read short", 0, 3, 5, {"ReadData UnCompress err"}, {}},
      {"second frame's data read short", 0, 6, 1, {"ReadData UnCompress err"}, {"MUSICRID=A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakehost::ResetAll();
    // The same two frames for each case, so that MUSICRID=A is kept exactly when the failure comes
    // after the first frame has been read whole.
    fakehost::http::Reply reply = Reply(Frames({Blocks({"MUSICRID=A"}), Blocks({"MUSICRID=B"})}));
    reply.failAtRead = c.failAtRead;
    reply.shortAtRead = c.shortAtRead;
    reply.shortBytes = c.shortBytes;
    fakehost::http::SetDefaultReply(reply);
    CQuerySongBase job(RidItems({"A", "B"}), false);
    job.QueryFromServer();
    EXPECT_EQ(c.log, ServerLog());
    EXPECT_EQ(c.kept, Texts(job));
    EXPECT_EQ(1u, fakehost::http::CloseCalls().size());
  }
}

// The damaged reply belongs to the middle of three groups. This shows both that the records before
// the damage stay and that the step carries on with the group after it.
TEST_F(QueryFromServerTest, EveryFailureButOpenClosesAndGoesOnWithTheNextGroup) {
  const std::vector<std::string> rids = NumberedRids(21);
  const std::string url1 = UrlOf(std::vector<std::string>(rids.begin(), rids.begin() + 10));
  const std::string url2 = UrlOf(std::vector<std::string>(rids.begin() + 10, rids.begin() + 20));
  const std::string url3 = UrlOf({"R21"});
  struct Case {
    const char* name;
    // Appended to a good frame for R11, so the failure strikes at the second frame and R11 is kept
    // in each case.
    std::string body;
    const char* message;  // null: not logged
  } const cases[] = {
      {"silent end", "", nullptr},
      {"short second field", std::string("\x05\x00\x00\x00\x05", 5), "ReadData Failed1"},
      {"large size", RawFrame(10485761, 1, "x"), "ReadData large size!"},
      {"no data", RawFrame(5, 0, ""), "ReadData Failed2"},
      {"corrupt data", RawFrame(5, 3, "abc"), "ReadData UnCompress err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakehost::ResetAll();
    fakehost::http::SetReply(url1, Reply(ReplyFor({"R1"})));
    fakehost::http::SetReply(url2, Reply(ReplyFor({"R11"}) + c.body));
    fakehost::http::SetReply(url3, Reply(ReplyFor({"R21"})));
    CQuerySongBase job(RidItems(rids), false);
    job.QueryFromServer();
    // All three URLs in order: the damaged group is neither asked again nor allowed to end the
    // loop.
    EXPECT_EQ((std::vector<std::string>{url1, url2, url3}), fakehost::http::OpenedUrls());
    EXPECT_EQ(3u, fakehost::http::CloseCalls().size());
    EXPECT_EQ(c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{},
              ServerLog());
    EXPECT_EQ((std::vector<std::string>{"MUSICRID=R1", "MUSICRID=R11", "MUSICRID=R21"}),
              Texts(job));
  }
}

// Unlike a bad reply, a failed open stops the whole step. The 25 rids would make three requests;
// the second open fails, so R21 to R25 are not asked for, and the records of the first group stay.
TEST_F(QueryFromServerTest, OpenFailureEndsTheStep) {
  const std::vector<std::string> rids = NumberedRids(25);
  const std::string url1 = UrlOf(std::vector<std::string>(rids.begin(), rids.begin() + 10));
  const std::string url2 = UrlOf(std::vector<std::string>(rids.begin() + 10, rids.begin() + 20));
  // The host can report a failed open through a zero result or through the error code. Both must
  // lead to the same outcome, so the step has to look at both.
  for (OpenMode mode : {OpenMode::kResultZero, OpenMode::kErrorCode}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fakehost::ResetAll();
    fakehost::http::SetReply(url1, Reply(ReplyFor({"R1", "R2"})));
    fakehost::http::SetReply(url2, testsupport::OpenFailure(mode));
    CQuerySongBase job(RidItems(rids), false);
    job.QueryFromServer();
    EXPECT_EQ((std::vector<std::string>{url1, url2}), fakehost::http::OpenedUrls());
    EXPECT_EQ(1u, fakehost::http::CloseCalls().size()) << "no CloseFile after a failed open";
    // The message carries the URL that failed, which tells which group was lost.
    EXPECT_EQ(std::vector<std::string>{"OpenFile Failed " + url2}, ServerLog());
    EXPECT_EQ((std::vector<std::string>{"MUSICRID=R1", "MUSICRID=R2"}), Texts(job));
  }
}

TEST_F(QueryFromServerTest, OpenFailureUrlIsTheOneRequestedAndLoggedLiterally) {
  // The rid holds bytes that are encoded in the URL, "%" among them: the
  // logged URL is the encoded one, written through "%s".
  fakehost::http::SetDefaultReply(testsupport::OpenFailure(OpenMode::kResultZero));
  // The comma within "c,d" has to become %2C, because a bare comma separates rids in the URL. The
  // "%" becomes %25, so "a%d&b" is sent as a%25d%26b.
  CQuerySongBase job(RidItems({"a%d&b", "c,d"}), false);
  job.QueryFromServer();
  const std::string url = std::string(kDefaultSearchBaseUrl) + "a%25d%26b,c%2Cd";
  EXPECT_EQ(std::vector<std::string>{url}, fakehost::http::OpenedUrls());
  const auto lines = fakehost::log::Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("SongCacheLog.txt", lines[0].file);
  EXPECT_EQ(0, lines[0].level);
  EXPECT_EQ("CQuerySongBase::QueryFromServer", lines[0].operation);
  // The URL is passed as an argument and not as the format. Used as a format, the "%25d" in it
  // would be taken for a conversion.
  EXPECT_EQ("%s", lines[0].format);
  EXPECT_EQ("OpenFile Failed " + url, lines[0].message);
  EXPECT_TRUE(fakehost::http::CloseCalls().empty());
}

// n record texts of rid, each "MUSICRID=<rid>" padded to size bytes when
// size is not 0.
std::vector<std::string> Records(int n, const std::string& rid, std::size_t size = 0) {
  std::string text = RecordText(rid);
  if (size != 0) {
    text += "\r\nPAD=";
    // resize also cuts, so a size other than 0 has to be larger than the text before the padding.
    // For rid "A" that is 16 bytes: 10 for MUSICRID=A and 6 for the line break and "PAD=".
    text.resize(size, 'p');
  }
  return std::vector<std::string>(static_cast<std::size_t>(n), text);
}

// Takes a by value, so the caller's list is left unchanged while the copy grows.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame that announces the largest text and carries a small one.
std::string InflatedFrame(const std::string& text) {
  // The uncompressed length is only an upper limit for the text that comes out, so the frame is
  // valid. It lets a test use up the allowance for announced lengths without building 10 MiB of
  // data.
  const std::string data = Compress(text);
  return RawFrame(10485760, static_cast<std::int32_t>(data.size()), data);
}

// A frame that is read whole takes three reads, and the short header read at the reply's end takes
// one more. Ten records in one frame therefore take 4 reads. When the bound is hit, that last read
// is missing: eleven records in one frame stop after 3, and the B frame behind them is left
// unread.
TEST_F(QueryFromServerTest, ReplyBoundedByTheRidsItAsked) {
  // One rid: ten records, 256 KiB of record text, 32 MiB of announced
  // frame lengths.
  const std::size_t kBytes = 256 * 1024;
  const std::string bound = kReplyBoundMessage;
  const std::vector<std::string> ten = Records(10, "A");
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> kept;
    bool logged;
    // In the last case three frames announce a little over 30 MiB and pass, and the fourth would
    // exceed 32 MiB. Its two length fields are read and its data is not: 3 * 3 + 2 = 11 reads. A
    // block without a song, such as TAG=t, uses up none of the ten records, so that reply runs to
    // its normal end with 7 reads.
    std::size_t reads;  // of the reply: what follows the bound is not read
  } const cases[] = {
      {"ten records", Frame(Blocks(ten)), ten, false, 4},
      {"eleven in one frame", Frame(Blocks(Records(11, "A"))) + ReplyFor({"B"}), ten, true, 3},
      {"ten, then a frame with one more", Frame(Blocks(ten)) + ReplyFor({"B"}), ten, true, 6},
      {"ten, then a frame without a song", Frame(Blocks(ten)) + Frame(Blocks({"TAG=t"})), ten,
       false, 7},
      {"one record of all the bytes", Frame(Blocks(Records(1, "A", kBytes))),
       Records(1, "A", kBytes), false, 4},
      {"one record a byte over", Frame(Blocks(Records(1, "A", kBytes + 1))) + ReplyFor({"B"}), {},
       true, 3},
      {"the bytes over two frames",
       Frame(Blocks(Records(1, "A", kBytes - 10))) + ReplyFor({"B"}) + ReplyFor({"C"}),
       Concat(Records(1, "A", kBytes - 10), {"MUSICRID=B"}), true, 9},
      {"a fourth frame of 10 MiB announced",
       InflatedFrame(Blocks({"MUSICRID=A"})) + InflatedFrame(Blocks({"MUSICRID=B"})) +
           InflatedFrame(Blocks({"MUSICRID=C"})) + InflatedFrame(Blocks({"MUSICRID=D"})),
       {"MUSICRID=A", "MUSICRID=B", "MUSICRID=C"}, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakehost::ResetAll();
    fakehost::http::SetDefaultReply(Reply(c.body));
    testsupport::ResetArrayAllocations();
    CQuerySongBase job(RidItems({"A"}), false);
    job.QueryFromServer();
    EXPECT_EQ(c.kept, Texts(job));
    EXPECT_EQ(c.logged ? std::vector<std::string>{bound} : std::vector<std::string>{},
              ServerLog());
    EXPECT_EQ(c.reads, fakehost::http::ReadCalls().size());
    EXPECT_EQ(1u, fakehost::http::CloseCalls().size());
    // A frame refused for its announced lengths was given no memory.
    if (c.kept.size() == 3) {
      // The last case is the one that keeps three texts. Each accepted frame took one array for
      // its compressed data, so a fourth array would mean that memory was taken before the
      // announced lengths were checked.
      EXPECT_EQ(3, testsupport::ArrayAllocations());
    }
  }
}

TEST_F(QueryFromServerTest, EachRequestHasTheBoundOfItsOwnRids) {
  // Ten rids may bring a hundred records; the eleventh rid's request has
  // its own ten.
  const std::vector<std::string> rids = NumberedRids(11);
  // All 101 records name R1, yet 100 of them are kept: the bound is ten times the number of rids
  // in the request, shared by the request as a whole and not counted for each rid.
  fakehost::http::SetReply(UrlOf(std::vector<std::string>(rids.begin(), rids.begin() + 10)),
                           Reply(Frame(Blocks(Records(101, "R1")))));
  fakehost::http::SetReply(UrlOf({"R11"}), Reply(Frame(Blocks(Records(10, "R11")))));
  CQuerySongBase job(RidItems(rids), false);
  job.QueryFromServer();
  // Hitting the bound ends that reply but not the step, so R11 is still asked for and its ten
  // records are kept in full.
  EXPECT_EQ(Concat(Records(100, "R1"), Records(10, "R11")), Texts(job));
  EXPECT_EQ(std::vector<std::string>{kReplyBoundMessage}, ServerLog());
}

// The limit applies to the encoded rid and includes 512. A rid of 171 "%" is short as text but
// encodes to 513 bytes and is left out, while 170 of them give 510 and pass.
TEST_F(QueryFromServerTest, RidsTooLongForAUrlAreNotAskedAndCountedOnce) {
  // Encoded lengths: 510 and 512 are asked, 513 (a byte of "%" is three)
  // and 513 letters are not; the others' request is as without them.
  const std::string percent170(170, '%');
  const std::string letters512(512, 'x');
  const std::vector<std::string> rids = {"A", std::string(171, '%'), percent170, "B",
                                         std::string(513, 'y'), letters512};
  CQuerySongBase job(RidItems(rids), false);
  job.QueryFromServer();
  std::string encoded170;
  for (int i = 0; i < 170; ++i) encoded170 += "%25";
  EXPECT_EQ(std::vector<std::string>{std::string(kDefaultSearchBaseUrl) + "A," + encoded170 +
                                     ",B," + letters512},
            fakehost::http::OpenedUrls());
  // One line for the whole step, with the number of rids left out at its end: here 2, the 171 "%"
  // and the 513 "y".
  EXPECT_EQ(std::vector<std::string>{std::string(kLongRidMessage) + "2"}, ServerLog());
  // A rid that was left out is not marked as answered; it keeps found at 0 like those that were
  // asked.
  for (const RidItem& item : job.RidItems()) EXPECT_EQ(0, item.found);

  // Only such rids: nothing is asked.
  fakehost::ResetAll();
  // With its one rid left out the group is empty, and an empty group must not open the bare base
  // URL. The line with the count is still written.
  CQuerySongBase alone(RidItems({std::string(600, 'z')}), false);
  alone.QueryFromServer();
  EXPECT_TRUE(fakehost::http::OpenCalls().empty());
  EXPECT_EQ(std::vector<std::string>{std::string(kLongRidMessage) + "1"}, ServerLog());
}

// A plain TEST, since the function only maps a value to a text and needs no fake host. The normal
// end gives a null pointer and not an empty string, which callers have to check before they use
// the message.
TEST(ReplyStopMessageTest, Messages) {
  EXPECT_EQ(nullptr, ReplyStopMessage(ReplyStop::kEnd));
  EXPECT_STREQ("ReadData Failed1", ReplyStopMessage(ReplyStop::kShortHeader));
  EXPECT_STREQ("ReadData large size!", ReplyStopMessage(ReplyStop::kLargeSize));
  EXPECT_STREQ("ReadData Failed2", ReplyStopMessage(ReplyStop::kShortData));
  EXPECT_STREQ("ReadData UnCompress err", ReplyStopMessage(ReplyStop::kUnCompressError));
}

}  // namespace
