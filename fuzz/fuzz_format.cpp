// A format descriptor through ParseFormatInfo and Str2Double, alone and as
// the value of each format line of a record.
//
// Checked against a second reading (support/Reference.cpp): the verdict and
// every field written, Str2Double of the text and of every piece's value,
// and the record that a line of each format key gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Check.h"
#include "Reference.h"
#include "record/FormatParser.h"
#include "record/RecordParser.h"

namespace {

// Equal as numbers, 0.0 and -0.0 apart.
bool Same(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

const char* const kKeys[] = {"WMA96", "wma128", "MP3H", "EXMVH"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string descriptor(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(Same(Str2Double(descriptor), ref::Str2Double(descriptor)));
  for (std::size_t colon = descriptor.find(':'); colon != std::string::npos;
       colon = descriptor.find(':', colon + 1)) {
    const std::string value = descriptor.substr(colon + 1, descriptor.find('|', colon) - colon - 1);
    const double got = Str2Double(value);
    FUZZ_CHECK(Same(got, ref::Str2Double(value)));
    FUZZ_CHECK(std::isfinite(got));
  }

  SongFormatInfo entry;
  entry.format = 7;
  ref::Format want;
  want.code = 7;
  const std::int32_t accepted = ParseFormatInfo(descriptor, entry);
  FUZZ_CHECK(accepted == 0 || accepted == 1);
  FUZZ_CHECK((accepted == 1) == ref::ParseFormat(descriptor, want));
  FUZZ_CHECK(entry.format == 7 && entry.rid.empty());
  FUZZ_CHECK(entry.sign.s1 == want.s1 && entry.sign.s2 == want.s2);
  FUZZ_CHECK(entry.size == want.size && entry.bt == want.bt);

  // As a format line: only a line's bytes reach the parser.
  if (descriptor.find('\n') == std::string::npos) {
    for (const char* key : kKeys) {
      const std::string text = "MUSICRID=MUSIC_1\r\n" + std::string(key) + "=" + descriptor;
      CCacheSongInfo record{std::string()};
      FillRecord(record, text);
      ref::CheckRecord(record, ref::ParseRecord(text));
    }
  }
  return 0;
}
