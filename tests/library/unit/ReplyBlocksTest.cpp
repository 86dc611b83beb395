// Cutting reply texts into blocks, reading key=value lines, and keeping the
// blocks that name a song.
#include <gtest/gtest.h>

#include <sstream>

#include "StringUtility.h"
#include "TestSupport.h"
#include "job/QuerySongBase.h"
#include "protocol/ReplyBlocks.h"

using namespace zqsongcache;

namespace {

using testsupport::Escape;

std::vector<std::string> AllBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t position = 0;
  std::string block = "stale";
  while (GetNextBlock(text, position, block) == 1) {
    EXPECT_FALSE(block.empty());
    blocks.push_back(block);
    block = "stale";
  }
  EXPECT_EQ("", block) << "the block is emptied when none is left";
  return blocks;
}

TEST(GetNextBlockTest, Blocks) {
  struct Case {
    std::string text;
    std::vector<std::string> blocks;
  } const cases[] = {
      {"", {}},
      {"\r\n\r\n", {}},                       // begins with the separator
      {"\r\n\r\nA=1\r\n\r\n", {}},            // ... even when a block follows
      {"A=1", {}},                            // no separator: no block
      {"A=1\r\n\r\n", {"A=1"}},
      {"A=1\r\n\r\nB=2", {"A=1"}},            // unterminated last block dropped
      {"A=1\r\n\r\nB=2\r\n\r\n", {"A=1", "B=2"}},
      {"A=1\r\n\r\n\r\n\r\nB=2\r\n\r\n", {"A=1"}},  // empty block ends the text
      {"A=1\r\n\r\n\r\nB=2\r\n\r\n", {"A=1", "\r\nB=2"}},
      {"A=1\n\nB=2\r\n\r\n", {"A=1\n\nB=2"}},  // LF LF separates nothing
      {"A=1\r\nB=2\r\n\r\n", {"A=1\r\nB=2"}},  // neither does one CR LF
      {"A=1\r\n\r\r\nB\r\n\r\n", {"A=1\r\n\r\r\nB"}},
      {std::string("A\0B\r\n\r\n", 7), {std::string("A\0B", 3)}},
      // Separators that are not whole, or whole only at the very end.
      {"A=1\r\n\r", {}},
      {"A\r\n\r\r\n\r\n", {"A\r\n\r"}},
      {"A\n\r\n\r\n", {"A\n"}},
      {"A\r\r\n\r\n", {"A\r"}},
      {"\n\r\n\r\n", {"\n"}},
      {"A\r\n\r\n\r\n", {"A"}},  // the first separator ends the block
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.blocks, AllBlocks(c.text)) << Escape(c.text);
  }
}

TEST(GetNextBlockTest, PositionAdvancesPastTheSeparator) {
  const std::string text = "AB\r\n\r\nC\r\n\r\n";
  std::size_t position = 0;
  std::string block;
  ASSERT_EQ(1, GetNextBlock(text, position, block));
  EXPECT_EQ(6u, position);
  ASSERT_EQ(1, GetNextBlock(text, position, block));
  EXPECT_EQ(text.size(), position);
  EXPECT_EQ(0, GetNextBlock(text, position, block));
  position = text.size() + 10;  // past the end
  EXPECT_EQ(0, GetNextBlock(text, position, block));
}

std::vector<std::pair<std::string, std::string>> AllPairs(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string key = "k0";
  std::string value = "v0";
  while (ReadKeyValue(in, key, value) == 1) pairs.emplace_back(key, value);
  EXPECT_EQ(0, ReadKeyValue(in, key, value)) << "stays at the end";
  if (pairs.empty()) {
    EXPECT_EQ("k0", key);
    EXPECT_EQ("v0", value);
  } else {  // untouched by the failing calls
    EXPECT_EQ(pairs.back().first, key);
    EXPECT_EQ(pairs.back().second, value);
  }
  return pairs;
}

TEST(ReadKeyValueTest, Lines) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Pairs pairs;
  } const cases[] = {
      {"", {}},
      {"no pair\nnone here", {}},
      {"KEY=value", {{"KEY", "value"}}},  // last line without LF
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"KEY=a=b", {{"KEY", "a=b"}}},
      {"=v", {{"", "v"}}},
      {"K=", {{"K", ""}}},
      {"K=\r", {{"K", ""}}},
      {"K=v\r\r\n", {{"K", "v\r"}}},  // only one CR goes
      {"K=v\r\r\r\nL=\r\r", {{"K", "v\r\r"}, {"L", "\r"}}},
      {"K=\r\r\n=\r\n=", {{"K", "\r"}, {"", ""}, {"", ""}}},  // empty keys and values
      {"\r\r\n\r\nno=\r", {{"no", ""}}},
      {"\r\n\nskip\nA=1\n\nB=2", {{"A", "1"}, {"B", "2"}}},
      {" key = value \n", {{" key ", " value "}}},  // nothing trimmed
      {"mixedCase=MiXed", {{"mixedCase", "MiXed"}}},
      {std::string("K=a\0b\nL\0=c", 10), {{"K", std::string("a\0b", 3)}, {std::string("L\0", 2), "c"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pairs, AllPairs(c.text)) << Escape(c.text);
  }
}

TEST(NextKeyValueTest, SamePairsAsTheStreamReader) {
  // The parsers read texts in place; they must see the pairs that
  // ReadKeyValue reads from a stream over the same text.
  std::vector<std::string> texts = {
      "", "\n", "\n\n", "\r\n\r\n", "x", "=", "\r", "A=1\n", "A=1\r", "K=v\r\r\n",
      "no pair\nnone here", "A=1\r\nB=2\r\n", "KEY=a=b", "=v", "\r\n\nskip\nA=1\n\nB=2",
      " key = value \n", std::string("K=a\0b\nL\0=c", 10), "A=1\nB", "A=1\nB=\n\n=\n"};
  // Keys and lines of every length around the 8 and 16 bytes that the
  // reader looks at in one step, so that the "=" or the LF falls on every
  // byte of a step, also at the end of the text.
  for (std::size_t size = 0; size <= 18; ++size) {
    const std::string key(size, 'k');
    for (const std::string& text :
         {key, key + "=", key + "=v", key + "\n", key + "\nK=v", key + "=\r", key + "=v\r\n" + key,
          "=" + key + "\n" + key + "=\n" + key, key + "\xFF=\x80\n", key + "\r=\n=" + key}) {
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t position = 0;
    std::string_view key;
    std::string_view value;
    while (NextKeyValue(text, position, key, value)) pairs.emplace_back(key, value);
    EXPECT_EQ(AllPairs(text), pairs) << Escape(text);
  }
}

TEST(IsMusicRidKeyTest, AsStr2UpperGivesIt) {
  for (const std::string& key :
       {std::string(), std::string("MUSICRID"), std::string("musicrid"), std::string("MusicRid"),
        std::string("MUSICRI"), std::string("MUSICRIDX"), std::string("MUSICRID\r"),
        std::string(" MUSICRID"), std::string("MUSIC RID"), std::string("MUSICR\xC9" "D"),
        std::string("MUSICRI\xE4"), std::string("musicri\xFF"), std::string("MUSICRID\xFF"),
        std::string("MUSICRI{"), std::string("MUSICRI@"), std::string("mUSICRI`"),
        std::string("M\0SICRID", 8), std::string(40, 'M')}) {
    EXPECT_EQ(StringUtility::Str2Upper(key) == "MUSICRID", IsMusicRidKey(key)) << Escape(key);
  }
}

TEST(ReadKeyValueTest, StreamNotGoodGivesZero) {
  std::istringstream in("A=1");
  in.setstate(std::ios::failbit);
  std::string key = "k";
  std::string value = "v";
  EXPECT_EQ(0, ReadKeyValue(in, key, value));
  EXPECT_EQ("k", key);
  EXPECT_EQ("v", value);
}

std::vector<std::string> Kept(const std::string& text) {
  CQuerySongBase job(std::vector<RidItem>(), false);
  job.AppendRecordText("already there");
  ParseNetString(job, text);
  std::vector<std::string> texts(job.RecordTexts().begin(), job.RecordTexts().end());
  EXPECT_FALSE(texts.empty());
  if (!texts.empty()) {
    EXPECT_EQ("already there", texts.front()) << "appends after what the job holds";
    texts.erase(texts.begin());
  }
  return texts;
}

TEST(ParseNetStringTest, KeepsTheBlocksThatNameASong) {
  struct Case {
    std::string text;
    std::vector<std::string> kept;
  } const cases[] = {
      {"MUSICRID=1\r\nTAG=a\r\n\r\nMUSICRID=2\r\n\r\n", {"MUSICRID=1\r\nTAG=a", "MUSICRID=2"}},
      {"MUSICRID=1\r\n\r\nMUSICRID=2", {"MUSICRID=1"}},     // unterminated last block
      {"\r\n\r\nMUSICRID=1\r\n\r\n", {}},                  // begins with separator
      {"MUSICRID=1\r\n\r\n\r\n\r\nMUSICRID=2\r\n\r\n", {"MUSICRID=1"}},
      {"TAG=a\r\nMUSICRID=1\r\n\r\n", {}},                 // first pair decides
      {"header line\r\nMUSICRID=1\r\n\r\n", {"header line\r\nMUSICRID=1"}},
      {"musicrid=5\r\n\r\n", {"musicrid=5"}},              // key in any case
      {"MusicRid=5\r\n\r\n", {"MusicRid=5"}},
      {"MUSICRID=\r\n\r\n", {}},                           // empty value
      {"MUSICRID=\r\r\n\r\n", {}},                       // one CR removed: empty
      {"MUSICRID=\r\r\r\n\r\n", {"MUSICRID=\r\r"}},     // value "\r" is not empty
      {"MUSICRID=MUSIC_0\r\n\r\n", {}},
      {"MUSICRID=MUSIC_0\r\r\n\r\n", {}},                 // trailing CR removed
      {"MUSICRID=MUSIC_0\r\r\r\n\r\n", {"MUSICRID=MUSIC_0\r\r"}},  // one CR only
      {"MUSICRID=MUSIC_0\n\r\n\r\n", {}},
      {"MUSICRID=MUSIC_0", {}},
      {"MUSICRID=music_0\r\n\r\n", {"MUSICRID=music_0"}},  // value not upper-cased
      {"MUSICRID =1\r\n\r\n", {}},                         // blank in the key
      {" MUSICRID=1\r\n\r\n", {}},
      {"MUSICRID=MUSIC_00\r\n\r\n", {"MUSICRID=MUSIC_00"}},
      // Near misses of the key and of MUSIC_0, one late byte off.
      {"MUSICRIE=1\r\n\r\n", {}},
      {"MUSICRI=1\r\n\r\n", {}},
      {"MUSICRIDD=1\r\n\r\n", {}},
      {"MUSICRID\r=1\r\n\r\n", {}},
      {"MUSICRID=MUSIC_1\r\n\r\n", {"MUSICRID=MUSIC_1"}},
      {"MUSICRID=MUSIC_\r\n\r\n", {"MUSICRID=MUSIC_"}},
      {"MUSICRID=MUSIC_O\r\n\r\n", {"MUSICRID=MUSIC_O"}},
      {"MUSICRID=MUSIC_0 \r\n\r\n", {"MUSICRID=MUSIC_0 "}},
      {"MUSICRID=MUSIC0\r\n\r\n", {"MUSICRID=MUSIC0"}},
      // Lines without "=" before the first pair are skipped, however many.
      {"a\r\nb\r\r\n\r\r\nMUSICRID=1\r\n\r\n", {"a\r\nb\r\r\n\r\r\nMUSICRID=1"}},
      {"\r\r\nMUSICRID=1\r\n\r\n", {"\r\r\nMUSICRID=1"}},
      {"\r\rMUSICRID=1\r\n\r\n", {}},  // CRs before the key are part of it
      {"a\r\nb\r\nTAG=1\r\nMUSICRID=2\r\n\r\n", {}},
      {"no pair at all\r\n\r\n", {}},
      {"MUSICRID=1\r\n\r\nMUSICRID=1\r\n\r\n", {"MUSICRID=1", "MUSICRID=1"}},  // equal blocks
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kept, Kept(c.text)) << Escape(c.text);
  }
}

// The blocks of text by the plain rule: the bytes up to each next CR LF
// CR LF, until none follows or a block would be empty.
std::vector<std::string> PlainBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t position = 0;
  for (;;) {
    const std::size_t separator = text.find("\r\n\r\n", position);
    if (separator == std::string::npos || separator == position) return blocks;
    blocks.push_back(text.substr(position, separator - position));
    position = separator + 4;
  }
}

// Whether block names a song, read the plain way: its first line holding
// "=", the key upper-cased letter by letter, one CR off the value.
bool PlainNamesSong(const std::string& block) {
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key == "MUSICRID" && !value.empty() && value != "MUSIC_0";
  }
  return false;
}

TEST(ReplyBlocksTest, SeparatorsAndNearMissesAtEveryOffsetOfLongTexts) {
  // Texts long enough for the scanners' 16- and 32-byte steps, with a
  // separator or a near miss of one inserted at every offset, with and
  // without a separator at the end.
  const std::string patterns[] = {
      "\r\n\r\n", "\r\nX\n", "\r\n\rX", "X\n\r\n", "\r\r\n\n", "\n\r\n\r", "\r\n\r",
      "\n\r\n",   "\r\n",    "\n\n",    "\r\r",    "\r\n\r\r\n\r\n",      "\r\r\n\r\n\n",
      "\r\n\r\n\r\n\r\n"};
  for (const std::size_t length : {20u, 40u, 70u, 100u}) {
    std::string filler = "MUSICRID=1\n";
    while (filler.size() < length) filler += static_cast<char>('a' + filler.size() % 26);
    for (const std::string& pattern : patterns) {
      for (std::size_t offset = 0; offset <= filler.size(); ++offset) {
        for (const bool closed : {false, true}) {
          std::string text = filler;
          text.insert(offset, pattern);
          if (closed) text += "\r\n\r\n";
          SCOPED_TRACE(Escape(text));
          const std::vector<std::string> blocks = PlainBlocks(text);
          ASSERT_EQ(blocks, AllBlocks(text));
          std::vector<std::string> kept;
          for (const std::string& block : blocks) {
            if (PlainNamesSong(block)) kept.push_back(block);
          }
          ASSERT_EQ(kept, Kept(text));
        }
      }
    }
  }
}

}  // namespace
