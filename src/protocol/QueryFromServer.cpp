#include "protocol/QueryFromServer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "IHttpRequestMgr.h"
#include "ZqLog.h"
#include "common/SongCacheNames.h"
#include "protocol/ReplyReader.h"
#include "protocol/SearchUrl.h"

namespace zqsongcache {

const char kReplyBoundMessage[] = "ReadData bound reached, rest of reply dropped";
const char kLongRidMessage[] = "RID too long for a URL, not asked: ";

namespace {

// Rids asked of the search server in one request.
constexpr std::size_t kRidsPerRequest = 10;

const char kOperation[] = "CQuerySongBase::QueryFromServer";

void LogFailure(const std::string& message) {
  YL_Log(kSongCacheLogFile, 0, kOperation, "%s", message.c_str());
}

bool FitsInUrl(const RidItem& item) {
  // Encoding takes at most three bytes per byte: a rid of up to a third of
  // the limit fits without being encoded here.
  return item.rid.size() <= kMaxEncodedRidLength / 3 ||
         PercentEncode(item.rid).size() <= kMaxEncodedRidLength;
}

// Reads one opened request's reply within its bound; returns the line to
// log, or an empty text.
std::string ReadReply(int handle, int& errorCode, ReplyBudget budget,
                      const ReplyTextFunction& onText) {
  bool bounded = false;
  const ReplyStop stop = ReadReplyFramesWhile(
      [handle, &errorCode](void* buffer, std::int32_t* count) {
        return AfxGetHttpRequestMgr()->ReadFileData(handle, buffer, count, &errorCode);
      },
      [&budget, &bounded](const FrameInfo& frame) {
        const std::size_t bytes = static_cast<std::size_t>(frame.compressedLength) +
                                  static_cast<std::size_t>(frame.uncompressedLength);
        if (bytes > budget.replyBytes) {
          bounded = true;
          return false;
        }
        budget.replyBytes -= bytes;
        return true;
      },
      [&budget, &bounded, &onText](const FrameInfo&, std::string& text) {
        if (!onText(text, budget)) bounded = true;
        return !bounded;
      });
  if (const char* message = ReplyStopMessage(stop)) return message;
  return bounded ? std::string(kReplyBoundMessage) : std::string();
}

}  // namespace

void AskSearchServer(const std::vector<RidItem>& items, const ReplyTextFunction& onText) {
  std::vector<RidItem> pending;
  std::size_t tooLong = 0;
  for (const RidItem& item : items) {
    if (item.found != 0) continue;
    if (FitsInUrl(item)) {
      pending.push_back(item);
    } else {
      ++tooLong;
    }
  }
  if (tooLong > 0) LogFailure(kLongRidMessage + std::to_string(tooLong));

  for (std::size_t first = 0; first < pending.size(); first += kRidsPerRequest) {
    const std::size_t last = std::min(first + kRidsPerRequest, pending.size());
    const std::vector<RidItem> group(pending.begin() + first, pending.begin() + last);
    const std::string url = MakeQueryUrl(group);

    int handle = 0;
    int errorCode = 0;
    const int opened = AfxGetHttpRequestMgr()->OpenFile(
        url, 0, std::string(), MakeHttpParam(kOperation, 0), &handle, &errorCode, 0);
    if (opened == 0 || errorCode != 0) {
      // Nothing to read or close; the remaining groups are not asked.
      LogFailure("OpenFile Failed " + WithoutCredentials(url));
      return;
    }

    const std::string line = ReadReply(handle, errorCode, BudgetOfRequest(group.size()), onText);
    if (!line.empty()) LogFailure(line);

    AfxGetHttpRequestMgr()->CloseFile(handle);
  }
}

}  // namespace zqsongcache
