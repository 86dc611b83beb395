#include <string>
#include <string_view>

#include "job/QuerySongBase.h"
#include "protocol/ReplyBlocks.h"

void ParseNetString(CQuerySongBase& job, const std::string& text) {
  ForEachSongBlockView(text,
                       [&job](std::string_view block) { job.AppendRecordText(std::string(block)); });
}
