// Reading the search server's reply: a run of frames, each a header of two
// little-endian signed 32-bit lengths (uncompressed, compressed) followed
// by that many bytes of zlib data. See docs/reply-format.md.
#ifndef ZQSONGCACHE_PROTOCOL_REPLYREADER_H_
#define ZQSONGCACHE_PROTOCOL_REPLYREADER_H_

#include <cstdint>
#include <functional>
#include <string>

namespace zqsongcache {

// Each length of a frame header lies between 0 and this, inclusive.
constexpr std::int32_t kMaxFrameLength = 10485760;  // 10 MiB
// Size of each of the two header fields.
constexpr std::int32_t kFrameHeaderFieldSize = 4;

// Why the reading of a reply stopped.
enum class ReplyStop {
  kNone,             // not stopped by the reply: the caller of ReadReplyFramesWhile
                     // ended the reading (never returned by ReadReplyFrames)
  kEnd,              // no further frame: the first header field is not whole
  kShortHeader,      // the second header field is not whole
  kLargeSize,        // a length above kMaxFrameLength or below 0
  kShortData,        // the compressed data did not come, not a byte of it
  kUnCompressError,  // the decompressor refused the data
};

// The log message of a stop, or null for kEnd, which is not logged.
const char* ReplyStopMessage(ReplyStop stop);

// What a frame announced and what came of it.
struct FrameInfo {
  std::int32_t uncompressedLength = 0;
  std::int32_t compressedLength = 0;
  std::int32_t bytesRead = 0;  // compressed bytes that came
  std::int32_t produced = 0;   // bytes the decompressor produced
};

// Reads up to *count bytes into buffer; on a non-zero result *count holds
// the number delivered. Every call asks for the next bytes of the reply.
using ReplyReadFunction = std::function<int(void* buffer, std::int32_t* count)>;
// Receives each decoded frame's text, which it may take (move from).
using FrameFunction = std::function<void(const FrameInfo& frame, std::string& text)>;

// Reads frames through read until the reply ends or a frame fails, handing
// each decoded text to onFrame, and returns why it stopped. When
// failedFrame is not null it receives what the stopping frame announced.
// Nothing is allocated for a frame before both of its lengths are checked.
// A frame takes at most two buffers at a time, its compressed data and its
// text, each at the size announced; the text is decoded in place.
ReplyStop ReadReplyFrames(const ReplyReadFunction& read, const FrameFunction& onFrame,
                          FrameInfo* failedFrame = nullptr);

// Whether the reading goes on: asked with a frame's checked lengths, before
// anything is allocated for it (only the lengths are filled in).
using FrameAdmitFunction = std::function<bool(const FrameInfo& frame)>;
// Receives a decoded frame's text, as FrameFunction does, and says whether
// the reading goes on.
using FrameTakeFunction = std::function<bool(const FrameInfo& frame, std::string& text)>;

// ReadReplyFrames, with the caller deciding before and after each frame
// whether the reading goes on. When admit or onFrame says no, the reading
// stops there and ReplyStop::kNone is returned; failedFrame, when not null,
// receives that frame. A refused frame's data is not read.
ReplyStop ReadReplyFramesWhile(const ReplyReadFunction& read, const FrameAdmitFunction& admit,
                               const FrameTakeFunction& onFrame, FrameInfo* failedFrame = nullptr);

}  // namespace zqsongcache

// Programs outside the library (tools, benchmarks) name these without the
// namespace.
using zqsongcache::FrameFunction;
using zqsongcache::FrameInfo;
using zqsongcache::kFrameHeaderFieldSize;
using zqsongcache::kMaxFrameLength;
using zqsongcache::ReadReplyFrames;
using zqsongcache::ReplyReadFunction;
using zqsongcache::ReplyStop;
using zqsongcache::ReplyStopMessage;

#endif  // ZQSONGCACHE_PROTOCOL_REPLYREADER_H_
