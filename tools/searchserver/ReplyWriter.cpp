/*
 * Packs record blocks into a reply of one or more compressed frames. PackReply gathers blocks in a
 * text buffer and, when the block count or the length limit is reached, has PackFrame compress it
 * and appends the result.
 */
#include "ReplyWriter.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

#include "codec/SongCacheCodec.h"

namespace songcache {

namespace {

const char kSeparator[] = "\r\n\r\n";
constexpr std::size_t kSeparatorLength = 4;

// Shifting gives the same byte order on every host: 300 becomes 2C 01 00 00.
void AppendLength(std::string* out, std::int32_t length) {
  const std::uint32_t value = static_cast<std::uint32_t>(length);
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

std::string PackFrame(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(kMaxFrameLength)) {
    throw std::length_error("a frame's text of " + std::to_string(text.size()) + " bytes is too long");
  }
  // The worst case size, so compress2 cannot run out of room; it then sets compressedLength to the
  // size used.
  uLongf compressedLength = compressBound(static_cast<uLong>(text.size()));
  std::string compressed(compressedLength, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&compressed[0]), &compressedLength,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib could not compress a frame");
  }
  compressed.resize(compressedLength);
  std::string frame;
  frame.reserve(2 * kFrameHeaderFieldSize + compressed.size());
  AppendLength(&frame, static_cast<std::int32_t>(text.size()));
  AppendLength(&frame, static_cast<std::int32_t>(compressed.size()));
  frame += compressed;
  return frame;
}

std::string PackReply(const std::vector<const std::string*>& blocks, int recordsPerFrame,
                      int* frames) {
  if (recordsPerFrame < 1) recordsPerFrame = 1;
  std::string reply;
  std::string text;
  int inFrame = 0;
  int count = 0;
  auto flush = [&] {
    if (inFrame == 0) return;
    reply += PackFrame(text);
    text.clear();
    inFrame = 0;
    ++count;
  };
  for (const std::string* block : blocks) {
    // Checked before appending, so a full frame goes out without this block. A block too long by
    // itself still gets a frame of its own, and PackFrame throws.
    if (inFrame > 0 && text.size() + block->size() + kSeparatorLength >
                           static_cast<std::size_t>(kMaxFrameLength)) {
      flush();
    }
    text += *block;
    text.append(kSeparator, kSeparatorLength);
    if (++inFrame == recordsPerFrame) flush();
  }
  // Sends the partly filled last frame: 5 blocks at 2 per frame make 3 frames.
  flush();
  if (frames != nullptr) *frames = count;
  return reply;
}

}  // namespace songcache
