// Format descriptors: pieces separated by "|", each a name, ":" and a
// value, of which the names S1, S2, SIZE and BT count.
#ifndef ZQSONGCACHE_RECORD_FORMATPARSER_H_
#define ZQSONGCACHE_RECORD_FORMATPARSER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "CacheSongInfo.h"

// Reads descriptor into entry's sign, size and bt. Returns 1 when the entry
// is accepted, 0 when an S1 or S2 value gives 0. Safe for concurrent use.
std::int32_t ParseFormatInfo(const std::string& descriptor, SongFormatInfo& entry);

// The decimal number at the start of text (leading white space skipped), as
// a stream in the classic locale extracts it, whatever the global locale;
// 0.0 when there is none or it is out of range.
double Str2Double(const std::string& text);

namespace zqsongcache {

// ParseFormatInfo for a descriptor that stands inside a longer text.
std::int32_t ParseFormatInfoView(std::string_view descriptor, SongFormatInfo& entry);

}  // namespace zqsongcache

#endif  // ZQSONGCACHE_RECORD_FORMATPARSER_H_
