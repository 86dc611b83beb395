#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/QuerySongBase.h"
#include "protocol/ReplyBlocks.h"
#include "protocol/ReplyBudget.h"

namespace zqsongcache {
namespace {

// Appends the song blocks of text to the job's record texts: views into
// text itself, which the job then holds, when they make up at least half
// of the room it takes; otherwise copies of the blocks, so that a job never
// holds much more than its blocks. taken, when not null, is text, which
// may be taken. With a budget, blocks are kept while it holds them (see
// ParseNetString); returns false when a block was dropped for it.
bool AppendSongBlocks(CQuerySongBase& job, const std::string& text, std::string* taken,
                      ReplyBudget* budget) {
  std::vector<CQuerySongBase::Piece> pieces;
  std::size_t kept = 0;
  const bool whole = ForEachSongBlockViewWhile(text, [&](std::string_view block) {
    if (budget != nullptr) {
      if (budget->records == 0 || block.size() > budget->recordBytes) return false;
      --budget->records;
      budget->recordBytes -= block.size();
    }
    pieces.push_back({static_cast<std::size_t>(block.data() - text.data()), block.size()});
    kept += block.size();
    return true;
  });
  if (pieces.empty()) return whole;
  if (kept >= text.capacity() / 2) {
    job.AppendRecordTexts(taken != nullptr ? std::move(*taken) : std::string(text), pieces);
    return whole;
  }
  for (const CQuerySongBase::Piece& piece : pieces) {
    job.AppendRecordText(text.substr(piece.offset, piece.size));
  }
  return whole;
}

}  // namespace
}  // namespace zqsongcache

using zqsongcache::AppendSongBlocks;
using zqsongcache::ReplyBudget;

void ParseNetString(CQuerySongBase& job, const std::string& text) {
  AppendSongBlocks(job, text, nullptr, nullptr);
}

void ParseNetString(CQuerySongBase& job, std::string&& text) {
  AppendSongBlocks(job, text, &text, nullptr);
}

bool ParseNetString(CQuerySongBase& job, std::string&& text, ReplyBudget& budget) {
  return AppendSongBlocks(job, text, &text, &budget);
}
