// A decoded reply frame's text through the block and line splitter and the
// record parser: GetNextBlock, ReadKeyValue, ForEachSongBlock,
// ParseNetString into a job, and FillRecord on every kept block.
//
// Checked against a second reading (support/Reference.cpp): the blocks cut
// are exactly the text's, in order, and together with their separators
// make up the text read so far; the pairs are the text's lines that hold
// "="; the kept blocks are exactly those whose first pair names a song;
// each record holds what its block says and nothing else.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Check.h"
#include "FuzzHost.h"
#include "Reference.h"
#include "job/QuerySongBase.h"
#include "protocol/ReplyBlocks.h"
#include "record/RecordParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Blocks: cut in order, each followed by its separator, no byte skipped.
  const std::vector<std::string> wantBlocks = ref::Blocks(text);
  std::size_t position = 0;
  std::string block = "previous";
  std::string readSoFar;
  std::size_t cut = 0;
  while (GetNextBlock(text, position, block) == 1) {
    FUZZ_CHECK(cut < wantBlocks.size() && block == wantBlocks[cut]);
    FUZZ_CHECK(!block.empty() && block.find("\r\n\r\n") == std::string::npos);
    readSoFar += block + "\r\n\r\n";
    FUZZ_CHECK(position == readSoFar.size() && text.compare(0, position, readSoFar) == 0);
    ++cut;
  }
  FUZZ_CHECK(cut == wantBlocks.size() && block.empty());
  // Where the reading stopped, no further block starts.
  FUZZ_CHECK(position >= text.size() || text.find("\r\n\r\n", position) == std::string::npos ||
             text.compare(position, 4, "\r\n\r\n") == 0);

  // Pairs: every line holding "=", and key and value kept at the end.
  {
    const std::vector<ref::Pair> wantPairs = ref::Pairs(text);
    std::istringstream in(text);
    std::string key = "k";
    std::string value = "v";
    std::size_t read = 0;
    while (ReadKeyValue(in, key, value) == 1) {
      FUZZ_CHECK(read < wantPairs.size());
      FUZZ_CHECK(key == wantPairs[read].key && value == wantPairs[read].value);
      ++read;
    }
    FUZZ_CHECK(read == wantPairs.size());
    if (read == 0) FUZZ_CHECK(key == "k" && value == "v");
  }

  // Song blocks, by the callback and into a job's record texts.
  const std::vector<std::string> wantSongs = ref::SongBlocks(text);
  std::vector<std::string> songs;
  ForEachSongBlock(text, [&songs](const std::string& song) { songs.push_back(song); });
  FUZZ_CHECK(songs == wantSongs);
  {
    fuzzhost::Reset();
    CQuerySongBase* job = new CQuerySongBase({RidItem()}, true);
    ParseNetString(*job, text);
    const std::vector<std::string> texts(job->RecordTexts().begin(), job->RecordTexts().end());
    FUZZ_CHECK(texts == wantSongs);
    delete job;  // never started: its runner is freed with it
    FUZZ_CHECK(fuzzhost::Host().runnersFreed == 1);
  }

  // Records: what each block says, their rid taken from the block (a later
  // MUSICRID line may empty it).
  for (const std::string& song : songs) {
    CCacheSongInfo record{std::string("unset")};
    FillRecord(record, song);
    ref::CheckRecord(record, ref::ParseRecord(song));
    FUZZ_CHECK(ref::Contains(song, record.GetRid()));
  }
  // The whole text read as one record, as the parser reads any text.
  CCacheSongInfo whole{std::string()};
  FillRecord(whole, text);
  ref::CheckRecord(whole, ref::ParseRecord(text));
  return 0;
}
