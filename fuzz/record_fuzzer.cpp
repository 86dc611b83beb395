// Parses any byte sequence as a record text, as one read back from the
// file cache, and as a reply frame's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/ResponseBlocks.h"
#include "record/RecordParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CCacheSongInfo record{std::string()};
  FillRecord(record, text);
  if (record.GetFormatCodes().size() !=
      static_cast<std::size_t>(record.GetFormatEnd() - record.GetFormatBegin())) {
    __builtin_trap();
  }
  for (auto entry = record.GetFormatBegin(); entry != record.GetFormatEnd(); ++entry) {
    if (entry->format < 1 || entry->format > 15) __builtin_trap();
  }
  ForEachSongBlock(text, [](const std::string& block) {
    if (block.empty() || block.find("\r\n\r\n") != std::string::npos) __builtin_trap();
  });
  return 0;
}
