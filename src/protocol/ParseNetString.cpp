/*
 * Gives the job its own copy of each song block.
 */
#include "job/QuerySongBase.h"
#include "protocol/ResponseBlocks.h"

void ParseNetString(CQuerySongBase& job, const std::string& text) {
  ForEachSongBlock(text, [&job](const std::string& block) { job.AppendRecordText(block); });
}
