#include "protocol/ReplyReader.h"

#include <memory>
#include <new>
#include <string>

#include "Memzip.h"

namespace zqsongcache {

namespace {

// Reads one header field: a little-endian signed 32-bit integer. Returns
// false when the four bytes did not all come.
bool ReadLength(const ReplyReadFunction& read, std::int32_t* length) {
  unsigned char bytes[kFrameHeaderFieldSize] = {0, 0, 0, 0};
  std::int32_t count = kFrameHeaderFieldSize;
  if (read(bytes, &count) == 0 || count < kFrameHeaderFieldSize) return false;
  const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) |
                              (static_cast<std::uint32_t>(bytes[1]) << 8) |
                              (static_cast<std::uint32_t>(bytes[2]) << 16) |
                              (static_cast<std::uint32_t>(bytes[3]) << 24);
  *length = static_cast<std::int32_t>(value);
  return true;
}

bool LengthInRange(std::int32_t length) { return length >= 0 && length <= kMaxFrameLength; }

// Reads, decodes and hands on one frame. Returns ReplyStop::kNone when the
// next frame may follow; *goOn is false when admit or onFrame ended the
// reading.
ReplyStop ReadOneFrame(const ReplyReadFunction& read, const FrameAdmitFunction& admit,
                       const FrameTakeFunction& onFrame, FrameInfo* frame, bool* goOn) {
  if (!ReadLength(read, &frame->uncompressedLength)) return ReplyStop::kEnd;
  if (!ReadLength(read, &frame->compressedLength)) return ReplyStop::kShortHeader;
  if (!LengthInRange(frame->uncompressedLength) || !LengthInRange(frame->compressedLength)) {
    return ReplyStop::kLargeSize;
  }
  if (admit && !admit(*frame)) {
    *goOn = false;
    return ReplyStop::kNone;
  }

  // Both lengths are checked: at most 10 MiB each. The text is decoded in
  // place, into room for the announced length.
  std::string text;
  {
    // One byte more than announced keeps a zero-length buffer addressable.
    std::unique_ptr<unsigned char[]> input(
        new unsigned char[static_cast<std::size_t>(frame->compressedLength) + 1]);
    std::int32_t count = frame->compressedLength;
    if (read(input.get(), &count) == 0 || count <= 0) return ReplyStop::kShortData;
    // A short read goes on with the bytes that came.
    frame->bytesRead = count < frame->compressedLength ? count : frame->compressedLength;
    text.resize(static_cast<std::size_t>(frame->uncompressedLength));
    unsigned char spare = 0;
    unsigned char* const output =
        text.empty() ? &spare : reinterpret_cast<unsigned char*>(&text[0]);
    int produced = frame->uncompressedLength;
    if (Memzip::UnCompress(output, &produced, input.get(), frame->bytesRead) != Memzip::ZIP_OK ||
        produced < 0 || produced > frame->uncompressedLength) {
      return ReplyStop::kUnCompressError;
    }
    frame->produced = produced;
    text.resize(static_cast<std::size_t>(produced));
    // A text much shorter than announced gives back the room it did not
    // use: whoever keeps the text keeps no more than twice its bytes.
    if (text.size() < text.capacity() / 2) text.shrink_to_fit();
  }
  // The compressed data is gone before the text is parsed.
  if (!onFrame(*frame, text)) *goOn = false;
  return ReplyStop::kNone;
}

}  // namespace

const char* ReplyStopMessage(ReplyStop stop) {
  switch (stop) {
    case ReplyStop::kNone:
    case ReplyStop::kEnd:
      return nullptr;
    case ReplyStop::kShortHeader:
      return "ReadData Failed1";
    case ReplyStop::kLargeSize:
      return "ReadData large size!";
    case ReplyStop::kShortData:
      return "ReadData Failed2";
    case ReplyStop::kUnCompressError:
      return "ReadData UnCompress err";
  }
  return nullptr;
}

ReplyStop ReadReplyFramesWhile(const ReplyReadFunction& read, const FrameAdmitFunction& admit,
                               const FrameTakeFunction& onFrame, FrameInfo* failedFrame) {
  for (;;) {
    FrameInfo frame;
    bool goOn = true;
    const ReplyStop stop = ReadOneFrame(read, admit, onFrame, &frame, &goOn);
    if (stop != ReplyStop::kNone || !goOn) {
      if (failedFrame != nullptr) *failedFrame = frame;
      return stop;
    }
  }
}

ReplyStop ReadReplyFrames(const ReplyReadFunction& read, const FrameFunction& onFrame,
                          FrameInfo* failedFrame) {
  return ReadReplyFramesWhile(
      read, FrameAdmitFunction(),
      [&onFrame](const FrameInfo& frame, std::string& text) {
        onFrame(frame, text);
        return true;
      },
      failedFrame);
}

}  // namespace zqsongcache
