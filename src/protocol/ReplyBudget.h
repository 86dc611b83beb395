// What one request to the search server may bring into its job: the bound
// that keeps a reply, however large or hostile, from filling the job's
// memory, its message or the file cache.
#ifndef ZQSONGCACHE_PROTOCOL_REPLYBUDGET_H_
#define ZQSONGCACHE_PROTOCOL_REPLYBUDGET_H_

#include <cstddef>

namespace zqsongcache {

// Per rid asked in a request: the records and the bytes of record text
// that its reply may bring. A rid's record is usually well under 2 KiB.
constexpr std::size_t kRecordsPerRid = 10;
constexpr std::size_t kRecordBytesPerRid = 256 * 1024;
// Per request: the frames of its reply, both announced lengths of each
// summed, at most this much: room for any one frame the frame limit allows
// and for more than any ten rids' records.
constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;

// What is left of a request's bound.
struct ReplyBudget {
  std::size_t replyBytes = 0;   // announced frame lengths still allowed
  std::size_t records = 0;      // record texts still kept
  std::size_t recordBytes = 0;  // bytes of record text still kept
};

// The whole bound of a request that asks for rids rids.
inline ReplyBudget BudgetOfRequest(std::size_t rids) {
  ReplyBudget budget;
  budget.replyBytes = kMaxReplyBytes;
  budget.records = rids * kRecordsPerRid;
  budget.recordBytes = rids * kRecordBytesPerRid;
  return budget;
}

}  // namespace zqsongcache

#endif  // ZQSONGCACHE_PROTOCOL_REPLYBUDGET_H_
