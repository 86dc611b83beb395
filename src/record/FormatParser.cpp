#include "record/FormatParser.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <locale>
#include <sstream>
#include <string_view>

#include "common/TextScan.h"

namespace zqsongcache {

namespace {

enum DescriptorName : std::int32_t { kS1 = 0, kS2 = 1, kSize = 2, kBt = 3 };

struct NameRow {
  std::string_view name;
  std::int32_t code;
};

// The descriptor name table: constant, so it exists before its first use
// and is safe for concurrent readers; names compare whole, byte for byte.
constexpr NameRow kDescriptorNames[] = {{"S1", kS1}, {"S2", kS2}, {"SIZE", kSize}, {"BT", kBt}};

// The code of name, or -1 when the table does not hold it.
std::int32_t DescriptorCode(std::string_view name) {
  for (const NameRow& row : kDescriptorNames) {
    if (row.name.size() == name.size() && row.name == name) return row.code;
  }
  return -1;
}

// Truncates toward zero to 64 bits and keeps the low 32 bits; a magnitude
// of 2^63 or more (where the 64-bit conversion is undefined) gives 0.
std::uint32_t LowWord(double number) {
  const double kTwoTo63 = 9223372036854775808.0;
  if (!(std::fabs(number) < kTwoTo63)) return 0;
  const std::int64_t truncated = static_cast<std::int64_t>(number);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncated));
}


constexpr int kMostPlainDigits = 19;  // below 10^19 fits 64 bits

// The run of decimal digits at p, read no further than end: returns where
// it stops, with its number in *number, or null when the run is longer
// than kMostPlainDigits (the stream reads those). Eight digits at a time
// where eight bytes are left.
const char* DigitRun(const char* p, const char* end, std::uint64_t* number) {
  static constexpr std::uint64_t kPowersOfTen[] = {1,      10,      100,      1000,     10000,
                                                   100000, 1000000, 10000000, 100000000};
  const char* const first = p;
  std::uint64_t value = 0;
  while (end - p >= 8) {
    // Digits become 0 to 9; a byte that is no digit gets 0x80.
    const std::uint64_t word = textscan::Load64(p) ^ (textscan::kOnes * '0');
    const std::uint64_t nondigits =
        (((word & ~textscan::kHighs) + textscan::kOnes * 0x76) | word) & textscan::kHighs;
    const std::size_t run = nondigits == 0 ? 8 : textscan::LowestMark(nondigits);
    if (p - first + static_cast<std::ptrdiff_t>(run) > kMostPlainDigits) return nullptr;
    if (run == 0) break;
    // The run's digits, first one the most significant, in the top bytes.
    std::uint64_t x = word << (8 * (8 - run));
    x = ((x & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    x = ((x & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    x = ((x & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
    value = value * kPowersOfTen[run] + x;
    p += run;
    if (run < 8) {
      *number = value;
      return p;
    }
  }
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (p - first == kMostPlainDigits) return nullptr;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  *number = value;
  return p;
}

// The number of a text that starts with 1 to 19 decimal digits followed by
// its end or by a byte that cannot continue a number (not a digit, ".",
// "e" or "E"): the stream's extraction reads exactly those digits, and an
// integer below 10^19 converts to the same correctly rounded double as its
// decimal text. False for every other text, which the stream reads.
bool PlainDigits(std::string_view text, double* number) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && i < 19 && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 0) return false;
  if (i < text.size()) {
    const char next = text[i];
    if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') return false;
  }
  *number = static_cast<double>(value);
  return true;
}

double StreamDouble(std::string_view text) {
  double result = 0.0;
  try {
    std::stringstream stream(std::string(text), std::ios::in | std::ios::out);
    // The classic locale, not the process's global one, which a host may
    // have set to one with a decimal comma or digit grouping.
    stream.imbue(std::locale::classic());
    double number = 0.0;
    // An overflow sets failbit (with the largest value stored): 0.0 then too.
    if (stream >> number) result = number;
  } catch (const std::exception&) {
    result = 0.0;
  }
  return result;
}

// Str2Double without a copy of the text; a stream is made only for texts
// that are not plain digits (descriptor values nearly always are).
double ViewToDouble(std::string_view text) {
  double number = 0.0;
  if (PlainDigits(text, &number)) return number;
  return StreamDouble(text);
}

}  // namespace

std::int32_t ParseFormatInfoView(std::string_view descriptor, SongFormatInfo& entry) {
  // The pieces between the "|" separators, empty ones included, in order,
  // as StringUtility::TokenizeEx cuts them, cut in place. The usual piece,
  // a name of the table, ":" and 1 to 19 digits up to the next "|" or the
  // end, is read in one pass; any other piece goes the general way.
  const char* piece = descriptor.data();
  const char* const end = piece + descriptor.size();
  for (;;) {
    std::int32_t code = -1;
    const char* value = nullptr;
    const std::size_t room = static_cast<std::size_t>(end - piece);
    if (room >= 3 && piece[2] == ':' &&
        ((piece[0] == 'S' && (piece[1] == '1' || piece[1] == '2')) ||
         (piece[0] == 'B' && piece[1] == 'T'))) {
      code = piece[0] == 'B' ? kBt : piece[1] == '1' ? kS1 : kS2;
      value = piece + 3;
    } else if (room >= 5 && std::memcmp(piece, "SIZE:", 5) == 0) {
      code = kSize;
      value = piece + 5;
    }
    // The names hold neither ":" nor "|", so the ":" after one is its
    // piece's first and the value runs from there to the next "|".
    const char* next = nullptr;  // where the piece ends: its "|" or end
    std::uint32_t word = 0;      // the low 32 bits of the truncated number
    bool store = false;
    if (value != nullptr) {
      std::uint64_t digits = 0;
      const char* const stop = DigitRun(value, end, &digits);
      if (stop != nullptr && (stop == end || *stop == '|')) {
        next = stop;
        if (stop != value) {
          // The double of a number below 2^53 is exact, and truncates to
          // the number itself.
          constexpr std::uint64_t kExactDoubles = std::uint64_t{1} << 53;
          word = digits < kExactDoubles ? static_cast<std::uint32_t>(digits)
                                        : LowWord(static_cast<double>(digits));
          store = true;
        }  // else an empty value: nothing stored
      }
    }
    if (next == nullptr) {
      // The general way: the piece up to its "|", its first ":", the name
      // before it and the value after it.
      const char* const bar = static_cast<const char*>(
          std::memchr(piece, '|', static_cast<std::size_t>(end - piece)));
      next = bar == nullptr ? end : bar;
      const std::string_view text(piece, static_cast<std::size_t>(next - piece));
      const std::size_t colon = text.find(':');
      if (colon != std::string_view::npos) {
        code = DescriptorCode(text.substr(0, colon));
        const std::string_view valueText = text.substr(colon + 1);
        if (code >= 0 && !valueText.empty()) {
          word = LowWord(ViewToDouble(valueText));
          store = true;
        }
      }
    }
    if (store) {
      switch (code) {
        case kS1:
          entry.sign.s1 = word;
          if (word == 0) return 0;
          break;
        case kS2:
          entry.sign.s2 = word;
          if (word == 0) return 0;
          break;
        case kSize:
          entry.size = word;
          break;
        case kBt:
          // Truncated to a signed 32-bit number; outside that range the low
          // 32 bits of the 64-bit truncation.
          entry.bt = static_cast<std::int32_t>(word);
          break;
      }
    }
    if (next == end) return 1;
    piece = next + 1;
  }
}

}  // namespace zqsongcache

using namespace zqsongcache;

double Str2Double(const std::string& text) { return ViewToDouble(text); }

std::int32_t ParseFormatInfo(const std::string& descriptor, SongFormatInfo& entry) {
  return ParseFormatInfoView(descriptor, entry);
}
