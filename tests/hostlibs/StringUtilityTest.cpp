// StringUtility: Str2Upper and TokenizeEx on byte strings.
#include "StringUtility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Table-driven checks run byte strings through the two helpers and compare the results with
// literals, down to the last byte. Rows that contain a zero byte carry the s suffix, because a
// plain literal would end at that byte when converted to std::string.
TEST(StringUtilityTest, Str2UpperChangesOnlyAsciiLetters) {
  struct Case {
    std::string text;
    std::string upper;
  } cases[] = {
      {"", ""},
      {"musicrid", "MUSICRID"},
      {"Upload_Time=1x", "UPLOAD_TIME=1X"},
      {"az AZ 09 _-`{@[", "AZ AZ 09 _-`{@["},  // neighbours of the letter ranges stay
      {"\xD6\xD0\xCE\xC4" "abc", "\xD6\xD0\xCE\xC4" "ABC"},  // GBK bytes untouched
      {"\x80\xE1\xFF", "\x80\xE1\xFF"},  // no locale-dependent upper case above 127
      {"a\0b"s, "A\0B"s},                // zero bytes are ordinary bytes
  };
  for (const Case& c : cases) EXPECT_EQ(c.upper, StringUtility::Str2Upper(c.text)) << c.text;
}

// One piece more comes back than there are separators, so the empty text still gives one empty
// piece. An empty separator splits nothing. In "a<<>b" the first '<' starts no match and stays in
// its piece.
TEST(StringUtilityTest, TokenizeExKeepsEveryStretchInOrder) {
  struct Case {
    std::string text;
    std::string separator;
    std::vector<std::string> pieces;
  } cases[] = {
      {"S1:1|S2:2|SIZE:3", "|", {"S1:1", "S2:2", "SIZE:3"}},
      {"a||b", "|", {"a", "", "b"}},
      {"", "|", {""}},
      {"|", "|", {"", ""}},
      {"abc", "|", {"abc"}},
      {" a | b ", "|", {" a ", " b "}},  // no trimming
      {"a<>b<>", "<>", {"a", "b", ""}},  // separators longer than one byte
      {"a<<>b", "<>", {"a<", "b"}},
      {"whole|text", "", {"whole|text"}},
      {"x\0y|z"s, "|", {"x\0y"s, "z"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    EXPECT_EQ(static_cast<int>(c.pieces.size()),
              StringUtility::TokenizeEx(c.text, c.separator, pieces))
        << c.text;
    EXPECT_EQ(c.pieces, pieces) << c.text;
  }
}

TEST(StringUtilityTest, TokenizeExAppendsToWhatIsThere) {
  std::vector<std::string> pieces{"old"};
  // The return value counts the pieces this call added, 2, and not the vector's new size, 3.
  EXPECT_EQ(2, StringUtility::TokenizeEx("a|b", "|", pieces));
  EXPECT_EQ((std::vector<std::string>{"old", "a", "b"}), pieces);
}

}  // namespace
