/*
 * Gathers the texts for one song request and turns them into records. Cached texts come first,
 * then server blocks for rids still unfound, so records follow that order, not the order asked.
 * Each step reads what earlier ones left in the members, which is why RunQuery fixes their order.
 */
#include "job/QuerySongBase.h"

#include "IFileCache.h"
#include "common/SongCacheNames.h"
#include "protocol/QueryFromServer.h"
#include "record/ParseSongInfo.h"

using namespace zqsongcache;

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
  // Frees the records too, so it must follow the end hook, which may still read them.
  delete this;
  return 0;
}

void CQuerySongBase::QueryFromCache() {
  for (RidItem& item : ridItems) {
    const char* buffer = nullptr;
    const int count = AfxGetFileCache()->ReadData(kSongCacheNameSpace, item.rid, &buffer);
    if (count > 0 && buffer != nullptr) {
      // AskSearchServer skips marked items, so a cache hit is not asked again.
      item.found = 1;
      AppendRecordText(std::string(buffer, static_cast<std::size_t>(count)));
    }
  }
}

void CQuerySongBase::QueryFromServer() {
  AskSearchServer(ridItems, [this](std::string& text, ReplyBudget& budget) {
    return ParseNetString(*this, std::move(text), budget);
  });
}

void CQuerySongBase::ParseSongInfo() {
  // The longer values of every record pass through one text.
  std::string scratch;
  for (const std::string_view text : recordTexts) {
    // Every text yields one record, whatever it holds; cached texts are
    // written back too.
    CCacheSongInfo* record = new CCacheSongInfo(std::string());
    results.push_back(record);
    FillAndStoreRecord(*record, text, scratch);
  }
}

void CQuerySongBase::AppendRecordText(std::string&& text) {
  // A list never moves its elements, so views of earlier texts, short ones included, survive its
  // growth.
  heldTexts.push_back(std::move(text));
  recordTexts.emplace_back(heldTexts.back());
}

void CQuerySongBase::AppendRecordTexts(std::string&& text, const std::vector<Piece>& pieces) {
  heldTexts.push_back(std::move(text));
  // Taken after the move, since a short string's bytes change address; offset 4 with size 3 views
  // bytes 4 to 6.
  const char* const held = heldTexts.back().data();
  for (const Piece& piece : pieces) recordTexts.emplace_back(held + piece.offset, piece.size);
}

std::vector<CCacheSongInfo*> CQuerySongBase::GetResults() const { return results; }
