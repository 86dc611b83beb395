#include "protocol/ResponseBlocks.h"

#include <string_view>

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

bool NextKeyValue(std::string_view text, std::size_t& position, std::string_view& key,
                  std::string_view& value) {
  while (position < text.size()) {
    const std::size_t end = text.find('\n', position);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    const std::string_view line = text.substr(position, stop - position);
    position = end == std::string_view::npos ? text.size() : end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    key = line.substr(0, equals);
    value = line.substr(equals + 1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    return true;
  }
  return false;
}

std::string_view UpperKey::Of(std::string_view key) {
  if (key.size() <= kSmall) {
    std::size_t i = 0;
    for (; i < key.size(); ++i) {
      const char c = key[i];
      if (static_cast<unsigned char>(c) >= 0x80) break;
      small_[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (i == key.size()) return std::string_view(small_, key.size());
  }
  large_ = StringUtility::Str2Upper(std::string(key));
  return large_;
}

void ForEachSongBlockView(std::string_view text,
                          const std::function<void(std::string_view block)>& onBlock) {
  // The blocks that GetNextBlock cuts, without copying them.
  const std::string_view separator(kBlockSeparator, kBlockSeparatorSize);
  UpperKey upper;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t end = text.find(separator, position);
    if (end == std::string_view::npos || end == position) return;
    const std::string_view block = text.substr(position, end - position);
    position = end + kBlockSeparatorSize;
    std::size_t line = 0;
    std::string_view key;
    std::string_view value;
    if (NextKeyValue(block, line, key, value) && !value.empty() && value != "MUSIC_0" &&
        upper.Of(key) == "MUSICRID") {
      onBlock(block);
    }
  }
}

void ForEachSongBlock(const std::string& text,
                      const std::function<void(const std::string& block)>& onBlock) {
  ForEachSongBlockView(text, [&onBlock](std::string_view block) { onBlock(std::string(block)); });
}
