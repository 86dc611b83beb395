#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/QuerySongBase.h"
#include "protocol/ReplyBlocks.h"

namespace {

// Appends the song blocks of text to the job's record texts: views into
// text itself, which the job then holds, when they make up at least half
// of it; otherwise copies of the blocks, so that a job never holds much
// more than its blocks. taken, when not null, is text, which may be taken.
void AppendSongBlocks(CQuerySongBase& job, const std::string& text, std::string* taken) {
  std::vector<CQuerySongBase::Piece> pieces;
  std::size_t kept = 0;
  ForEachSongBlockView(text, [&](std::string_view block) {
    pieces.push_back({static_cast<std::size_t>(block.data() - text.data()), block.size()});
    kept += block.size();
  });
  if (pieces.empty()) return;
  if (kept >= text.size() / 2) {
    job.AppendRecordTexts(taken != nullptr ? std::move(*taken) : std::string(text), pieces);
    return;
  }
  for (const CQuerySongBase::Piece& piece : pieces) {
    job.AppendRecordText(text.substr(piece.offset, piece.size));
  }
}

}  // namespace

void ParseNetString(CQuerySongBase& job, const std::string& text) {
  AppendSongBlocks(job, text, nullptr);
}

void ParseNetString(CQuerySongBase& job, std::string&& text) { AppendSongBlocks(job, text, &text); }
