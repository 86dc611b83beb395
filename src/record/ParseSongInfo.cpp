#include "IFileCache.h"
#include "job/QuerySongBase.h"
#include "record/RecordParser.h"
#include "service/SongCacheImpl.h"

void CQuerySongBase::ParseSongInfo() {
  for (const std::string& text : recordTexts) {
    // Every text yields one record, whatever it holds.
    CCacheSongInfo* record = new CCacheSongInfo(std::string());
    results.push_back(record);
    FillRecord(*record, text);
    // Stored under the rid of the text's last MUSICRID line, cached texts
    // included, exactly as they came.
    AfxGetFileCache()->WriteData(kSongCacheNameSpace, record->GetRid(), text.data(),
                                 static_cast<int>(text.size()), 1);
  }
}
