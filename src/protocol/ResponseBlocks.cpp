#include "protocol/ResponseBlocks.h"

#include <sstream>

#include "StringUtility.h"

namespace {

const char kBlockSeparator[] = "\r\n\r\n";
constexpr std::size_t kBlockSeparatorSize = 4;

}  // namespace

std::int32_t GetNextBlock(const std::string& text, std::size_t& position, std::string& block) {
  block.clear();
  if (position >= text.size()) return 0;
  const std::size_t separator = text.find(kBlockSeparator, position, kBlockSeparatorSize);
  // No separator: the rest is no block. A separator right here: an empty
  // block, which ends the reading of the text.
  if (separator == std::string::npos || separator == position) return 0;
  block.assign(text, position, separator - position);
  position = separator + kBlockSeparatorSize;
  return 1;
}

std::int32_t ReadKeyValue(std::istream& in, std::string& key, std::string& value) {
  std::string line;
  for (;;) {
    if (!in.good()) return 0;
    std::getline(in, line);
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    key.assign(line, 0, equals);
    value.assign(line, equals + 1, std::string::npos);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return 1;
  }
}

void ForEachSongBlock(const std::string& text,
                      const std::function<void(const std::string& block)>& onBlock) {
  std::size_t position = 0;
  std::string block;
  std::string key;
  std::string value;
  while (GetNextBlock(text, position, block) == 1) {
    std::istringstream in(block);
    if (ReadKeyValue(in, key, value) == 1 && StringUtility::Str2Upper(key) == "MUSICRID" &&
        !value.empty() && value != "MUSIC_0") {
      onBlock(block);
    }
  }
}
