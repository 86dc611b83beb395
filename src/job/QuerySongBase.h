// Query jobs: one job carries one request from ASYN_QuerySong to its
// completion message.
//
// A job runs its steps once, in a fixed order, on a worker thread of its
// own, and then deletes itself on that thread: nothing may touch a job
// after its thread was started. Until then the job belongs to the thread
// that made it. A job is never shared between threads at the same time, so
// it takes no lock.
#ifndef ZQSONGCACHE_JOB_QUERYSONGBASE_H_
#define ZQSONGCACHE_JOB_QUERYSONGBASE_H_

#include <cstdint>
#include <type_traits>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CacheSongInfo.h"
#include "ZqThread.h"
#include "common/RidItem.h"

namespace zqsongcache {
struct ReplyBudget;
}  // namespace zqsongcache

class CQuerySongBase {
 public:
  CQuerySongBase(const std::vector<RidItem>& items, bool skipCache);
  virtual ~CQuerySongBase();

  // Begin and end hooks of RunQuery; both do nothing here.
  virtual void OnQueryBegin();
  virtual void OnQueryEnd();

  // The worker thread's procedure: the hooks and steps in order, then
  // `delete this`. Returns 0.
  int RunQuery();

  // The steps of RunQuery.
  void QueryFromCache();   // answers what the file cache holds
  void QueryFromServer();  // asks the search server for the rest
  void ParseSongInfo();    // turns every record text into a record

  // A copy of the record pointers; the records stay the job's.
  std::vector<CCacheSongInfo*> GetResults() const;

  ZqThread& Thread() { return thread; }
  const std::vector<RidItem>& RidItems() const { return ridItems; }
  // The record texts, in order. Each views a text that the job holds
  // until it is deleted.
  const std::vector<std::string_view>& RecordTexts() const { return recordTexts; }

  // Appends one record text, copied or taken.
  void AppendRecordText(const std::string& text) { AppendRecordText(std::string(text)); }
  void AppendRecordText(std::string&& text);

  // A piece of a text: its offset and size.
  struct Piece {
    std::size_t offset;
    std::size_t size;
  };
  // Takes text and appends its pieces as record texts, in order.
  void AppendRecordTexts(std::string&& text, const std::vector<Piece>& pieces);

 private:
  CQuerySongBase(const CQuerySongBase&) = delete;
  CQuerySongBase& operator=(const CQuerySongBase&) = delete;

  std::list<std::string> heldTexts;  // what the record texts view
  std::vector<std::string_view> recordTexts;
  std::vector<CCacheSongInfo*> results;
  std::vector<RidItem> ridItems;
  ZqThread thread;
  bool skipCache;
};

// The job that ASYN_QuerySong starts: its end hook posts the cookie and the
// records to the message manager.
class CQuerySongAsyn : public CQuerySongBase {
 public:
  CQuerySongAsyn(const std::vector<RidItem>& items, bool skipCache, long cookie);

  void OnQueryEnd() override;

  long Cookie() const { return cookie; }

 private:
  long cookie;
};

// Appends to the job's record texts every block of a decoded reply text
// that names a song (see ForEachSongBlockView in protocol/ReplyBlocks.h).
void ParseNetString(CQuerySongBase& job, const std::string& text);
// The same, taking text when the job keeps most of it.
void ParseNetString(CQuerySongBase& job, std::string&& text);
// The same within what is left of a request's bound: the blocks are kept,
// in order, while budget holds them, each taking one record and its size
// from it; the first block it cannot hold and every block after it are
// dropped. Returns false when a block was dropped.
bool ParseNetString(CQuerySongBase& job, std::string&& text, zqsongcache::ReplyBudget& budget);

// MemberFunctionRunner is freed with ::operator delete, without running its
// destructor, so it must have nothing to destroy.
static_assert(std::is_trivially_destructible<MemberFunctionRunner<CQuerySongBase>>::value,
              "the thread frees its runner without running a destructor");

#endif  // ZQSONGCACHE_JOB_QUERYSONGBASE_H_
