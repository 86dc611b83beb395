// Record blocks of a decoded reply text and the key=value lines inside them.
//
// Blocks: a reply text is a run of blocks, each followed by the separator
// CR LF CR LF, which belongs to neither block. Only a block followed by a
// separator counts. An empty block (a separator right at the start of what
// is left) ends the reading of the text, even if more blocks follow.
//
// Pairs: lines end at LF, and the last line needs none. A line holds a pair
// when it contains "=": the key is what stands before the first "=", the
// value what follows it, less one trailing CR. Lines without "=" are
// skipped.
//
// A block names a song when its first pair has the key MUSICRID in any
// letter case (as StringUtility::Str2Upper gives it) and a value that is
// neither empty nor "MUSIC_0".
//
// Everything here reads only its arguments and is safe for concurrent use.
#ifndef ZQSONGCACHE_PROTOCOL_REPLYBLOCKS_H_
#define ZQSONGCACHE_PROTOCOL_REPLYBLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

// Cuts the block that starts at position into block and advances position
// past its separator. Returns 1 when a block was cut; 0, with block empty,
// when no block is left.
std::int32_t GetNextBlock(const std::string& text, std::size_t& position, std::string& block);

// Reads the next pair from in into key and value. Returns 0, leaving key
// and value as they were, when the stream holds no further pair.
std::int32_t ReadKeyValue(std::istream& in, std::string& key, std::string& value);

namespace zqsongcache {

// The next pair of text from position on, as ReadKeyValue reads it from a
// stream over the same text; position moves past the pair's line. Returns
// false when no further pair follows. key and value point into text.
bool NextKeyValue(std::string_view text, std::size_t& position, std::string_view& key,
                  std::string_view& value);

// Whether StringUtility::Str2Upper of key is "MUSICRID".
bool IsMusicRidKey(std::string_view key);

// Calls onBlock, in order, with every block of text that names a song.
void ForEachSongBlock(const std::string& text,
                      const std::function<void(const std::string& block)>& onBlock);
// The same, handing on each block as a view into text, valid as long as
// text is.
void ForEachSongBlockView(std::string_view text,
                          const std::function<void(std::string_view block)>& onBlock);
// The same while onBlock returns true: the first false ends the walk.
// Returns false when onBlock ended it.
bool ForEachSongBlockViewWhile(std::string_view text,
                               const std::function<bool(std::string_view block)>& onBlock);

}  // namespace zqsongcache

// Programs outside the library (tools, benchmarks) name these without the
// namespace.
using zqsongcache::ForEachSongBlock;
using zqsongcache::ForEachSongBlockView;

#endif  // ZQSONGCACHE_PROTOCOL_REPLYBLOCKS_H_
