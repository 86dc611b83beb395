// The server step of a query job: asking the search server for the rids
// the file cache did not answer.
#ifndef ZQSONGCACHE_PROTOCOL_QUERYFROMSERVER_H_
#define ZQSONGCACHE_PROTOCOL_QUERYFROMSERVER_H_

#include <functional>
#include <string>
#include <vector>

#include "common/RidItem.h"

// Receives the decoded text of one reply frame, which it may take.
using ReplyTextFunction = std::function<void(std::string& text)>;

// Asks the search server for every item whose found is 0, in order, in
// groups of at most ten rids, one request per group, and hands each decoded
// frame's text to onText, in the order of the replies. A request that
// cannot be opened ends the asking (the remaining groups are not asked); a
// reply that stops early ends only its own group. Each failure is logged
// once under "CQuerySongBase::QueryFromServer". Every opened request is
// closed before the next one is opened.
void AskSearchServer(const std::vector<RidItem>& items, const ReplyTextFunction& onText);

#endif  // ZQSONGCACHE_PROTOCOL_QUERYFROMSERVER_H_
