// Record blocks of a decoded reply text and the key=value lines inside them.
//
// A reply text is a run of blocks, each followed by the separator CR LF CR
// LF. Lines end at LF; a line holds a pair when it contains "=": the key is
// what stands before the first "=", the value what follows it, less one
// trailing CR.
#ifndef ZQSONGCACHE_PROTOCOL_RESPONSEBLOCKS_H_
#define ZQSONGCACHE_PROTOCOL_RESPONSEBLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

class CQuerySongBase;

// Cuts the block that starts at position into block and advances position
// past its separator. Returns 0, with block empty, when no block is left:
// at the end of the text, when no separator follows, or when the block
// would be empty (which ends the reading of the text).
std::int32_t GetNextBlock(const std::string& text, std::size_t& position, std::string& block);

// Reads the next line holding "=" from in into key and value, skipping
// lines without one. Returns 0, leaving key and value as they were, when
// the stream holds no further pair.
std::int32_t ReadKeyValue(std::istream& in, std::string& key, std::string& value);

// The next pair of text from position on, as ReadKeyValue reads it from a
// stream over the same text: the next line holding "=", cut into key and
// value (less one trailing CR); position moves past the line. Returns false
// when no further pair follows. key and value point into text.
bool NextKeyValue(std::string_view text, std::size_t& position, std::string_view& key,
                  std::string_view& value);

// Whether StringUtility::Str2Upper of key is "MUSICRID". A key of bytes
// below 128 is compared here, with Str2Upper's rule (a-z to A-Z, every
// other byte kept), without a call into the host library; a key holding a
// byte of 128 or above is handed to Str2Upper.
bool IsMusicRidKey(std::string_view key);

// Calls onBlock with every block of text whose first pair names a song:
// key MUSICRID in any letter case, value neither empty nor "MUSIC_0".
void ForEachSongBlock(const std::string& text,
                      const std::function<void(const std::string& block)>& onBlock);
// The same, handing on each block as a view into text.
void ForEachSongBlockView(std::string_view text,
                          const std::function<void(std::string_view block)>& onBlock);

// Appends to the job's record texts every block of text whose first pair
// names a song: key MUSICRID in any letter case, value neither empty nor
// "MUSIC_0".
void ParseNetString(CQuerySongBase& job, const std::string& text);

#endif  // ZQSONGCACHE_PROTOCOL_RESPONSEBLOCKS_H_
