// Feeds any byte sequence to the reply decoder as a server reply, then the
// kept blocks to the record parser: no input may read out of bounds,
// allocate before a frame's lengths are checked, or crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/ReplyReader.h"
#include "protocol/ResponseBlocks.h"
#include "record/RecordParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t offset = 0;
  // Delivers the next bytes asked for, fewer only at the end of the input.
  const ReplyReadFunction read = [&](void* buffer, std::int32_t* count) -> int {
    const std::size_t wanted = *count < 0 ? 0 : static_cast<std::size_t>(*count);
    const std::size_t available = size - offset;
    const std::size_t given = wanted < available ? wanted : available;
    if (given > 0) std::memcpy(buffer, data + offset, given);
    offset += given;
    *count = static_cast<std::int32_t>(given);
    return given > 0 ? 1 : 0;
  };
  ReadReplyFrames(read, [](const FrameInfo& frame, const std::string& text) {
    if (static_cast<std::int32_t>(text.size()) != frame.produced ||
        frame.produced > frame.uncompressedLength) {
      __builtin_trap();
    }
    ForEachSongBlock(text, [](const std::string& block) {
      CCacheSongInfo record{std::string()};
      FillRecord(record, block);
    });
  });
  return 0;
}
