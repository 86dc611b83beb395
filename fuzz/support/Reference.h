// A second reading of the reply and record formats, written apart from the
// library (from docs/reply-format.md and the record format), so that the
// fuzz targets can compare what the library made of an input with what it
// should have made. Kept plain and slow on purpose.
#ifndef ZQ_FUZZ_REFERENCE_H_
#define ZQ_FUZZ_REFERENCE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CacheSongInfo.h"

namespace ref {

// Reads up to *count bytes of a reply into buffer; on a non-zero result
// *count holds the number delivered.
using ReadFunction = std::function<int(void* buffer, std::int32_t* count)>;

// The texts of the frames of a reply, decoded with ZqLib's decompressor,
// and the message logged where the reading stopped (empty at the normal
// end of the reply). The reading also stops, with bounded set and no
// message, before a frame whose two lengths would take the sum of all the
// frames' lengths past replyBytes.
struct Frames {
  std::vector<std::string> texts;
  std::string stopMessage;
  bool bounded = false;
};
Frames ReadFrames(const ReadFunction& read, std::uint64_t replyBytes = UINT64_MAX);

// The blocks of a reply text in order, each followed by CR LF CR LF in the
// text; reading stops at an empty block or where no separator follows.
std::vector<std::string> Blocks(const std::string& text);

struct Pair {
  std::string key;
  std::string value;
};
// The key=value pairs of a text, line by line (lines end at LF).
std::vector<Pair> Pairs(const std::string& text);

// The blocks of text whose first pair names a song.
std::vector<std::string> SongBlocks(const std::string& text);

// What a stream's extraction of a double gives for text, 0.0 on failure.
double Str2Double(const std::string& text);

struct Format {
  std::int32_t code = 0;
  std::string rid;
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  std::uint32_t size = 0;
  std::int32_t bt = 0;
};
// Reads a format descriptor into entry; false when it is rejected.
bool ParseFormat(const std::string& descriptor, Format& entry);

struct Record {
  std::string rid;
  std::string tag;
  std::string mvProvider;
  std::string uploadUser;
  std::string uploadTime;
  std::vector<Format> formats;
};
Record ParseRecord(const std::string& text);

// Traps unless got holds exactly what want holds, through the record
// interface (GetFormat and GetFormatCodes included).
void CheckRecord(const ICacheSongInfo& got, const Record& want);

// True when needle occurs in haystack (the empty text always does).
bool Contains(const std::string& haystack, const std::string& needle);

}  // namespace ref

#endif  // ZQ_FUZZ_REFERENCE_H_
