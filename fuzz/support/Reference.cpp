/*
 * Reads a server reply and its record texts a second time, apart from the library, to give the
 * results that the library's must equal. ReadFrames turns bytes into frame texts, SongBlocks picks
 * the song blocks out of a text, and ParseRecord turns a block or a cached text into a Record,
 * which CheckRecord compares with the library's object. Blocks and Pairs hold the splitting rules
 * the later steps share. Decompression is left to Memzip, so its output is taken as given. Nothing
 * is kept between calls.
 */
#include "Reference.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Check.h"
#include "Memzip.h"

namespace ref {

namespace {

const char kSeparator[] = "\r\n\r\n";

// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// The pieces of text between separators, empty ones included.
std::vector<std::string> Split(const std::string& text, char separator) {
  // Starts with one empty piece, so back() is valid from the first character on and an empty text
  // gives one empty piece. "a||b" split at '|' gives "a", "" and "b".
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Low 32 bits of the number truncated toward zero to 64 bits; 0 where the
// magnitude is 2^63 or more.
std::uint32_t Low32(double number) {
  // The test is negated so that NaN, which fails both comparisons, also gives 0. It has to come
  // before the cast, which is undefined for a value that long long cannot hold.
  if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0)) return 0;
  const long long whole = static_cast<long long>(std::trunc(number));
  // 4294967297 gives 1, and -1 gives 4294967295.
  return static_cast<std::uint32_t>(static_cast<unsigned long long>(whole) & 0xFFFFFFFFull);
}

// The position sets the code: WMA96 is 1, AAC48 is 7 and EXMVH is 15. Reordering the table changes
// the codes, and its length must match the 15 in FormatCodeOf.
const char* const kFormatKeys[] = {"WMA96", "WMA128", "WMAH",    "MP3128",  "MP3192",
                                   "MP3H",  "AAC48",  "AL",      "OMV",     "MV500",
                                   "MV700", "MVH",    "EXMV500", "EXMV700", "EXMVH"};

// Returns 0 for a key that is no format, which ParseRecord uses as false.
int FormatCodeOf(const std::string& upperKey) {
  for (int i = 0; i < 15; ++i) {
    if (upperKey == kFormatKeys[i]) return i + 1;
  }
  return 0;
}

// Cuts at fixed places: four characters off the front, and the one before "mv:" off the end. In
// "wma:cached;mv:1", "mv:" stands at 11, so 6 characters from 4 on give "cached". Without both
// marks the value stays whole.
std::string Tag(const std::string& value) {
  const std::size_t wma = value.find("wma:");
  const std::size_t mv = value.find("mv:");
  if (wma == std::string::npos || mv == std::string::npos) return value;
  // Below 5 the unsigned mv - 5 would wrap around, so this case takes the rest of the value:
  // "wma:mv:1" gives "mv:1".
  if (mv < 5) return value.substr(4);
  return value.substr(4, mv - 5);
}

}  // namespace

// A frame is two little-endian 32-bit lengths, text then data, followed by the compressed data.
// Whatever ends the loop, the texts of earlier frames stay in the result. An empty stopMessage
// with bounded false means that the reply simply ended.
Frames ReadFrames(const ReadFunction& read, std::uint64_t replyBytes) {
  const std::int32_t kLimit = 10485760;
  Frames frames;
  std::uint64_t announced = 0;
  for (;;) {
    std::int32_t lengths[2];
    for (int i = 0; i < 2; ++i) {
      unsigned char bytes[4];
      std::int32_t count = 4;
      if (read(bytes, &count) == 0 || count < 4) {
        // Running out at the first length is the normal end of a reply, even with one to three
        // bytes left over. Only a missing second length is a failure.
        if (i == 1) frames.stopMessage = "ReadData Failed1";
        return frames;
      }
      lengths[i] = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
          static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
    }
    const std::int32_t textLength = lengths[0];
    const std::int32_t dataLength = lengths[1];
    if (textLength < 0 || textLength > kLimit || dataLength < 0 || dataLength > kLimit) {
      frames.stopMessage = "ReadData large size!";
      return frames;
    }
    // Both lengths count, and the sum is checked before either buffer is allocated. With a bound
    // of 33554432, one frame with both lengths at the limit announces 20971520 and passes, while a
    // second brings 41943040 and stops the reply.
    announced += static_cast<std::uint64_t>(textLength) + static_cast<std::uint64_t>(dataLength);
    if (announced > replyBytes) {
      frames.bounded = true;
      return frames;
    }
    std::unique_ptr<unsigned char[]> data(new unsigned char[dataLength + 1]);
    std::int32_t count = dataLength;
    // Fewer bytes than announced are accepted, and the decompressor gets the count that arrived. A
    // data length of 0 ends here too, as count is then 0.
    if (read(data.get(), &count) == 0 || count == 0) {
      frames.stopMessage = "ReadData Failed2";
      return frames;
    }
    std::unique_ptr<unsigned char[]> text(new unsigned char[textLength + 1]);
    // Goes in as the room in the text buffer and comes back as the bytes written, which may be
    // fewer than the frame announced.
    int produced = textLength;
    if (Memzip::UnCompress(text.get(), &produced, data.get(), count) != Memzip::ZIP_OK) {
      frames.stopMessage = "ReadData UnCompress err";
      return frames;
    }
    FUZZ_CHECK(produced >= 0 && produced <= textLength);
    frames.texts.emplace_back(reinterpret_cast<const char*>(text.get()),
                              static_cast<std::size_t>(produced));
  }
}

// Only a block closed by a separator counts, so "A=1\r\n\r\nB=2" gives "A=1" alone. An empty block
// ends the walk, and what follows it is dropped.
std::vector<std::string> Blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(kSeparator, at);
    if (end == std::string::npos || end == at) break;
    blocks.push_back(text.substr(at, end - at));
    at = end + 4;
  }
  return blocks;
}

// Splits each line at its first '=', so "TAG=a=b\r" gives the key "TAG" and the value "a=b". Lines
// without '=' are skipped, one '\r' at most is removed, and keys keep their case and blanks.
std::vector<Pair> Pairs(const std::string& text) {
  std::vector<Pair> pairs;
  for (const std::string& line : Split(text, '\n')) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    Pair pair{line.substr(0, equals), line.substr(equals + 1)};
    if (!pair.value.empty() && pair.value.back() == '\r') pair.value.pop_back();
    pairs.push_back(pair);
  }
  return pairs;
}

std::vector<std::string> SongBlocks(const std::string& text) {
  std::vector<std::string> songs;
  for (const std::string& block : Blocks(text)) {
    const std::vector<Pair> pairs = Pairs(block);
    if (pairs.empty()) continue;
    const Pair& first = pairs.front();
    // Only the first pair decides. Lines without '=' may stand before it, as Pairs has left them
    // out, but a block whose MUSICRID comes after another pair is no song.
    if (Upper(first.key) == "MUSICRID" && !first.value.empty() && first.value != "MUSIC_0") {
      songs.push_back(block);
    }
  }
  return songs;
}

// Gives 0 for whatever does not form a number, so callers cannot tell that from a written 0.
// "12abc" gives 12, because collecting stops at the 'a', whereas "1e" gives 0, because the
// exponent mark was collected but has no digits.
double Str2Double(const std::string& text) {
  // What the stream collects: blanks skipped, a sign, digits with at most
  // one point, then an exponent mark (only after a digit) with its own sign
  // and digits. The collected text must then be a number as a whole.
  std::size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  std::string number;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) number += text[at++];
  bool digits = false;
  bool point = false;
  bool exponent = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (IsDigit(c)) {
      digits = true;
      number += c;
    } else if (c == '.' && !point && !exponent) {
      point = true;
      number += c;
    } else if ((c == 'e' || c == 'E') && !exponent && digits) {
      exponent = true;
      number += c;
      if (at + 1 < text.size() && (text[at + 1] == '+' || text[at + 1] == '-')) {
        number += text[++at];
      }
    } else {
      break;
    }
  }
  if (number.empty()) return 0.0;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // Catches collected text that strtod cannot use to its end, such as "-", "." or "1e+".
  if (end != number.c_str() + number.size()) return 0.0;
  // An overflowing number such as "1e999" counts as 0 rather than as infinity.
  if (std::isinf(value)) return 0.0;
  return value;
}

// Returns false when a given S1 or S2 comes to 0, and the caller then drops the entry. That
// includes text that is no number and 4294967296, whose low 32 bits are 0. A missing or empty S1
// or S2 does not reject. Names are case-sensitive, and a repeated one overwrites the earlier
// value.
bool ParseFormat(const std::string& descriptor, Format& entry) {
  for (const std::string& piece : Split(descriptor, '|')) {
    const std::size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = piece.substr(0, colon);
    const std::string value = piece.substr(colon + 1);
    if (name != "S1" && name != "S2" && name != "SIZE" && name != "BT") continue;
    if (value.empty()) continue;
    const std::uint32_t word = Low32(Str2Double(value));
    if (name == "S1") {
      entry.s1 = word;
      if (word == 0) return false;
    } else if (name == "S2") {
      entry.s2 = word;
      if (word == 0) return false;
    } else if (name == "SIZE") {
      entry.size = word;
    } else {
      entry.bt = static_cast<std::int32_t>(word);
    }
  }
  return true;
}

// Pairs are taken in the order of the text. A repeated plain field keeps its last value, while a
// repeated format key adds another entry.
Record ParseRecord(const std::string& text) {
  Record record;
  for (const Pair& pair : Pairs(text)) {
    const std::string key = Upper(pair.key);
    if (key == "MUSICRID") {
      record.rid = pair.value;
    } else if (key == "TAG") {
      record.tag = Tag(pair.value);
    } else if (key == "MVPROVIDER") {
      record.mvProvider = pair.value;
    } else if (key == "UPLOAD_USER") {
      record.uploadUser = pair.value;
    } else if (key == "UPLOAD_TIME") {
      record.uploadTime = pair.value;
    } else if (const int code = FormatCodeOf(key)) {
      Format entry;
      entry.code = code;
      if (ParseFormat(pair.value, entry)) {
        // Takes the rid as read so far, so a MUSICRID line further down does not change entries
        // already added.
        entry.rid = record.rid;
        record.formats.push_back(entry);
      }
    }
  }
  return record;
}

// Traps at the first difference. Formats are compared in order, duplicates included, then looked
// up by code.
void CheckRecord(const ICacheSongInfo& got, const Record& want) {
  FUZZ_CHECK(got.GetRid() == want.rid);
  FUZZ_CHECK(got.GetTag() == want.tag);
  FUZZ_CHECK(got.GetMvProvider() == want.mvProvider);
  FUZZ_CHECK(got.GetUploadUser() == want.uploadUser);
  FUZZ_CHECK(got.GetUploadTime() == want.uploadTime);
  const std::vector<std::int32_t> codes = got.GetFormatCodes();
  FUZZ_CHECK(codes.size() == want.formats.size());
  FUZZ_CHECK(got.GetFormatEnd() - got.GetFormatBegin() ==
             static_cast<std::ptrdiff_t>(want.formats.size()));
  std::size_t i = 0;
  for (auto entry = got.GetFormatBegin(); entry != got.GetFormatEnd(); ++entry, ++i) {
    const Format& w = want.formats[i];
    FUZZ_CHECK(entry->format == w.code && codes[i] == w.code);
    FUZZ_CHECK(entry->rid == w.rid);
    FUZZ_CHECK(entry->sign.s1 == w.s1 && entry->sign.s2 == w.s2);
    FUZZ_CHECK(entry->size == w.size && entry->bt == w.bt);
  }
  // Goes one past each end of the valid codes 1 to 15, so that lookups of 0 and 16 must fail.
  for (int code = 0; code <= 16; ++code) {
    SongFormatInfo out;
    // A marker value: a lookup that finds nothing must leave it in place.
    out.bt = -12345;
    const bool found = got.GetFormat(code, out);
    const Format* first = nullptr;
    for (const Format& w : want.formats) {
      // With duplicate codes, the first entry in the text's order is the one GetFormat must
      // return.
      if (w.code == code) {
        first = &w;
        break;
      }
    }
    FUZZ_CHECK(found == (first != nullptr));
    if (first != nullptr) {
      FUZZ_CHECK(out.format == code && out.rid == first->rid && out.sign.s1 == first->s1 &&
                 out.bt == first->bt);
    } else {
      FUZZ_CHECK(out.bt == -12345);
    }
  }
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace ref
