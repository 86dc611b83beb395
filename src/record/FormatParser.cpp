#include "record/FormatParser.h"

#include <cmath>
#include <exception>
#include <map>
#include <sstream>
#include <vector>

#include "StringUtility.h"

namespace {

enum DescriptorName : std::int32_t { kS1 = 0, kS2 = 1, kSize = 2, kBt = 3 };

// Built once, on first use (safe against concurrent first calls); only
// read afterwards.
const std::map<std::string, std::int32_t>& DescriptorNames() {
  static const std::map<std::string, std::int32_t> names = {
      {"S1", kS1}, {"S2", kS2}, {"SIZE", kSize}, {"BT", kBt}};
  return names;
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

}  // namespace

double Str2Double(const std::string& text) {
  double result = 0.0;
  try {
    std::stringstream stream(text, std::ios::in | std::ios::out);
    double number = 0.0;
    // An overflow sets failbit (with the largest value stored): 0.0 then too.
    if (stream >> number) result = number;
  } catch (const std::exception&) {
    result = 0.0;
  }
  return result;
}

std::int32_t ParseFormatInfo(const std::string& descriptor, SongFormatInfo& entry) {
  const std::map<std::string, std::int32_t>& names = DescriptorNames();
  std::vector<std::string> pieces;
  StringUtility::TokenizeEx(descriptor, "|", pieces);
  for (const std::string& piece : pieces) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    const auto name = names.find(piece.substr(0, colon));
    if (name == names.end()) continue;
    const std::string value = piece.substr(colon + 1);
    if (value.empty()) continue;
    const double number = Str2Double(value);
    switch (name->second) {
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
  return 1;
}
