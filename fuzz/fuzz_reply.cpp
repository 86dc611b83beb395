// A whole server reply through the library's fetch-and-decode path: a query
// of ASYN_QuerySong (file cache, server requests in groups of ten, frame
// reader with ZqLib's decompressor, block reader, record parser, write-back,
// completion message) against the fuzz host, whose HTTP manager serves the
// input to every request.
//
// Input: one byte of options, then the reply body.
//   bits 0-1  the groups of ten asked (1 to 3)
//   bits 2-3  the request whose OpenFile fails (0: none)
//   bit 4     reads of more than 4 bytes deliver only half (short reads)
//   bit 5     skipCache
//   bit 6     two of the rids are in the file cache
//
// Checked against a second reading of the reply (support/Reference.cpp):
// exactly one message with the query's cookie; exactly the records that the
// cached texts and the reply's frames hold, in order, none invented or
// lost, each parsed as it should be, within each request's bound (per rid
// asked: ten records and 256 KiB of record text; 32 MiB of announced frame
// lengths); one write-back per record; one log line per failed or bounded
// request with the right message; every opened request closed once; no
// read larger than a frame may be (10 MiB).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Check.h"
#include "FuzzHost.h"
#include "Reference.h"
#include "SongCache.h"
#include "common/SongCacheNames.h"

namespace {

const char* const kNameSpace = kSongCacheNameSpace;
const char kServerStep[] = "CQuerySongBase::QueryFromServer";
const char kBoundMessage[] = "ReadData bound reached, rest of reply dropped";
// A request's bound, per rid asked and in all.
constexpr std::size_t kRecordsPerRid = 10;
constexpr std::size_t kRecordBytesPerRid = 256 * 1024;
constexpr std::uint64_t kReplyBytes = 32 * 1024 * 1024;

std::string CachedText(const std::string& rid) {
  return "MUSICRID=" + rid + "\r\nTAG=wma:cached;mv:1\r\nWMA96=S1:1|S2:2|SIZE:3|BT:4";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const int groups = 1 + (options & 3) % 3;
  const int failOpenAt = (options >> 2) & 3;
  const bool shortReads = (options & 0x10) != 0;
  const bool skipCache = (options & 0x20) != 0;
  const bool cached = (options & 0x40) != 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzzhost::Reset();
  fuzzhost::State& host = fuzzhost::Host();
  host.http.script.body = body;
  host.http.script.failOpenAt = failOpenAt;
  host.http.script.shortReads = shortReads;

  // Enough rids for the groups asked, with the cached ones on top.
  std::vector<std::string> rids;
  const int count = 10 * (groups - 1) + 3 + (cached ? 2 : 0);
  for (int i = 0; i < count; ++i) rids.push_back("MUSIC_" + std::to_string(1001 + i));
  std::vector<std::string> cachedTexts;
  if (cached) {
    for (const int i : {1, 4}) host.cache[{kNameSpace, rids[i]}] = CachedText(rids[i]);
  }

  // What should come of it.
  std::vector<std::string> wantTexts;
  std::vector<std::string> pending;
  for (const std::string& rid : rids) {
    const auto hit = host.cache.find({kNameSpace, rid});
    if (!skipCache && hit != host.cache.end()) {
      wantTexts.push_back(hit->second);
    } else {
      pending.push_back(rid);
    }
  }
  std::vector<std::string> wantFailures;
  const int requests = static_cast<int>((pending.size() + 9) / 10);
  int wantOpened = 0;
  for (int group = 0; group < requests; ++group) {
    if (group + 1 == failOpenAt) {
      std::string ids;
      for (std::size_t i = group * 10; i < pending.size() && i < group * 10 + 10u; ++i) {
        ids += (ids.empty() ? "" : ",") + pending[i];
      }
      wantFailures.push_back("OpenFile Failed \n" + ids);  // checked by prefix and suffix
      break;
    }
    ++wantOpened;
    const std::size_t asked = std::min<std::size_t>(10, pending.size() - group * 10);
    std::size_t offset = 0;
    const ref::Frames frames = ref::ReadFrames([&](void* buffer, std::int32_t* n) -> int {
      std::size_t wanted = *n < 0 ? 0 : static_cast<std::size_t>(*n);
      if (shortReads && wanted > 4) wanted /= 2;
      const std::size_t given = std::min(wanted, body.size() - offset);
      if (given > 0) body.copy(static_cast<char*>(buffer), given, offset);
      offset += given;
      *n = static_cast<std::int32_t>(given);
      return given > 0 ? 1 : 0;
    }, kReplyBytes);
    // Blocks are kept while the request's bound holds them; the first that
    // it cannot hold ends the reply, later frames and their faults unread.
    std::size_t records = asked * kRecordsPerRid;
    std::size_t bytes = asked * kRecordBytesPerRid;
    bool bounded = false;
    for (const std::string& text : frames.texts) {
      for (const std::string& block : ref::SongBlocks(text)) {
        if (records == 0 || block.size() > bytes) {
          bounded = true;
          break;
        }
        --records;
        bytes -= block.size();
        wantTexts.push_back(block);
      }
      if (bounded) break;
    }
    if (bounded || frames.bounded) {
      wantFailures.push_back(kBoundMessage);
    } else if (!frames.stopMessage.empty()) {
      wantFailures.push_back(frames.stopMessage);
    }
  }

  const long cookie = AfxGetSongCache()->ASYN_QuerySong(rids, skipCache);

  // One message, with the cookie and the records.
  FUZZ_CHECK(host.threadsStarted == 1 && host.runnersFreed == 1);
  FUZZ_CHECK(host.messages.size() == 1);
  const fuzzhost::Message& message = host.messages[0];
  FUZZ_CHECK(message.topic == ZQ_SONG_CACHE_TOPIC && message.param == 0);
  FUZZ_CHECK(message.valueCount == 2 && message.cookieIsLong && message.recordsAreVector);
  FUZZ_CHECK(message.cookie == cookie);
  FUZZ_CHECK(message.records.size() == wantTexts.size());
  for (std::size_t i = 0; i < wantTexts.size(); ++i) {
    FUZZ_CHECK(message.records[i] != nullptr);
    ref::CheckRecord(*message.records[i], ref::ParseRecord(wantTexts[i]));
  }

  // Every record text written back once, as it came, under its rid.
  FUZZ_CHECK(host.writes.size() == wantTexts.size());
  for (std::size_t i = 0; i < wantTexts.size(); ++i) {
    FUZZ_CHECK(host.writes[i].nameSpace == kNameSpace && host.writes[i].flags == 1);
    FUZZ_CHECK(host.writes[i].data == wantTexts[i]);
    FUZZ_CHECK(host.writes[i].key == ref::ParseRecord(wantTexts[i]).rid);
  }
  FUZZ_CHECK(host.reads == (skipCache ? 0 : count));

  // Requests: opened and closed in pairs, no read past a frame's limit.
  FUZZ_CHECK(host.http.opened == wantOpened && host.http.closed == wantOpened);
  FUZZ_CHECK(!host.http.open && host.http.badHandleUses == 0);
  FUZZ_CHECK(host.http.largestAsk <= 10485760);

  // The log: the request's two lines around one line per failed request.
  FUZZ_CHECK(host.log.size() == 2 + wantFailures.size());
  FUZZ_CHECK(host.log.front().operation == "CSongCacheImpl::PrintAsynQueryLog");
  FUZZ_CHECK(host.log.back().operation == "CSongCacheImpl::ASYN_QuerySong");
  for (std::size_t i = 0; i < wantFailures.size(); ++i) {
    const fuzzhost::LogLine& line = host.log[1 + i];
    FUZZ_CHECK(line.file == "SongCacheLog.txt" && line.operation == kServerStep);
    FUZZ_CHECK(line.format == "%s");
    const std::string& want = wantFailures[i];
    const std::size_t split = want.find('\n');
    if (split == std::string::npos) {
      FUZZ_CHECK(line.message == want);
    } else {
      const std::string prefix = want.substr(0, split);
      const std::string ids = want.substr(split + 1);
      FUZZ_CHECK(line.message.compare(0, prefix.size(), prefix) == 0);
      FUZZ_CHECK(line.message.size() >= prefix.size() + ids.size() &&
                 line.message.compare(line.message.size() - ids.size(), ids.size(), ids) == 0);
    }
  }
  FUZZ_CHECK(host.hostLog.empty());
  return 0;
}
