// The local search server's catalog through its reader (Catalog::Parse),
// and what the server makes of it: every record packed into reply frames
// (ReplyWriter.cpp) and read back by the library's reply and block readers.
//
// Checked: a refused catalog is refused with the name and a line number; an
// accepted one has unique, non-empty rids, each found by Find, each record's
// block begins with its MUSICRID line and is made of the input's own lines;
// served, every record comes back whole, as the block the library keeps and
// with the catalog's rid, and no other block comes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Catalog.h"
#include "Check.h"
#include "Reference.h"
#include "ReplyWriter.h"
#include "protocol/ReplyReader.h"
#include "protocol/ReplyBlocks.h"
#include "record/RecordParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  songcache::Catalog catalog;
  try {
    catalog = songcache::Catalog::Parse(text, "catalog");
  } catch (const songcache::CatalogError& error) {
    const std::string message = error.what();
    FUZZ_CHECK(message.compare(0, 8, "catalog:") == 0);
    FUZZ_CHECK(message.size() > 8 && message[8] >= '1' && message[8] <= '9');
    return 0;
  }

  std::set<std::string> rids;
  std::vector<const std::string*> blocks;
  for (const songcache::CatalogRecord& record : catalog.records()) {
    FUZZ_CHECK(!record.rid.empty() && rids.insert(record.rid).second);
    FUZZ_CHECK(catalog.Find(record.rid) == &record);
    const std::vector<ref::Pair> pairs = ref::Pairs(record.block);
    FUZZ_CHECK(!pairs.empty() && pairs.front().value.empty() == false);
    for (std::size_t start = 0; start <= record.block.size();) {
      std::size_t end = record.block.find("\r\n", start);
      if (end == std::string::npos) end = record.block.size();
      FUZZ_CHECK(ref::Contains(text, record.block.substr(start, end - start)));
      start = end + 2;
    }
    blocks.push_back(&record.block);
  }
  FUZZ_CHECK(catalog.Find("") == nullptr);

  // Served: packed three to a frame, read back as the library reads it.
  const std::string reply = songcache::PackReply(blocks, 3);
  std::size_t offset = 0;
  std::vector<std::string> kept;
  const ReplyStop stop = ReadReplyFrames(
      [&](void* buffer, std::int32_t* n) -> int {
        const std::size_t given = std::min(static_cast<std::size_t>(*n), reply.size() - offset);
        if (given > 0) reply.copy(static_cast<char*>(buffer), given, offset);
        offset += given;
        *n = static_cast<std::int32_t>(given);
        return given > 0 ? 1 : 0;
      },
      [&](const FrameInfo&, const std::string& frame) {
        ForEachSongBlock(frame, [&](const std::string& block) { kept.push_back(block); });
      });
  FUZZ_CHECK(stop == ReplyStop::kEnd);
  FUZZ_CHECK(kept.size() == blocks.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    FUZZ_CHECK(kept[i] == *blocks[i]);
    CCacheSongInfo record{std::string()};
    FillRecord(record, kept[i]);
    FUZZ_CHECK(record.GetRid() == catalog.records()[i].rid);
  }
  return 0;
}
