// A packed reply read as a query job reads it, for the benchmarks of
// decoding and parsing.
#ifndef ZQ_BENCH_REPLYTEXTS_H_
#define ZQ_BENCH_REPLYTEXTS_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "CacheSongInfo.h"

#include "codec/SongCacheCodec.h"

namespace bench {

// Hands each frame's decoded text to onText: ReadReplyFrames with
// Memzip::UnCompress over the bytes of reply.
template <typename OnText>
void ForEachFrameText(const std::string& reply, OnText onText) {
  std::size_t at = 0;
  ReadReplyFrames(
      [&](void* buffer, std::int32_t* count) {
        const std::size_t n = std::min(static_cast<std::size_t>(*count), reply.size() - at);
        std::memcpy(buffer, reply.data() + at, n);
        at += n;
        *count = static_cast<std::int32_t>(n);
        return 1;
      },
      [&](const FrameInfo&, std::string& text) { onText(text); });
}

// Appends the song blocks of every frame to texts, as ParseNetString
// appends them to a job's record texts.
inline void AppendSongBlocks(const std::string& reply, std::list<std::string>* texts) {
  ForEachFrameText(reply, [&](const std::string& text) {
    ForEachSongBlockView(text, [&](std::string_view block) { texts->emplace_back(block); });
  });
}

// The reply's song blocks as the query job holds them: each frame's text
// kept whole in held, with views of its blocks in views, where the blocks
// make up at least half of the text; otherwise copies of the blocks, kept
// in held, with views of those (ParseNetString's rule).
inline void SongBlockViews(const std::string& reply, std::list<std::string>* held,
                           std::vector<std::string_view>* views) {
  ForEachFrameText(reply, [&](std::string& text) {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t kept = 0;
    ForEachSongBlockView(text, [&](std::string_view block) {
      pieces.emplace_back(static_cast<std::size_t>(block.data() - text.data()), block.size());
      kept += block.size();
    });
    if (pieces.empty()) return;
    if (kept >= text.size() / 2) {
      held->push_back(std::move(text));
      for (const auto& piece : pieces) {
        views->emplace_back(held->back().data() + piece.first, piece.second);
      }
      return;
    }
    for (const auto& piece : pieces) {
      held->push_back(text.substr(piece.first, piece.second));
      views->emplace_back(held->back());
    }
  });
}

// What a query job does with a reply, less the write-back: its blocks held
// as SongBlockViews holds them, a record filled from each, appended to
// records (for the caller to delete).
inline void FilledRecordsOfReply(const std::string& reply, std::vector<CCacheSongInfo*>* records) {
  std::list<std::string> held;
  std::vector<std::string_view> texts;
  SongBlockViews(reply, &held, &texts);
  std::string scratch;
  for (std::string_view text : texts) {
    CCacheSongInfo* record = new CCacheSongInfo(std::string());
    FillRecord(*record, text, scratch);
    records->push_back(record);
  }
}

// The reply's song blocks appended to a list of texts (as above), then
// make(text, i) for each text i, the records it returns appended to records.
template <typename Make>
void RecordsOfReply(const std::string& reply, Make make, std::vector<CCacheSongInfo*>* records) {
  std::list<std::string> texts;
  AppendSongBlocks(reply, &texts);
  std::size_t i = 0;
  for (const std::string& text : texts) records->push_back(make(text, i++));
}

// The records of reply built without reading their texts: each a copy of
// filled[i], the record filled beforehand from the i-th text. The floor
// that the record's layout sets for decoding and parsing the reply.
inline void CopyRecordsOfReply(const std::string& reply, const std::vector<CCacheSongInfo>& filled,
                               std::vector<CCacheSongInfo*>* records) {
  RecordsOfReply(
      reply,
      [&filled](const std::string&, std::size_t i) {
        return new CCacheSongInfo(filled[i % filled.size()]);
      },
      records);
}

}  // namespace bench

#endif  // ZQ_BENCH_REPLYTEXTS_H_
