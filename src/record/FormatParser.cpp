#include "record/FormatParser.h"

#include <cmath>
#include <exception>
#include <sstream>
#include <string_view>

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

// Truncates toward zero to a signed 32-bit number; outside that range the
// low 32 bits of the 64-bit truncation are kept.
std::int32_t SignedWord(double number) { return static_cast<std::int32_t>(LowWord(number)); }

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

double Str2Double(const std::string& text) { return ViewToDouble(text); }

std::int32_t ParseFormatInfo(const std::string& descriptor, SongFormatInfo& entry) {
  return ParseFormatInfoView(descriptor, entry);
}

std::int32_t ParseFormatInfoView(std::string_view descriptor, SongFormatInfo& entry) {
  // The pieces between the "|" separators, empty ones included, in order,
  // as StringUtility::TokenizeEx cuts them; cut in place.
  for (std::size_t start = 0;;) {
    const std::size_t bar = descriptor.find('|', start);
    const std::string_view piece = descriptor.substr(
        start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      const std::int32_t code = DescriptorCode(piece.substr(0, colon));
      const std::string_view value = piece.substr(colon + 1);
      if (code >= 0 && !value.empty()) {
        const double number = ViewToDouble(value);
        switch (code) {
          case kS1:
            entry.sign.s1 = LowWord(number);
            if (entry.sign.s1 == 0) return 0;
            break;
          case kS2:
            entry.sign.s2 = LowWord(number);
            if (entry.sign.s2 == 0) return 0;
            break;
          case kSize:
            entry.size = LowWord(number);
            break;
          case kBt:
            entry.bt = SignedWord(number);
            break;
        }
      }
    }
    if (bar == std::string_view::npos) return 1;
    start = bar + 1;
  }
}
