// Format descriptors and Str2Double.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <thread>
#include <vector>

#include "record/FormatParser.h"

namespace {

// What the record parser hands over: format set, everything else default.
SongFormatInfo Prepared() {
  SongFormatInfo entry;
  entry.format = SONG_FORMAT_MP3128;
  return entry;
}

struct DescriptorCase {
  const char* descriptor;
  std::int32_t accepted;
  std::uint32_t s1, s2, size;
  std::int32_t bt;
};

TEST(ParseFormatInfoTest, Descriptors) {
  const DescriptorCase cases[] = {
      // Nothing that counts: accepted, every field as prepared.
      {"", 1, 0, 0, 0, 0},
      {"no colon at all", 1, 0, 0, 0, 0},
      {"|||", 1, 0, 0, 0, 0},
      {"X:1|Y:2", 1, 0, 0, 0, 0},
      // The main path.
      {"S1:11|S2:22|SIZE:1000|BT:64", 1, 11, 22, 1000, 64},
      {"SIZE:1000|BT:64", 1, 0, 0, 1000, 64},
      // S1/S2 giving 0 stop the parse; what came before stays.
      {"S1:5|S2:0|SIZE:9", 0, 5, 0, 0, 0},
      {"SIZE:9|S1:0|BT:3", 0, 0, 0, 9, 0},
      {"S1:abc", 0, 0, 0, 0, 0},
      {"S1:0.5", 0, 0, 0, 0, 0},
      {"S2:-0.9", 0, 0, 0, 0, 0},
      // An empty value is skipped, not read as 0.
      {"S1:|S2:7", 1, 0, 7, 0, 0},
      {"S1:", 1, 0, 0, 0, 0},
      // SIZE and BT store 0 and go on.
      {"BT:abc|S1:1", 1, 1, 0, 0, 0},
      {"SIZE:abc|BT:0|S2:3", 1, 0, 3, 0, 0},
      // Names match exactly: case, blanks.
      {"s1:5", 1, 0, 0, 0, 0},
      {"S1 :5", 1, 0, 0, 0, 0},
      {" S1:5", 1, 0, 0, 0, 0},
      {"size:5|bt:5", 1, 0, 0, 0, 0},
      {":5", 1, 0, 0, 0, 0},
      // Names one late byte off are no names.
      {"S0:5|S3:5|SIZF:5|SIZ:5|SIZEE:5|BU:5|BT2:5|S1\r:5", 1, 0, 0, 0, 0},
      {"S2:0x|S1:0", 0, 0, 0, 0, 0},  // S2:0x reads 0 and rejects first
      // Blanks before the number are skipped; what follows it is ignored.
      {"S1: 5", 1, 5, 0, 0, 0},
      {"S1:\t 5", 1, 5, 0, 0, 0},
      {"S1:12abc", 1, 12, 0, 0, 0},
      {"S2:9:30", 1, 0, 9, 0, 0},
      // Truncation toward zero.
      {"S1:7.9", 1, 7, 0, 0, 0},
      {"BT:3.9", 1, 0, 0, 0, 3},
      {"BT:-2.5", 1, 0, 0, 0, -2},
      {"SIZE:1e3", 1, 0, 0, 1000, 0},
      // Low 32 bits of the 64-bit truncation, judged on the stored word.
      {"S1:-1", 1, 4294967295u, 0, 0, 0},
      {"S1:4294967296", 0, 0, 0, 0, 0},
      {"S1:4294967297", 1, 1, 0, 0, 0},
      {"S2:-4294967296", 0, 0, 0, 0, 0},
      {"SIZE:4294967296", 1, 0, 0, 0, 0},
      {"SIZE:-1", 1, 0, 0, 4294967295u, 0},
      {"BT:-2147483648", 1, 0, 0, 0, -2147483647 - 1},
      // Magnitude 2^63 or more gives 0; just below keeps its low word.
      {"SIZE:9223372036854775808", 1, 0, 0, 0, 0},
      {"SIZE:-9223372036854775808", 1, 0, 0, 0, 0},
      {"SIZE:1e300", 1, 0, 0, 0, 0},
      {"SIZE:9223372036854774784", 1, 0, 0, 4294966272u, 0},
      {"S1:9223372036854775808", 0, 0, 0, 0, 0},
      // Out of a double's range, hex, inf and nan all read as 0.
      {"SIZE:1e400", 1, 0, 0, 0, 0},
      {"S1:1e400", 0, 0, 0, 0, 0},
      {"S1:0x1A", 0, 0, 0, 0, 0},
      {"SIZE:0x1A", 1, 0, 0, 0, 0},
      {"S1:inf", 0, 0, 0, 0, 0},
      {"S1:nan", 0, 0, 0, 0, 0},
      {"SIZE:infinity|S2:2", 1, 0, 2, 0, 0},
      // Later pieces overwrite earlier ones, unless a 0 stops first.
      {"S1:3|S1:4", 1, 4, 0, 0, 0},
      {"S1:0|S1:4", 0, 0, 0, 0, 0},
      {"SIZE:1|SIZE:2|BT:1|BT:-1", 1, 0, 0, 2, -1},
      // A blank piece between separators counts for nothing.
      {"S1:1||S2:2|", 1, 1, 2, 0, 0},
  };
  for (const DescriptorCase& c : cases) {
    SongFormatInfo entry = Prepared();
    EXPECT_EQ(c.accepted, ParseFormatInfo(c.descriptor, entry)) << c.descriptor;
    EXPECT_EQ(c.s1, entry.sign.s1) << c.descriptor;
    EXPECT_EQ(c.s2, entry.sign.s2) << c.descriptor;
    EXPECT_EQ(c.size, entry.size) << c.descriptor;
    EXPECT_EQ(c.bt, entry.bt) << c.descriptor;
    // format and rid are never touched.
    EXPECT_EQ(SONG_FORMAT_MP3128, entry.format) << c.descriptor;
    EXPECT_TRUE(entry.rid.empty()) << c.descriptor;
  }
}

TEST(ParseFormatInfoTest, FieldsAbsentFromTheDescriptorKeepTheirValues) {
  SongFormatInfo entry = Prepared();
  entry.sign.s1 = 77;
  entry.sign.s2 = 88;
  entry.size = 99;
  entry.bt = -3;
  entry.rid = "r";
  EXPECT_EQ(1, ParseFormatInfo("BT:5", entry));
  EXPECT_EQ(77u, entry.sign.s1);
  EXPECT_EQ(88u, entry.sign.s2);
  EXPECT_EQ(99u, entry.size);
  EXPECT_EQ(5, entry.bt);
  EXPECT_EQ("r", entry.rid);
}

// What a stream extraction of a double gives, 0.0 when it fails.
double Extracted(const std::string& text) {
  std::istringstream in(text);
  double value = 0.0;
  if (in >> value) return value;
  return 0.0;
}

TEST(Str2DoubleTest, StreamExtraction) {
  struct Case {
    const char* text;
    double expected;
  } const cases[] = {
      {"", 0.0},
      {"abc", 0.0},
      {"12", 12.0},
      {"  12", 12.0},
      {"\n\t12", 12.0},
      {"-2.5", -2.5},
      {"+3", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"12abc", 12.0},
      {"9:30", 9.0},
      {"1,5", 1.0},
      // Not read, unlike strtod: hex, inf, nan.
      {"0x1A", 0.0},
      {"inf", 0.0},
      {"-inf", 0.0},
      {"INFINITY", 0.0},
      {"nan", 0.0},
      // Outside a double's range: the stream fails (and stores the largest
      // value), which must still give 0.0.
      {"1e400", 0.0},
      {"-1e400", 0.0},
      {"1e-400", 0.0},
      {"- 5", 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Str2Double(c.text)) << c.text;
  }
}

TEST(Str2DoubleTest, DanglingExponentIsLeftToTheStream) {
  // "5e": whatever the stream's extraction gives, Str2Double gives.
  for (const char* text : {"5e", "5e+", "5E-", "5ex", "1.5e"}) {
    const double expected = Extracted(text);
    const double got = Str2Double(text);
    EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected)))
        << text << ": " << got << " vs " << expected;
  }
}

TEST(Str2DoubleTest, DigitRunsReadAsTheStreamReadsThem) {
  // Runs of digits around the longest that fit in 64 bits, one just past
  // the exact doubles (2^53 + 1), and the bytes that may or may not go on
  // with a number after the digits.
  for (const char* text :
       {"0", "007", "4294967295", "4294967296", "9007199254740993", "9999999999999999999",
        "10000000000000000000", "18446744073709551615", "18446744073709551616",
        "123456789012345678901234567890", "12.", "12.5", "12e2", "12E", "12x", "12|3", "12:30",
        "12 3", "12\n"}) {
    EXPECT_EQ(Extracted(text), Str2Double(text)) << text;
  }
}

// A decimal comma and "." grouping digits by three, as a host's locale may
// have them; made here, so that no installed system locale is needed.
class CommaDecimals : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// The global locale for as long as it lives.
class GlobalLocale {
 public:
  explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
  ~GlobalLocale() { std::locale::global(previous_); }

 private:
  std::locale previous_;
};

TEST(Str2DoubleTest, TheGlobalLocaleDoesNotCount) {
  const GlobalLocale installed(std::locale(std::locale::classic(), new CommaDecimals));
  // A stream made now reads by the installed locale.
  ASSERT_EQ(1500.0, Extracted("1.500"));
  struct Case {
    const char* text;
    double expected;  // as under the classic locale
  } const cases[] = {
      {"1.5", 1.5},          {"1.500", 1.5},  {"1.234.567", 1.234}, {"2,5", 2.0},
      {"12.5e1", 125.0},     {" 7.25", 7.25}, {"-0.5", -0.5},       {"1000", 1000.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Str2Double(c.text)) << c.text;

  SongFormatInfo entry = Prepared();
  EXPECT_EQ(1, ParseFormatInfo("S1:1.500|S2:2.75|SIZE:1.234|BT:12.9", entry));
  EXPECT_EQ(1u, entry.sign.s1);
  EXPECT_EQ(2u, entry.sign.s2);
  EXPECT_EQ(1u, entry.size);
  EXPECT_EQ(12, entry.bt);
}

// Low 32 bits of number truncated toward zero to 64 bits; 0 from 2^63 on.
std::uint32_t Low32(double number) {
  if (!(std::fabs(number) < 9223372036854775808.0)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(number)));
}

// A descriptor read the plain way: the pieces between "|", the first ":"
// of each, the four names, a stream's extraction of each value.
std::int32_t PlainParse(const std::string& descriptor, SongFormatInfo& entry) {
  std::vector<std::string> pieces(1);
  for (const char c : descriptor) {
    if (c == '|') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  for (const std::string& piece : pieces) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = piece.substr(0, colon);
    const std::string value = piece.substr(colon + 1);
    if (value.empty()) continue;
    const std::uint32_t word = Low32(Extracted(value));
    if (name == "S1") {
      entry.sign.s1 = word;
      if (word == 0) return 0;
    } else if (name == "S2") {
      entry.sign.s2 = word;
      if (word == 0) return 0;
    } else if (name == "SIZE") {
      entry.size = word;
    } else if (name == "BT") {
      entry.bt = static_cast<std::int32_t>(word);
    }
  }
  return 1;
}

TEST(ParseFormatInfoTest, SameAsThePlainReading) {
  // The parser reads the usual piece (a name, ":" and a run of digits up
  // to the next "|" or the end) in one pass, eight digits at a time, and
  // hands every other piece to the general way. Runs of every length
  // around 8, 16 and the 19 digits that fit, numbers from 2^53 on, and
  // each byte that may end or go on with a number after the run.
  std::vector<std::string> runs;
  for (std::size_t length = 0; length <= 22; ++length) {
    runs.push_back(std::string(length, '9'));
    if (length > 0) runs.push_back("1" + std::string(length - 1, '0'));
    if (length > 1) runs.push_back("0" + std::string(length - 1, '7'));
  }
  runs.push_back("4294967295");
  runs.push_back("4294967296");
  runs.push_back("9007199254740993");      // 2^53 + 1: no double of its own
  runs.push_back("9223372036854775807");   // 2^63 - 1: its double is 2^63
  runs.push_back("18446744073709551615");
  const char* const names[] = {"S1", "S2", "SIZE", "BT", "S3", "size", "", "BT "};
  const char* const after[] = {"", "|", "|BT:7", "|S1:0", ".5", "e2", "E", ":30", "x", "\r",
                               " ", "|", "||SIZE:3"};
  for (const char* before : {"", "SIZE:5|", "S2:1|"}) {
    for (const char* name : names) {
      for (const std::string& run : runs) {
        for (const char* tail : after) {
          const std::string descriptor = std::string(before) + name + ":" + run + tail;
          SongFormatInfo got = Prepared();
          SongFormatInfo want = Prepared();
          const std::int32_t verdict = ParseFormatInfo(descriptor, got);
          ASSERT_EQ(PlainParse(descriptor, want), verdict) << descriptor;
          ASSERT_EQ(want.sign.s1, got.sign.s1) << descriptor;
          ASSERT_EQ(want.sign.s2, got.sign.s2) << descriptor;
          ASSERT_EQ(want.size, got.size) << descriptor;
          ASSERT_EQ(want.bt, got.bt) << descriptor;
        }
      }
    }
  }
}

TEST(ParseFormatInfoTest, ConcurrentFirstUse) {
  // The name table is built once, safely, even when many threads arrive
  // first at the same moment (ThreadSanitizer watches this).
  std::vector<std::thread> threads;
  std::vector<int> ok(16, 0);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i, &ok] {
      SongFormatInfo entry;
      ok[i] = ParseFormatInfo("S1:1|S2:2|SIZE:3|BT:4", entry) == 1 && entry.sign.s1 == 1 &&
              entry.sign.s2 == 2 && entry.size == 3 && entry.bt == 4;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(1, ok[i]) << i;
}

}  // namespace
