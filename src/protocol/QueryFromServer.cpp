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

namespace {

// Rids asked of the search server in one request.
constexpr std::size_t kRidsPerRequest = 10;

const char kOperation[] = "CQuerySongBase::QueryFromServer";

void LogFailure(const std::string& message) {
  YL_Log(kSongCacheLogFile, 0, kOperation, "%s", message.c_str());
}

}  // namespace

void AskSearchServer(const std::vector<RidItem>& items, const ReplyTextFunction& onText) {
  std::vector<RidItem> pending;
  for (const RidItem& item : items) {
    if (item.found == 0) pending.push_back(item);
  }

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
      LogFailure("OpenFile Failed " + url);
      return;
    }

    const ReplyStop stop = ReadReplyFrames(
        [&handle, &errorCode](void* buffer, std::int32_t* count) {
          return AfxGetHttpRequestMgr()->ReadFileData(handle, buffer, count, &errorCode);
        },
        [&onText](const FrameInfo&, std::string& text) { onText(text); });
    if (const char* message = ReplyStopMessage(stop)) LogFailure(message);

    AfxGetHttpRequestMgr()->CloseFile(handle);
  }
}
