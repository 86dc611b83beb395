// The fault table: misbehaving search servers on 127.0.0.1 against the
// whole stack, as a player runs it: the shipped libZqSongCache.so through
// AfxGetSongCache, with the real host libraries (libcurl HTTP manager,
// SQLite file cache, INI configuration, message manager, logger, threads,
// decompressor).
//
// Every row asks for 22 rids in three groups (10, 10 and 2). Groups 1 and
// 3 are answered whole, each in two frames; the row decides what group 2
// gets. For each row the test asserts
// - exactly one completion message for the cookie,
// - the records it carries, by rid and in order: those of the frames
//   before the fault (and of group 3, which is still asked unless opening
//   group 2 failed),
// - the one line of the server step in SongCacheLog.txt (or none),
// - how many requests carried group 2 (retries, redirects) and that the
//   client made no connection without an HTTP request (a redirect to
//   another scheme is never followed),
// - the file cache holds exactly the records that came, besides the
//   user's records cached before the query, which all stay,
// - the query ended within the configured transfer time-out plus one
//   second (a correctness bound of the time-outs, not a speed goal),
// - the memory that the query took at its peak (operator new, counted
//   process-wide) stayed within about two frames' buffers: hostile replies
//   of 40 frames of 10 MiB text each, or of 60 000 records, are bounded by
//   what the request asked, the rest of the reply dropped with one line.
// Leaks: the ASan build's LeakSanitizer runs these same tests; every job
// thread is drained (ZqThread::WaitForIdle) and the server joins its
// threads before the process exits.
//
// Each row is a test of its own, so ctest runs them in separate processes,
// in parallel. Run in one process (the binary alone) the rows share one
// server and one base URL, which is settled once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "CompletionCollector.h"
#include "FaultServer.h"
#include "FaultTestSupport.h"
#include "IFileCache.h"
#include "IMessageManager.h"
#include "PeakMemory.h"
#include "SongCache.h"
#include "ZqThread.h"

namespace {

using namespace serverfaults;
using Clock = std::chrono::steady_clock;

// The HTTP manager's settings for these tests: a silent server costs two
// seconds.
constexpr int kTransferTimeoutMs = 2000;
constexpr int kConnectTimeoutMs = 1000;
constexpr int kBoundMs = kTransferTimeoutMs + 1000;
// The trickle: one byte this often.
constexpr int kTrickleMs = 200;

const std::int32_t kMaxFrameLength = 10485760;

// What a query may take at its peak: the two buffers of one frame at the
// limit, and some room for the rest of the query.
constexpr std::size_t kPeakBytes = 2 * static_cast<std::size_t>(kMaxFrameLength) + (4u << 20);

// The user's records, cached before every row's query; none is asked.
constexpr int kUserRecords = 20;
std::string UserRid(int i) { return "USER_" + std::to_string(i); }

// Records with a line of 48 KiB of incompressible letters each: a frame of
// them is larger than 64 KiB compressed.
std::string PaddedBlocks(const std::vector<std::string>& rids) {
  std::string text;
  std::uint32_t state = 2463534242u;
  for (const std::string& rid : rids) {
    std::string pad(48 * 1024, 'a');
    for (char& c : pad) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>('a' + state % 26);
    }
    text += "MUSICRID=" + rid + "\r\nPAD=" + pad + "\r\nMP3128=S1:1|S2:2|SIZE:3|BT:128\r\n\r\n";
  }
  return text;
}

// A frame whose text is 16 MiB of zeros (about 16 KiB compressed), made
// once.
const std::string& ZeroBombData() {
  static const std::string data = Compress(std::string(16 * 1024 * 1024, '\0'));
  return data;
}

// A frame of the text that count pieces make, deflated as they are made:
// a hostile frame's 10 MiB never stand in memory at once.
std::string StreamedFrame(std::size_t count, const std::function<std::string(std::size_t)>& piece) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return std::string();
  std::string data;
  std::size_t textSize = 0;
  unsigned char out[64 * 1024];
  auto pump = [&](int flush) {
    int status = Z_OK;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      status = deflate(&z, flush);
      data.append(reinterpret_cast<const char*>(out), sizeof out - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = piece(i);
    textSize += text.size();
    z.next_in = reinterpret_cast<Bytef*>(&text[0]);
    z.avail_in = static_cast<uInt>(text.size());
    pump(Z_NO_FLUSH);
  }
  pump(Z_FINISH);
  deflateEnd(&z);
  return RawFrame(static_cast<std::int32_t>(textSize), static_cast<std::int32_t>(data.size()),
                  data);
}

// 40 frames of 10 MiB text each, about 13 KiB each on the wire: 160 blocks
// of 65 532 bytes a frame, records of group 2's rids in turn. The request
// may keep 256 KiB of record text per rid: 40 of the blocks.
constexpr int kHostileFrames = 40;
constexpr std::size_t kHostileBlock = 65532;
const std::string& FortyFramesOfRecords() {
  static const std::string body = [] {
    const std::vector<std::string> rids = GroupRids(2);
    const std::string frame = StreamedFrame(160, [&rids](std::size_t i) {
      std::string block = "MUSICRID=" + rids[i % rids.size()] + "\r\nPAD=";
      block.resize(kHostileBlock, 'a');
      return block + "\r\n\r\n";
    });
    std::string all;
    for (int i = 0; i < kHostileFrames; ++i) all += frame;
    return all;
  }();
  return body;
}
std::vector<std::string> FortyFramesKept() {
  const std::vector<std::string> rids = GroupRids(2);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < 40; ++i) kept.push_back(rids[i % rids.size()]);
  return kept;
}

// The same without a song: 10 MiB of letters a frame, no block. The
// request reads frames of 32 MiB announced at most: three of them.
const std::string& FortyFramesWithoutASong() {
  static const std::string body = [] {
    const std::string frame =
        StreamedFrame(160, [](std::size_t) { return std::string(65536, 'a'); });
    std::string all;
    for (int i = 0; i < kHostileFrames; ++i) all += frame;
    return all;
  }();
  return body;
}

// One frame of 60 000 records of rids never asked: the request keeps ten
// records per rid asked, a hundred.
std::string NeverAskedRid(std::size_t i) {
  char rid[16];
  std::snprintf(rid, sizeof rid, "NA_%05zu", i);
  return rid;
}
const std::string& SixtyThousandRecords() {
  static const std::string body = StreamedFrame(60000, [](std::size_t i) {
    return Blocks({NeverAskedRid(i)});
  });
  return body;
}
std::vector<std::string> SixtyThousandKept() {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < 100; ++i) kept.push_back(NeverAskedRid(i));
  return kept;
}

// --- HTTP answers -----------------------------------------------------------

// A status line and headers; contentLength -1 sends none, so that the body
// ends when the connection does. Every answer closes its connection.
std::string Head(int status, const char* reason, const std::string& extra,
                 long long contentLength) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n" + extra;
  if (contentLength >= 0) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  return head + "\r\n";
}

void Answer(Connection& c, const std::string& body) {
  c.Send(Head(200, "OK", std::string(), static_cast<long long>(body.size())) + body);
}

// Sends the first bytes of body, with the whole body's Content-Length,
// then closes: the body is cut short.
void CutShort(Connection& c, const std::string& body, std::size_t sent) {
  c.Send(Head(200, "OK", std::string(), static_cast<long long>(body.size())) +
         body.substr(0, sent));
  c.Close();
}

// Answers whole and keeps the connection for the next request.
void AnswerKeepAlive(Connection& c, const std::string& body) {
  c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body);
  c.KeepAlive();
}

// How many requests for group 2 came so far, this one included.
int Group2Asked(Connection& c) {
  int asked = 0;
  for (const std::string& target : c.server().Targets()) asked += GroupOf(target) == 2;
  return asked;
}

void Status(Connection& c, int status, const char* reason, const std::string& extra) {
  const std::string body = "no songs here";
  c.Send(Head(status, reason, extra, static_cast<long long>(body.size())) + body);
}

void RedirectTo(Connection& c, const std::string& location) {
  c.Send(Head(302, "Found", "Location: " + location + "\r\n", 0));
}

// A file that holds a valid reply with a record no server sent: a followed
// file: redirect would bring it in.
std::string DecoyFile() {
  const std::string path = ScratchDirectory() + "/decoy-reply";
  std::ofstream(path, std::ios::binary) << Frame(Blocks({"DECOY_1"}));
  return path;
}

// --- The table --------------------------------------------------------------

// What the message carries besides groups 1 and 3.
enum class Kept {
  kAll,                // group 2 whole
  kFirstFrame,         // group 2's first frame
  kNoneOfGroup2,       // nothing of group 2; group 3 still asked
  kGroup1Only,         // opening group 2 failed: group 3 never asked
  kBounded,            // what the row's group2Kept gives of group 2
};

// The server step's log line of a row.
enum class Line {
  kNone,
  kOpenFailed,  // "OpenFile Failed " and group 2's URL
  kFailed1,
  kLargeSize,
  kFailed2,
  kUnCompress,
  kBound,  // the rest of a reply dropped
};

using Answerer = std::function<void(Connection&, const Reply&)>;

struct Row {
  const char* name;
  Answerer group2;  // answers group 2
  Line line;
  Kept kept;
  int group2Requests;      // requests that carried group 2's rids
  Answerer group1 = nullptr;  // answers group 1 when not whole, as usual
  int connections = -1;       // connections made; -1: one per request
  std::vector<std::string> (*group2Kept)() = nullptr;  // for Kept::kBounded
  const std::string& (*body)() = nullptr;  // a body made before the query
};

// gtest names a failing row by this.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const char* LineText(Line line) {
  switch (line) {
    case Line::kNone: return nullptr;
    case Line::kOpenFailed: return "OpenFile Failed ";
    case Line::kFailed1: return "ReadData Failed1";
    case Line::kLargeSize: return "ReadData large size!";
    case Line::kFailed2: return "ReadData Failed2";
    case Line::kUnCompress: return "ReadData UnCompress err";
    case Line::kBound: return "ReadData bound reached, rest of reply dropped";
  }
  return nullptr;
}

const Row kRows[] = {
    {"WholeReply", [](Connection& c, const Reply& r) { Answer(c, r.Body()); },
     Line::kNone, Kept::kAll, 1},

    // Connections that end before any reply.
    {"ConnectionRefused", nullptr, Line::kOpenFailed, Kept::kGroup1Only, 0,
     [](Connection& c, const Reply& r) {
       c.server().StopListening();
       Answer(c, r.Body());
     }},
    // A keep-alive connection that the server closes once group 1 is
    // answered: group 2 goes on a new one.
    {"KeepAliveClosedByServer", [](Connection& c, const Reply& r) { Answer(c, r.Body()); },
     Line::kNone, Kept::kAll, 1,
     [](Connection& c, const Reply& r) {
       AnswerKeepAlive(c, r.Body());
       c.Close();
     }},
    // Group 2 goes on the connection that group 1 left open, and the server
    // ends it without a byte of reply: the request is made again on a new
    // connection, answered there.
    {"ReusedConnectionClosedBeforeStatusLine",
     [](Connection& c, const Reply& r) {
       if (Group2Asked(c) == 1) {
         c.Close();
       } else {
         Answer(c, r.Body());
       }
     },
     Line::kNone, Kept::kAll, 2,
     [](Connection& c, const Reply& r) { AnswerKeepAlive(c, r.Body()); }, 3},
    {"ReusedConnectionResetBeforeStatusLine",
     [](Connection& c, const Reply& r) {
       if (Group2Asked(c) == 1) {
         c.Reset();
       } else {
         Answer(c, r.Body());
       }
     },
     Line::kNone, Kept::kAll, 2,
     [](Connection& c, const Reply& r) { AnswerKeepAlive(c, r.Body()); }, 3},
    {"ResetBeforeStatusLine", [](Connection& c, const Reply&) { c.Reset(); },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    // Nothing received at all is the one transport failure worth retrying.
    {"ClosedBeforeStatusLine", [](Connection& c, const Reply&) { c.Close(); },
     Line::kOpenFailed, Kept::kGroup1Only, 3},
    {"NoAnswerAtAll", [](Connection& c, const Reply&) { c.HoldSilent(); },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    // Frames with no HTTP status line and headers before them.
    {"NoStatusLine", [](Connection& c, const Reply& r) { c.Send(r.Body()); },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    {"TrickleStatusLine",
     [](Connection& c, const Reply& r) {
       c.Trickle(Head(200, "OK", std::string(), static_cast<long long>(r.Body().size())) +
                     r.Body(),
                 kTrickleMs);
     },
     Line::kOpenFailed, Kept::kGroup1Only, 1},

    // Replies that stop or crawl.
    {"HeadersThenSilence",
     [](Connection& c, const Reply& r) {
       c.Send(Head(200, "OK", std::string(), static_cast<long long>(r.Body().size())));
       c.HoldSilent();
     },
     Line::kNone, Kept::kNoneOfGroup2, 1},
    {"ResetInsideFrameData",
     [](Connection& c, const Reply& r) {
       c.Send(Head(200, "OK", std::string(), static_cast<long long>(r.Body().size())) + r.first +
              r.second.substr(0, 8 + (r.second.size() - 8) / 2));
       c.Reset();
     },
     Line::kFailed2, Kept::kFirstFrame, 1},
    // The same after a first frame larger than the HTTP manager's body
    // buffer (64 KiB), so that the transfer pauses and resumes under it.
    {"ResetAfterLargeFrame",
     [](Connection& c, const Reply& r) {
       const std::string large = Frame(PaddedBlocks(r.firstRids));
       const std::string body = large + r.second;
       c.Send(Head(200, "OK", std::string(), static_cast<long long>(body.size())) + large +
              r.second.substr(0, 6));
       c.Reset();
     },
     Line::kFailed1, Kept::kFirstFrame, 1},
    {"TrickleOneBytePer200ms",
     [](Connection& c, const Reply& r) {
       c.Send(Head(200, "OK", std::string(), static_cast<long long>(r.Body().size())) + r.first);
       // About ten bytes of the second frame come before the time-out:
       // its header and the start of its data.
       c.Trickle(r.second, kTrickleMs);
     },
     Line::kFailed2, Kept::kFirstFrame, 1},
    {"CutInsideFirstHeaderField",
     [](Connection& c, const Reply& r) { CutShort(c, r.Body(), r.first.size() + 2); },
     Line::kNone, Kept::kFirstFrame, 1},
    {"CutInsideSecondHeaderField",
     [](Connection& c, const Reply& r) { CutShort(c, r.Body(), r.first.size() + 6); },
     Line::kFailed1, Kept::kFirstFrame, 1},
    {"CutAfterFrameHeader",
     [](Connection& c, const Reply& r) { CutShort(c, r.Body(), r.first.size() + 8); },
     Line::kFailed2, Kept::kFirstFrame, 1},
    // The transfer fails (fewer bytes than Content-Length): the read fails.
    {"CutInsideFrameData",
     [](Connection& c, const Reply& r) {
       CutShort(c, r.Body(), r.first.size() + 8 + (r.second.size() - 8) / 2);
     },
     Line::kFailed2, Kept::kFirstFrame, 1},
    // Without Content-Length the body simply ends: the short read goes on
    // with the bytes that came, which do not decompress.
    {"CutInsideFrameDataWithoutLength",
     [](Connection& c, const Reply& r) {
       const std::string body = r.first + r.second.substr(0, 8 + (r.second.size() - 8) / 2);
       c.Send(Head(200, "OK", std::string(), -1) + body);
       c.Close();
     },
     Line::kUnCompress, Kept::kFirstFrame, 1},

    // Error statuses: only 503 is retried, after Retry-After seconds (one
    // second here), else after RetryDelayMs (250 ms), at most twice, and
    // only while the wait leaves time; a long Retry-After is not waited for.
    {"Status404", [](Connection& c, const Reply&) { Status(c, 404, "Not Found", ""); },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    {"Status404RetryAfter",
     [](Connection& c, const Reply&) { Status(c, 404, "Not Found", "Retry-After: 1\r\n"); },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    {"Status500",
     [](Connection& c, const Reply&) { Status(c, 500, "Internal Server Error", ""); },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    {"Status500RetryAfter",
     [](Connection& c, const Reply&) {
       Status(c, 500, "Internal Server Error", "Retry-After: 1\r\n");
     },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    {"Status503",
     [](Connection& c, const Reply&) { Status(c, 503, "Service Unavailable", ""); },
     Line::kOpenFailed, Kept::kGroup1Only, 3},
    {"Status503RetryAfter",
     [](Connection& c, const Reply&) {
       Status(c, 503, "Service Unavailable", "Retry-After: 1\r\n");
     },
     Line::kOpenFailed, Kept::kGroup1Only, 2},
    // A retry that is answered: the records come once.
    {"Status503ThenWholeReply",
     [](Connection& c, const Reply& r) {
       if (Group2Asked(c) == 1) {
         Status(c, 503, "Service Unavailable", "");
       } else {
         Answer(c, r.Body());
       }
     },
     Line::kNone, Kept::kAll, 2},
    {"Status503RetryAfterLong",
     [](Connection& c, const Reply&) {
       Status(c, 503, "Service Unavailable", "Retry-After: 120\r\n");
     },
     Line::kOpenFailed, Kept::kGroup1Only, 1},

    // Redirects: a loop ends after MaxRedirects (3) follows; a scheme other
    // than http and https is never followed (no connection, no file read).
    {"RedirectLoop", [](Connection& c, const Reply&) { RedirectTo(c, c.target()); },
     Line::kOpenFailed, Kept::kGroup1Only, 4},
    {"RedirectToFile",
     [](Connection& c, const Reply&) { RedirectTo(c, "file://" + DecoyFile()); },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    {"RedirectToFtp",
     [](Connection& c, const Reply&) {
       RedirectTo(c, "ftp://127.0.0.1:" + std::to_string(c.server().port()) + "/songs");
     },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    {"RedirectToGopher",
     [](Connection& c, const Reply&) {
       RedirectTo(c, "gopher://127.0.0.1:" + std::to_string(c.server().port()) + "/1songs");
     },
     Line::kOpenFailed, Kept::kGroup1Only, 1},
    {"RedirectToDict",
     [](Connection& c, const Reply&) {
       RedirectTo(c, "dict://127.0.0.1:" + std::to_string(c.server().port()) + "/d:songs");
     },
     Line::kOpenFailed, Kept::kGroup1Only, 1},

    // Frames that lie.
    {"InvalidZlibData",
     [](Connection& c, const Reply& r) {
       Answer(c, r.first + RawFrame(100, 16, "this is no zlib"));
     },
     Line::kUnCompress, Kept::kFirstFrame, 1},
    {"ZeroCompressedLength",
     [](Connection& c, const Reply& r) { Answer(c, r.first + RawFrame(100, 0, "")); },
     Line::kFailed2, Kept::kFirstFrame, 1},
    {"UncompressedLengthOverLimit",
     [](Connection& c, const Reply& r) {
       const std::string data = r.second.substr(8);
       Answer(c, r.first +
                     RawFrame(kMaxFrameLength + 1, static_cast<std::int32_t>(data.size()), data));
     },
     Line::kLargeSize, Kept::kFirstFrame, 1},
    // The reading stops at the bad frame while the body goes on and on:
    // closing the request does not wait for its end.
    {"UncompressedLengthOverLimitThenEndlessBody",
     [](Connection& c, const Reply& r) {
       const std::string data = r.second.substr(8);
       c.Send(Head(200, "OK", std::string(), -1) + r.first +
              RawFrame(kMaxFrameLength + 1, static_cast<std::int32_t>(data.size()), data));
       c.Flood(std::size_t(1) << 30);
     },
     Line::kLargeSize, Kept::kFirstFrame, 1},
    {"CompressedLengthOverLimit",
     [](Connection& c, const Reply& r) {
       Answer(c, r.first + RawFrame(100, kMaxFrameLength + 1, r.second.substr(8)));
     },
     Line::kLargeSize, Kept::kFirstFrame, 1},
    {"UncompressedLengthNegative",
     [](Connection& c, const Reply& r) {
       const std::string data = r.second.substr(8);
       Answer(c, r.first + RawFrame(-1, static_cast<std::int32_t>(data.size()), data));
     },
     Line::kLargeSize, Kept::kFirstFrame, 1},
    {"CompressedLengthNegative",
     [](Connection& c, const Reply& r) {
       Answer(c, r.first + RawFrame(100, INT32_MIN, r.second.substr(8)));
     },
     Line::kLargeSize, Kept::kFirstFrame, 1},
    // The last frame announces more data than the body holds: the short
    // read goes on with what came, which is the whole zlib stream.
    {"CompressedLengthBeyondBodyEnd",
     [](Connection& c, const Reply& r) {
       const std::string data = r.second.substr(8);
       Answer(c, r.first + RawFrame(static_cast<std::int32_t>(r.secondText.size()),
                                    static_cast<std::int32_t>(data.size()) + 100, data));
     },
     Line::kNone, Kept::kAll, 1},
    // The first frame announces its own data and the whole second frame:
    // the second is read as trailing bytes of the first.
    {"CompressedLengthSwallowsNextFrame",
     [](Connection& c, const Reply& r) {
       const std::string data = r.first.substr(8);
       const std::string firstText = Blocks(r.firstRids);
       Answer(c, RawFrame(static_cast<std::int32_t>(firstText.size()),
                          static_cast<std::int32_t>(data.size() + r.second.size()), data) +
                     r.second);
     },
     Line::kNone, Kept::kFirstFrame, 1},
    // Bombs: 16 MiB of zeros in about 16 KiB, announced as 4 KiB, and as
    // the largest frame allowed.
    {"BombBeyondDeclaredLength",
     [](Connection& c, const Reply& r) {
       const std::string& data = ZeroBombData();
       Answer(c, r.first + RawFrame(4096, static_cast<std::int32_t>(data.size()), data));
     },
     Line::kUnCompress, Kept::kFirstFrame, 1},
    {"BombBeyondLimit",
     [](Connection& c, const Reply& r) {
       const std::string& data = ZeroBombData();
       Answer(c, r.first +
                     RawFrame(kMaxFrameLength, static_cast<std::int32_t>(data.size()), data));
     },
     Line::kUnCompress, Kept::kFirstFrame, 1},

    // Hostile replies, bounded by what the request asked.
    {"FortyFramesOf10MiBRecords",
     [](Connection& c, const Reply&) { Answer(c, FortyFramesOfRecords()); }, Line::kBound,
     Kept::kBounded, 1, nullptr, -1, &FortyFramesKept, &FortyFramesOfRecords},
    {"FortyFramesOf10MiBWithoutASong",
     [](Connection& c, const Reply&) { Answer(c, FortyFramesWithoutASong()); }, Line::kBound,
     Kept::kNoneOfGroup2, 1, nullptr, -1, nullptr, &FortyFramesWithoutASong},
    {"SixtyThousandRecordsNeverAsked",
     [](Connection& c, const Reply&) { Answer(c, SixtyThousandRecords()); }, Line::kBound,
     Kept::kBounded, 1, nullptr, -1, &SixtyThousandKept, &SixtyThousandRecords},
};

FaultServer& Server() {
  static FaultServer server;
  return server;
}

std::string BaseUrl() { return "http://127.0.0.1:" + std::to_string(Server().port()) + kPath; }

void PrepareHost() { PrepareHostOnce(BaseUrl(), kTransferTimeoutMs, kConnectTimeoutMs); }

class ServerFaultTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_NE(0, Server().port());
    PrepareHost();
    ASSERT_EQ(1, AfxGetFileCache()->ClearNameSpace(kNameSpace));
    // The service prepares its namespace first, as in a player that ran
    // queries before.
    AfxGetSongCache();
    for (int i = 0; i < kUserRecords; ++i) {
      const std::string text = "MUSICRID=" + UserRid(i) + "\r\nTAG=wma:mine;mv:none";
      ASSERT_EQ(1, AfxGetFileCache()->WriteData(kNameSpace, UserRid(i), text.data(),
                                                 static_cast<int>(text.size()), 1));
    }
    // Bodies made now do not count in the query's memory.
    ZeroBombData();
    if (GetParam().body) GetParam().body();
    logOffset_ = SizeOf(LogPath());
    ASSERT_EQ(1, AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, &observer_));
  }

  void TearDown() override {
    AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, &observer_);
    Server().EndRow();
    Server().Listen();  // after ConnectionRefused
  }

  testsupport::CompletionCollector observer_;  // files the rids of each message
  std::uintmax_t logOffset_ = 0;
};

TEST_P(ServerFaultTest, OneMessageWithTheRecordsBeforeTheFault) {
  const Row& row = GetParam();
  Server().SetScript([&row](Connection& c) {
    const int group = GroupOf(c.target());
    if (group == 0) return;  // not a request of ours: leave it unanswered
    const Reply reply = ReplyOf(group);
    if (group == 2 && row.group2) {
      row.group2(c, reply);
      return;
    }
    if (group == 1 && row.group1) {
      row.group1(c, reply);
      return;
    }
    Answer(c, reply.Body());
  });

  ResetPeakBytes();
  const std::size_t liveAtStart = LiveBytes();
  const Clock::time_point start = Clock::now();
  const long cookie = AfxGetSongCache()->ASYN_QuerySong(AllRids(), false);
  ASSERT_TRUE(observer_.WaitFor(cookie, kWaitMs)) << "no message within " << kWaitMs << " ms";
  const long long elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  ASSERT_TRUE(ZqThread::WaitForIdle(kWaitMs));
  const std::size_t peakBytes = PeakBytes() - liveAtStart;

  // One message, with the records that came before the fault.
  std::vector<std::string> expected = GroupRids(1);
  const Reply group2 = ReplyOf(2);
  if (row.kept == Kept::kAll) {
    expected.insert(expected.end(), group2.firstRids.begin(), group2.firstRids.end());
    expected.insert(expected.end(), group2.secondRids.begin(), group2.secondRids.end());
  } else if (row.kept == Kept::kFirstFrame) {
    expected.insert(expected.end(), group2.firstRids.begin(), group2.firstRids.end());
  } else if (row.kept == Kept::kBounded) {
    const std::vector<std::string> kept = row.group2Kept();
    expected.insert(expected.end(), kept.begin(), kept.end());
  }
  const bool group3Asked = row.kept != Kept::kGroup1Only;
  if (group3Asked) {
    for (const std::string& rid : GroupRids(3)) expected.push_back(rid);
  }
  const auto messages = observer_.MessagesOf(cookie);
  EXPECT_EQ(1, observer_.Total());
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(expected, messages[0]);

  // The server step's line.
  std::vector<std::string> expectedLines;
  if (const char* text = LineText(row.line)) {
    expectedLines.push_back(text);
    if (row.line == Line::kOpenFailed) expectedLines.back() += BaseUrl() + Join(GroupRids(2));
  }
  const std::vector<std::string> lines =
      ServerStepMessages(ReadFrom(LogPath(), logOffset_));
  EXPECT_EQ(expectedLines, lines);

  // The requests: each group once, group 2 as the row says, group 3 only
  // when opening group 2 did not fail; no connection without a request.
  const std::vector<std::string> targets = Server().Targets();
  int perGroup[4] = {0, 0, 0, 0};
  for (const std::string& target : targets) ++perGroup[GroupOf(target)];
  EXPECT_EQ(0, perGroup[0]);
  EXPECT_EQ(1, perGroup[1]);
  EXPECT_EQ(row.group2Requests, perGroup[2]);
  EXPECT_EQ(group3Asked ? 1 : 0, perGroup[3]);
  EXPECT_EQ(row.connections < 0 ? static_cast<int>(targets.size()) : row.connections,
            Server().Connections());
  EXPECT_EQ(kPath + Join(GroupRids(1)), targets.empty() ? std::string() : targets[0]);

  // The file cache holds what came, and the user's records.
  std::vector<std::string> keys;
  ASSERT_GE(AfxGetFileCache()->ListKeys(kNameSpace, &keys), 0);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> sortedExpected = expected;
  for (int i = 0; i < kUserRecords; ++i) sortedExpected.push_back(UserRid(i));
  std::sort(sortedExpected.begin(), sortedExpected.end());
  sortedExpected.erase(std::unique(sortedExpected.begin(), sortedExpected.end()),
                       sortedExpected.end());
  EXPECT_EQ(sortedExpected, keys);

  // Within the time-out and a second, and about two frames' buffers.
  EXPECT_LE(elapsedMs, kBoundMs);
  EXPECT_LE(peakBytes, kPeakBytes);

  std::printf("[row] %s: messages %zu, records %zu, group 2 requests %d, log \"%s\", "
              "elapsed %lld ms (bound %d ms), peak %zu KiB\n",
              row.name, messages.size(), messages[0].size(), perGroup[2],
              lines.empty()                ? ""
              : row.line == Line::kOpenFailed ? "OpenFile Failed <URL of group 2>"
                                              : lines[0].c_str(),
              elapsedMs, kBoundMs, peakBytes / 1024);
}

INSTANTIATE_TEST_SUITE_P(Rows, ServerFaultTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
