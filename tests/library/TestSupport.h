// Shared helpers of the song cache library's tests: the fixture that
// resets the fakes and drains worker threads, builders of reply frames, and
// the library's fixed texts as the tests expect them.
#ifndef ZQ_TESTS_LIBRARY_TESTSUPPORT_H_
#define ZQ_TESTS_LIBRARY_TESTSUPPORT_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CacheSongInfo.h"
#include "FakeHost.h"

namespace testsupport {

// Generous bound for anything a test waits for.
constexpr int kWaitMs = 30000;

// Fixed texts of the library, byte for byte.
constexpr char kNameSpace[] = "Zq_Song_Cache";
constexpr char kLogFile[] = "SongCacheLog.txt";
constexpr char kTopic[] = "zqobserversongcachemodule";
constexpr char kServerStep[] = "CQuerySongBase::QueryFromServer";
constexpr char kRequestLogOperation[] = "CSongCacheImpl::PrintAsynQueryLog";
constexpr char kRequestOutOperation[] = "CSongCacheImpl::ASYN_QuerySong";
// GBK: 0xD2 0xEC 0xB2 0xBD 0xC7 0xEB 0xC7 0xF3.
constexpr char kAsyncRequest[] = "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3";
inline std::string RequestLine(const std::string& ridsWithBlanks, long cookie) {
  return std::string(kAsyncRequest) + " rid: " + ridsWithBlanks + "cookie: " +
         std::to_string(cookie);
}
inline std::string RequestOutLine() { return std::string(kAsyncRequest) + "OUT"; }
constexpr char kPath[] = "/r.s?stype=musicinfo&itemset=music_2014&ids=";

// Resets every fake before the test; afterwards waits until every job has
// deleted itself, so that no worker thread outlives the test, and resets
// again (which frees the records that the message manager cloned).
class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override { fakehost::ResetAll(); }
  void TearDown() override {
    EXPECT_TRUE(fakehost::thread::WaitForIdle(kWaitMs)) << "a worker thread is still running";
    EXPECT_EQ(0, fakehost::http::BadHandleUses());
    EXPECT_EQ(0, fakehost::http::OpenHandleCount()) << "a request was left open";
    fakehost::ResetAll();
  }
};

// Whether the running test is the only one this process runs, as ctest
// runs each. Tests of what the first use in a process settles (the
// service, its cookies, the search base URL) need that: their fixtures,
// named ...FreshProcessTest, skip them otherwise.
inline bool AloneInProcess() {
  return ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
}
#define ZQ_SKIP_UNLESS_ALONE_IN_PROCESS()                                               \
  do {                                                                                   \
    if (!testsupport::AloneInProcess()) {                                                \
      GTEST_SKIP() << "needs a process of its own: run it alone (ctest does)";          \
    }                                                                                    \
  } while (0)

// FakeHostTest for a test that needs a process of its own.
class FreshProcessTest : public FakeHostTest {
 protected:
  void SetUp() override {
    ZQ_SKIP_UNLESS_ALONE_IN_PROCESS();
    FakeHostTest::SetUp();
  }
};

// The four bytes of a little-endian 32-bit header field.
inline std::string Le32(std::int32_t value) {
  const std::uint32_t v = static_cast<std::uint32_t>(value);
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return bytes;
}

// text in the zlib format.
inline std::string Compress(const std::string& text) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string out(length, '\0');
  const int status = compress2(reinterpret_cast<Bytef*>(&out[0]), &length,
                               reinterpret_cast<const Bytef*>(text.data()),
                               static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
  if (status != Z_OK) ADD_FAILURE() << "compress2 failed: " << status;
  out.resize(length);
  return out;
}

// A frame with the given header fields and data, as they stand.
inline std::string RawFrame(std::int32_t uncompressedLength, std::int32_t compressedLength,
                            const std::string& data) {
  return Le32(uncompressedLength) + Le32(compressedLength) + data;
}

// A well-formed frame carrying text.
inline std::string Frame(const std::string& text) {
  const std::string data = Compress(text);
  return RawFrame(static_cast<std::int32_t>(text.size()), static_cast<std::int32_t>(data.size()),
                  data);
}

// A reply body of one frame per text.
inline std::string Frames(const std::vector<std::string>& texts) {
  std::string body;
  for (const std::string& text : texts) body += Frame(text);
  return body;
}

// A record text as the server sends it: MUSICRID first, then more after
// a CR LF.
inline std::string RecordText(const std::string& rid, const std::string& more = std::string()) {
  return "MUSICRID=" + rid + (more.empty() ? std::string() : "\r\n" + more);
}

// Blocks joined with their separators, as a frame's text carries them.
inline std::string Blocks(const std::vector<std::string>& blocks) {
  std::string text;
  for (const std::string& block : blocks) text += block + "\r\n\r\n";
  return text;
}

inline fakehost::http::Reply Reply(const std::string& body) {
  fakehost::http::Reply reply;
  reply.body = body;
  return reply;
}

inline fakehost::http::Reply OpenFailure(fakehost::http::OpenMode mode) {
  fakehost::http::Reply reply;
  reply.open = mode;
  return reply;
}

// The messages the server step logged, in order.
inline std::vector<std::string> ServerLog() { return fakehost::log::MessagesOf(kServerStep); }

// The keys of the file cache writes, in order.
inline std::vector<std::string> WrittenKeys() {
  std::vector<std::string> keys;
  for (const auto& call : fakehost::filecache::WriteCalls()) keys.push_back(call.key);
  return keys;
}

// The rids of a message's records (its clones), in order.
inline std::vector<std::string> RecordRids(const fakehost::messages::Message& message) {
  std::vector<std::string> rids;
  if (message.values.size() == 2) {
    for (const auto& record : message.values[1].records) {
      rids.push_back(record ? record->GetRid() : std::string("<null>"));
    }
  }
  return rids;
}

// Printable form of bytes for failure messages.
inline std::string Escape(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// The file cache saw exactly one InitNameSpace, with the song cache's
// namespace and settings.
inline void ExpectOneSongCacheNameSpaceInit() {
  const auto calls = fakehost::filecache::InitCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("Zq_Song_Cache", calls[0].nameSpace);
  EXPECT_EQ(6, calls[0].version);
  EXPECT_EQ(10, calls[0].maxAgeDays);
  EXPECT_EQ(5000, calls[0].maxEntries);
  EXPECT_EQ(209715200, calls[0].maxBytes);
  EXPECT_EQ(0, calls[0].flags);
}

}  // namespace testsupport

#endif  // ZQ_TESTS_LIBRARY_TESTSUPPORT_H_
