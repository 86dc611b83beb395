// songcache decode of a reply captured from the search server, whole and
// with a damaged frame after it.
#include <httplib.h>

#include "SystemTest.h"

namespace systemtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks how songcache decode splits a search server's reply into frames and records, and where
// and why it stops. SetUp starts a server, fetches one reply over HTTP and keeps its bytes in
// capture_; the server ends with SetUp, so the tests work on the bytes alone. Of the six ids asked
// for, five are known, and at two records per frame they make frames of 2, 2 and 1. The tests
// write these bytes to a file, as they are or with a broken tail, and run the program on it; the
// last one tries inputs that are no reply file.
class DecodeTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    SearchServerProcess server(SampleCatalogPath(), dir_, {"--records-per-frame", "2"});
    httplib::Client client("127.0.0.1", server.port());
    client.set_url_encode(false);  // the commas separate the ids
    // MUSIC_4242 is the id without a record; a reply simply leaves it out.
    const auto reply = client.Get(
        "/r.s?stype=musicinfo&itemset=music_2014&ids=MUSIC_1001,MUSIC_1003,MUSIC_4242,"
        "MUSIC_1005,MUSIC_1008,MUSIC_1010");
    // The result converts to false when no response came at all, and reading its status would then
    // be invalid.
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    capture_ = reply->body;
  }

  std::string capture_;
};

TEST_F(DecodeTest, CapturedReplyShowsItsFramesAndRecords) {
  WriteFile(Path("reply.bin"), capture_);
  const RunResult result = Songcache({"decode", "--json", Path("reply.bin")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(RecordRids(result.out),
              ElementsAre("MUSIC_1001", "MUSIC_1003", "MUSIC_1005", "MUSIC_1008", "MUSIC_1010"));
  // Two full frames, then below one frame with the odd fifth record. Zero unread bytes means the
  // blocks used up all of a frame's text.
  EXPECT_EQ(Count(result.out, "\"blocks\": 2, \"records\": 2, \"unreadBytes\": 0}"), 2);
  EXPECT_EQ(Count(result.out, "\"blocks\": 1, \"records\": 1, \"unreadBytes\": 0}"), 1);
  // The stop offset equals the size of the capture, so nothing was left over.
  EXPECT_THAT(result.out, HasSubstr("\"stop\": {\"offset\": " + std::to_string(capture_.size()) +
                                    ", \"reason\": \"end\", \"message\": null, \"trailingBytes\": 0}"));
  // The GBK texts are converted as in query.
  EXPECT_THAT(result.out, HasSubstr("\"tag\": \"\xE5\xA4\x9C\xE8\x88\xAA\""));

  // From standard input, as a table.
  const RunResult table = Songcache({"decode"}, "", Path("reply.bin"));
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("\nframe 1 at byte 0: text "));
  EXPECT_THAT(table.out, HasSubstr("; 2 blocks, 2 records\nframe 2 at byte "));
  EXPECT_THAT(table.out, HasSubstr("end of the reply at byte " + std::to_string(capture_.size())));
  EXPECT_THAT(table.out, HasSubstr("\n5 records\n"));
}

// A damaged frame after the captured ones: the reading stops there with the
// library's log message, and the earlier frames' records stay.
TEST_F(DecodeTest, DamagedFrameNamesTheLibrarysFailure) {
  struct Case {
    const char* label;
    // A std::string with an explicit length, because the tails contain zero bytes that would end a
    // C string early.
    std::string tail;
    const char* reason;
    const char* message;  // null: not a failure
  };
  // A frame starts with two lengths of four bytes, lowest byte first: that of the text, then that
  // of the compressed data. So 01 00 A0 00 is 0xA00001, or 10485761. Fewer than four stray bytes
  // count as the end of the reply, with status 0; from four on it is a failure.
  const Case cases[] = {
      {"two stray bytes", std::string("\x01\x02", 2), "end", nullptr},
      {"only the first length", std::string("\x10\x00\x00\x00", 4), "short-header",
       "ReadData Failed1"},
      {"text above 10 MiB",
       std::string("\x01\x00\xA0\x00"    // 10485761: one byte above the limit
                   "\x05\x00\x00\x00",   // 5
                   8),
       "large-size", "ReadData large size!"},
      {"negative compressed length",
       std::string("\x10\x00\x00\x00"    // 16
                   "\xFF\xFF\xFF\xFF",   // -1
                   8),
       "large-size", "ReadData large size!"},
      {"no data after the header",
       std::string("\x10\x00\x00\x00"    // 16
                   "\x05\x00\x00\x00",   // 5, none of which comes
                   8),
       "short-data", "ReadData Failed2"},
      {"data that is no zlib stream",
       std::string("\x10\x00\x00\x00"    // 16
                   "\x05\x00\x00\x00"    // 5
                   "hello",
                   13),
       "uncompress-error", "ReadData UnCompress err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(Path("damaged.bin"), capture_ + c.tail);
    const RunResult result = Songcache({"decode", "--json", Path("damaged.bin")});
    EXPECT_EQ(result.status, c.message == nullptr ? 0 : 1) << result.err;
    EXPECT_EQ(RecordRids(result.out).size(), 5u) << result.out;
    // The offset is where the damaged frame begins, directly after the capture, and not the byte
    // at which reading failed.
    const std::string stop = "\"stop\": {\"offset\": " + std::to_string(capture_.size()) +
                             ", \"reason\": \"" + c.reason + "\", \"message\": " +
                             (c.message ? "\"" + std::string(c.message) + "\"" : "null");
    EXPECT_THAT(result.out, HasSubstr(stop)) << result.out;
  }

  // Index 5 is the row with "hello"; it must stay there if rows are added. The capture has three
  // frames, so the damaged one is the fourth.
  WriteFile(Path("damaged.bin"), capture_ + cases[5].tail);
  const RunResult table = Songcache({"decode", Path("damaged.bin")});
  EXPECT_THAT(table.out, HasSubstr("stopped at byte " + std::to_string(capture_.size()) +
                                   ": ReadData UnCompress err (frame 4 announced text 16 bytes, "
                                   "compressed 5 bytes, 5 came)"));
}

TEST_F(DecodeTest, WhatIsNoReplyFileIsRefusedAndTheInputIsBounded) {
  // /dev/zero never ends. Named as a file it is refused for not being a regular one; as standard
  // input it is read up to the limit of 64 * 1024 * 1024 bytes, without which the run would not
  // finish.
  const struct {
    std::string file;   // the operand
    std::string input;  // standard input
    std::string err;
  } cases[] = {
      {Path("absent.bin"), "", "cannot read " + Path("absent.bin") + ": No such file or directory"},
      {dir_, "", "cannot read " + dir_ + ": Is a directory"},
      {"/dev/zero", "", "cannot read /dev/zero: not a regular file"},
      {"-", "/dev/zero", "standard input holds more than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    const RunResult result = Songcache({"decode", c.file}, "", c.input);
    EXPECT_EQ(result.status, 1) << c.file;
    EXPECT_THAT(result.out, ::testing::IsEmpty()) << c.file;
    EXPECT_THAT(result.err, HasSubstr(c.err)) << c.file;
  }
}

}  // namespace
}  // namespace systemtest
