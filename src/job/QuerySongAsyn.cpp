#include "CacheSongInfo.h"
#include "IMessageManager.h"
#include "SongCache.h"
#include "Variant.h"
#include "job/QuerySongBase.h"

CQuerySongAsyn::CQuerySongAsyn(const std::vector<RidItem>& items, bool skipCache, long cookie)
    : CQuerySongBase(items, skipCache), cookie(cookie) {}

void CQuerySongAsyn::OnQueryEnd() {
  std::vector<ZqLib::Variant> params;
  {
    std::vector<CCacheSongInfo*> records = GetResults();
    params.reserve(2);
    params.push_back(ZqLib::Variant(cookie));
    params.push_back(ZqLib::Variant(records));
  }
  const std::string topic(ZQ_SONG_CACHE_TOPIC);
  // Observers that keep a record clone it during this call: the records
  // are deleted with the job right after it.
  AfxGetMessageManager()->Notify(topic, 0, &params);
}
