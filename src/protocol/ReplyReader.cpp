#include "protocol/ReplyReader.h"

#include <memory>
#include <new>

#include "Memzip.h"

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
// next frame may follow.
ReplyStop ReadOneFrame(const ReplyReadFunction& read, const FrameFunction& onFrame,
                       FrameInfo* frame) {
  if (!ReadLength(read, &frame->uncompressedLength)) return ReplyStop::kEnd;
  if (!ReadLength(read, &frame->compressedLength)) return ReplyStop::kShortHeader;
  if (!LengthInRange(frame->uncompressedLength) || !LengthInRange(frame->compressedLength)) {
    return ReplyStop::kLargeSize;
  }

  // Both lengths are checked: at most 10 MiB each. One byte more than
  // announced keeps a zero-length buffer addressable.
  std::string text;
  {
    std::unique_ptr<unsigned char[]> input(
        new unsigned char[static_cast<std::size_t>(frame->compressedLength) + 1]);
    std::unique_ptr<unsigned char[]> output(
        new unsigned char[static_cast<std::size_t>(frame->uncompressedLength) + 1]);
    std::int32_t count = frame->compressedLength;
    if (read(input.get(), &count) == 0 || count <= 0) return ReplyStop::kShortData;
    // A short read goes on with the bytes that came.
    frame->bytesRead = count < frame->compressedLength ? count : frame->compressedLength;
    int produced = frame->uncompressedLength;
    if (Memzip::UnCompress(output.get(), &produced, input.get(), frame->bytesRead) !=
            Memzip::ZIP_OK ||
        produced < 0 || produced > frame->uncompressedLength) {
      return ReplyStop::kUnCompressError;
    }
    frame->produced = produced;
    text.assign(reinterpret_cast<const char*>(output.get()), static_cast<std::size_t>(produced));
  }
  // The frame's buffers are gone before its text is parsed.
  onFrame(*frame, text);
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

ReplyStop ReadReplyFrames(const ReplyReadFunction& read, const FrameFunction& onFrame,
                          FrameInfo* failedFrame) {
  for (;;) {
    FrameInfo frame;
    const ReplyStop stop = ReadOneFrame(read, onFrame, &frame);
    if (stop != ReplyStop::kNone) {
      if (failedFrame != nullptr) *failedFrame = frame;
      return stop;
    }
  }
}
