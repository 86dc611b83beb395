// Record texts: the key=value lines of one song record, as the server sends
// them and the file cache keeps them.
#ifndef ZQSONGCACHE_RECORD_RECORDPARSER_H_
#define ZQSONGCACHE_RECORD_RECORDPARSER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "CacheSongInfo.h"

namespace zqsongcache {

// Key numbers of the record keys; a format key's code is its number less 2.
enum RecordKey : std::int32_t {
  kKeyMusicRid = 0,
  kKeyTag = 1,
  kKeyMvProvider = 2,
  kKeyFirstFormat = 3,   // WMA96
  kKeyLastFormat = 17,   // EXMVH
  kKeyUploadUser = 18,
  kKeyUploadTime = 19,
};

// The key number of an upper-case key, or -1 for a key outside the table.
// Safe for concurrent use.
std::int32_t LookupRecordKey(const std::string& upperKey);

// The key number of a key as it stands in a record text: that of
// StringUtility::Str2Upper(key) in the table. Safe for concurrent use.
std::int32_t RecordKeyNumber(std::string_view key);

// The tag of a TAG line's value: what stands between "wma:" and the
// character before "mv:" when both occur, else the value unchanged.
std::string CutTag(const std::string& value);

// Fills record from the lines of text, in order. scratch holds the
// longer values on their way to the record; one text may serve a run of
// records (one thread's), which saves its allocation for each.
void FillRecord(CCacheSongInfo& record, std::string_view text);
void FillRecord(CCacheSongInfo& record, std::string_view text, std::string& scratch);

}  // namespace zqsongcache

// Programs outside the library (tools, benchmarks) name these without the
// namespace.
using zqsongcache::FillRecord;

#endif  // ZQSONGCACHE_RECORD_RECORDPARSER_H_
