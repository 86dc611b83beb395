/*
 * Parses a record text, then caches the raw text.
 */
#include "record/ParseSongInfo.h"

#include "IFileCache.h"
#include "common/SongCacheNames.h"
#include "record/RecordParser.h"

namespace zqsongcache {

void FillAndStoreRecord(CCacheSongInfo& record, std::string_view text, std::string& scratch) {
  // Runs first because it sets the rid used as key below; without a MUSICRID line the earlier rid
  // stays.
  FillRecord(record, text, scratch);
  AfxGetFileCache()->WriteData(kSongCacheNameSpace, record.GetRid(), text.data(),
                               static_cast<int>(text.size()), 1);
}

}  // namespace zqsongcache
