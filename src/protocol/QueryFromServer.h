// The server step of a query job: asking the search server for the rids
// the file cache did not answer.
#ifndef ZQSONGCACHE_PROTOCOL_QUERYFROMSERVER_H_
#define ZQSONGCACHE_PROTOCOL_QUERYFROMSERVER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/RidItem.h"
#include "protocol/ReplyBudget.h"

namespace zqsongcache {

// A rid whose percent-encoded form is longer than this is not asked of the
// server: ten of them still make a request line that servers take (a few
// KiB), where one rid of any length would have the whole group refused.
constexpr std::size_t kMaxEncodedRidLength = 512;

// The log messages of the server step beyond those of the frame reader.
extern const char kReplyBoundMessage[];  // the rest of a reply dropped
extern const char kLongRidMessage[];     // followed by the number of rids not asked

// Receives the decoded text of one reply frame, which it may take, and what
// is left of its request's bound; returns false when the bound dropped part
// of the text, which ends the reading of that reply.
using ReplyTextFunction = std::function<bool(std::string& text, ReplyBudget& budget)>;

// Asks the search server for every item whose found is 0, in order, in
// groups of at most ten rids, one request per group, and hands each decoded
// frame's text to onText, in the order of the replies. A rid longer than
// kMaxEncodedRidLength, encoded, is not asked (it stays unanswered); one
// line per call counts them. Each request has the bound of BudgetOfRequest
// for its rids: a frame whose lengths would take the reply past its
// replyBytes is not read, and that or onText's false ends the reply with
// one kReplyBoundMessage line. A request that cannot be opened ends the
// asking (the remaining groups are not asked); a reply that stops early
// ends only its own group. Each failure is logged once under
// "CQuerySongBase::QueryFromServer", URLs without their credentials. Every
// opened request is closed before the next one is opened.
void AskSearchServer(const std::vector<RidItem>& items, const ReplyTextFunction& onText);

}  // namespace zqsongcache

#endif  // ZQSONGCACHE_PROTOCOL_QUERYFROMSERVER_H_
