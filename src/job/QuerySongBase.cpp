#include "job/QuerySongBase.h"

#include "IFileCache.h"
#include "common/SongCacheNames.h"
#include "protocol/QueryFromServer.h"
#include "record/ParseSongInfo.h"

CQuerySongBase::CQuerySongBase(const std::vector<RidItem>& items, bool skipCache)
    : ridItems(items),
      thread(new MemberFunctionRunner<CQuerySongBase>(this, &CQuerySongBase::RunQuery)),
      skipCache(skipCache) {}

CQuerySongBase::~CQuerySongBase() {
  for (CCacheSongInfo* record : results) {
    if (record != nullptr) delete record;
  }
}

void CQuerySongBase::OnQueryBegin() {}

void CQuerySongBase::OnQueryEnd() {}

int CQuerySongBase::RunQuery() {
  OnQueryBegin();
  if (!skipCache) QueryFromCache();
  QueryFromServer();
  ParseSongInfo();
  OnQueryEnd();
  delete this;
  return 0;
}

void CQuerySongBase::QueryFromCache() {
  for (RidItem& item : ridItems) {
    const char* buffer = nullptr;
    const int count = AfxGetFileCache()->ReadData(kSongCacheNameSpace, item.rid, &buffer);
    if (count > 0 && buffer != nullptr) {
      item.found = 1;
      recordTexts.push_back(std::string(buffer, static_cast<std::size_t>(count)));
    }
  }
}

void CQuerySongBase::QueryFromServer() {
  AskSearchServer(ridItems, [this](const std::string& text) { ParseNetString(*this, text); });
}

void CQuerySongBase::ParseSongInfo() {
  for (const std::string& text : recordTexts) {
    // Every text yields one record, whatever it holds; cached texts are
    // written back too.
    CCacheSongInfo* record = new CCacheSongInfo(std::string());
    results.push_back(record);
    FillAndStoreRecord(*record, text);
  }
}

std::vector<CCacheSongInfo*> CQuerySongBase::GetResults() const { return results; }
