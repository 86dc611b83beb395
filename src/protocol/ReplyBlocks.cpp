#include "protocol/ReplyBlocks.h"

#include <string_view>

#include "StringUtility.h"
#include "common/TextScan.h"

namespace zqsongcache {

namespace {

constexpr std::size_t kBlockSeparatorSize = 4;

// The 8 bytes of "MUSICRID" as one word, to compare an upper-cased key with.
constexpr std::uint64_t kMusicRidWord = textscan::PackWord("MUSICRID", 8, 0);

// Whether a block whose first pair this is names a song.
bool NamesSong(std::string_view key, std::string_view value) {
  return !value.empty() && value != "MUSIC_0" && IsMusicRidKey(key);
}

}  // namespace

bool NextKeyValue(std::string_view text, std::size_t& position, std::string_view& key,
                  std::string_view& value) {
  if (position >= text.size()) return false;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* line = begin + position;
  for (;;) {
    // The line's first "=" ends its key, unless the line's LF comes first.
    const char* const stop = textscan::FindKeyEnd(line, end);
    if (stop == end) {  // the last line, without "="
      position = text.size();
      return false;
    }
    if (*stop == '\n') {  // a line without "="
      line = stop + 1;
      if (line == end) {
        position = text.size();
        return false;
      }
      continue;
    }
    const char* const valueBegin = stop + 1;
    const char* const lf = textscan::FindLf(valueBegin, end, begin);
    const char* valueEnd = lf == nullptr ? end : lf;
    if (valueEnd != valueBegin && valueEnd[-1] == '\r') --valueEnd;
    key = std::string_view(line, static_cast<std::size_t>(stop - line));
    value = std::string_view(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin));
    position = lf == nullptr ? text.size() : static_cast<std::size_t>(lf + 1 - begin);
    return true;
  }
}

bool IsMusicRidKey(std::string_view key) {
  // A key of bytes below 128 is upper-cased here, by Str2Upper's rule (a-z
  // to A-Z, every other byte kept), without a call into the host library.
  textscan::UpperWords words;
  if (key.size() == 8 && textscan::UpperKeyWords(key.data(), 8, key.data() + 8, &words)) {
    return words.low == kMusicRidWord;
  }
  // A key of bytes below 128 matches only with its 8 letters; one holding a
  // byte of 128 or above is upper-cased by the host's own rule.
  for (const char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return StringUtility::Str2Upper(std::string(key)) == "MUSICRID";
    }
  }
  return false;
}

bool ForEachSongBlockViewWhile(std::string_view text,
                               const std::function<bool(std::string_view block)>& onBlock) {
  // The blocks that GetNextBlock cuts, without copying them.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* position = begin;
  while (position < end) {
    const char* const separator = textscan::FindBlockSeparator(position, end);
    if (separator == nullptr || separator == position) return true;
    const std::string_view block(position, static_cast<std::size_t>(separator - position));
    position = separator + kBlockSeparatorSize;
    std::size_t line = 0;
    std::string_view key;
    std::string_view value;
    if (NextKeyValue(block, line, key, value) && NamesSong(key, value) && !onBlock(block)) {
      return false;
    }
  }
  return true;
}

void ForEachSongBlockView(std::string_view text,
                          const std::function<void(std::string_view block)>& onBlock) {
  ForEachSongBlockViewWhile(text, [&onBlock](std::string_view block) {
    onBlock(block);
    return true;
  });
}

void ForEachSongBlock(const std::string& text,
                      const std::function<void(const std::string& block)>& onBlock) {
  ForEachSongBlockView(text, [&onBlock](std::string_view block) { onBlock(std::string(block)); });
}

}  // namespace zqsongcache

using namespace zqsongcache;

std::int32_t GetNextBlock(const std::string& text, std::size_t& position, std::string& block) {
  block.clear();
  if (position >= text.size()) return 0;
  const char* const begin = text.data();
  const char* const separator =
      textscan::FindBlockSeparator(begin + position, begin + text.size());
  // No separator: the rest is no block. A separator right here: an empty
  // block, which ends the reading of the text.
  if (separator == nullptr || separator == begin + position) return 0;
  const std::size_t end = static_cast<std::size_t>(separator - begin);
  block.assign(text, position, end - position);
  position = end + kBlockSeparatorSize;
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
