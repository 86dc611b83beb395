#include "record/RecordParser.h"

#include <string_view>

#include "StringUtility.h"
#include "common/TextScan.h"
#include "record/FormatParser.h"

namespace zqsongcache {

namespace {

struct KeyRow {
  std::string_view name;
  std::int32_t number;
};

// The record key table: constant, so it exists before its first lookup and
// is safe for concurrent readers.
constexpr KeyRow kRecordKeys[] = {
    {"MUSICRID", kKeyMusicRid}, {"TAG", kKeyTag},          {"MVPROVIDER", kKeyMvProvider},
    {"WMA96", 3},               {"WMA128", 4},             {"WMAH", 5},
    {"MP3128", 6},              {"MP3192", 7},             {"MP3H", 8},
    {"AAC48", 9},               {"AL", 10},                {"OMV", 11},
    {"MV500", 12},              {"MV700", 13},             {"MVH", 14},
    {"EXMV500", 15},            {"EXMV700", 16},           {"EXMVH", 17},
    {"UPLOAD_USER", kKeyUploadUser}, {"UPLOAD_TIME", kKeyUploadTime}};
constexpr std::size_t kRecordKeyCount = sizeof kRecordKeys / sizeof kRecordKeys[0];
constexpr std::size_t kLongestRecordKey = 11;  // UPLOAD_USER, UPLOAD_TIME

std::int32_t FindRecordKey(std::string_view upperKey) {
  for (const KeyRow& row : kRecordKeys) {
    if (row.name.size() == upperKey.size() && row.name == upperKey) return row.number;
  }
  return -1;
}

// A hash of the table's keys, to find an upper-cased key in one step: the
// first eight bytes of the twenty keys differ, and this multiplier sends
// them to twenty different slots of 32 (checked below when compiling).
constexpr std::uint64_t kKeyHashMultiplier = 0xcf88e8337621211bull;
constexpr int kKeyHashShift = 59;
constexpr std::size_t kKeySlots = std::size_t{1} << (64 - kKeyHashShift);

constexpr std::size_t KeySlot(std::uint64_t low) {
  return static_cast<std::size_t>((low * kKeyHashMultiplier) >> kKeyHashShift);
}

struct KeySlotRow {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::size_t size = 0;  // 0: no key in this slot
  std::int32_t number = -1;
};

struct KeySlots {
  KeySlotRow rows[kKeySlots];
  bool collisionFree = true;
};

constexpr KeySlots MakeKeySlots() {
  KeySlots slots{};
  for (std::size_t i = 0; i < kRecordKeyCount; ++i) {
    const std::string_view name = kRecordKeys[i].name;
    const std::uint64_t low = textscan::PackWord(name.data(), name.size(), 0);
    KeySlotRow& row = slots.rows[KeySlot(low)];
    if (row.size != 0) slots.collisionFree = false;
    row.low = low;
    row.high = textscan::PackWord(name.data(), name.size(), 8);
    row.size = name.size();
    row.number = kRecordKeys[i].number;
  }
  return slots;
}

constexpr KeySlots kKeySlotTable = MakeKeySlots();
static_assert(kKeySlotTable.collisionFree, "two record keys share a hash slot");

// KeyNumber of a key that is not a short one of bytes below 128.
std::int32_t OtherKeyNumber(const char* key, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<unsigned char>(key[i]) >= 0x80) {
      return FindRecordKey(StringUtility::Str2Upper(std::string(key, size)));
    }
  }
  return -1;  // longer than every key of the table
}

// The key number of key as StringUtility::Str2Upper and the table give it.
// A key of bytes below 128 is upper-cased in place (a-z to A-Z, every
// other byte kept, as Str2Upper does it); one holding a byte of 128 or
// above goes to Str2Upper. limit: the end of the text that holds key, up
// to which whole words may be read.
inline std::int32_t KeyNumber(const char* key, std::size_t size, const char* limit) {
  textscan::UpperWords words;
  if (size <= kLongestRecordKey && textscan::UpperKeyWords(key, size, limit, &words)) {
    const KeySlotRow& row = kKeySlotTable.rows[KeySlot(words.low)];
    return row.size == size && row.low == words.low && row.high == words.high ? row.number
                                                                               : -1;
  }
  return OtherKeyNumber(key, size);
}

// The tag rule on a value in place; see CutTag.
std::string_view CutTagView(std::string_view value) {
  const std::size_t wma = value.find("wma:");
  const std::size_t mv = value.find("mv:");
  if (wma == std::string_view::npos || mv == std::string_view::npos) return value;
  // The length wraps when "mv:" stands before position 5; substr then
  // takes everything from position 4 on. A value shorter than 4 bytes
  // cannot hold both texts, so position 4 is always within it.
  return value.substr(4, mv - 5);
}

// A text that the setters copy the record's longer values from: one per
// record, so that its values share one allocation. (Not a thread_local:
// in the 32-bit Windows DLL a thread-local text with a destructor corrupted
// the heap of threads that ended.)
class ValueText {
 public:
  explicit ValueText(std::string& text) : text_(text) {}

  const std::string& Of(std::string_view value) {
    text_.assign(value.data(), value.size());
    return text_;
  }

  // Hands value to a setter of record: a short value in a text of its own,
  // which holds it without an allocation, a longer one in the kept text.
  void Set(CCacheSongInfo& record, void (CCacheSongInfo::*setter)(const std::string&),
           std::string_view value) {
    if (value.size() <= kShortText) {
      (record.*setter)(std::string(value));
    } else {
      (record.*setter)(Of(value));
    }
  }

 private:
  // What a std::string holds in place in the standard library that hosts
  // build with (a longer text there, or in another library, is only
  // slower).
  static constexpr std::size_t kShortText = 15;
  std::string& text_;
};

}  // namespace

std::int32_t LookupRecordKey(const std::string& upperKey) { return FindRecordKey(upperKey); }

std::int32_t RecordKeyNumber(std::string_view key) {
  return KeyNumber(key.data(), key.size(), key.data() + key.size());
}

std::string CutTag(const std::string& value) { return std::string(CutTagView(value)); }

void FillRecord(CCacheSongInfo& record, std::string_view text) {
  std::string scratch;
  FillRecord(record, text, scratch);
}

void FillRecord(CCacheSongInfo& record, std::string_view text, std::string& scratch) {
  // The pairs that ReadKeyValue would read from a stream over text, cut in
  // place: LF ends a line, the key is what stands before the line's first
  // "=", the value what follows it less one trailing CR.
  const char* line = text.data();
  const char* const end = line + text.size();
  ValueText copy(scratch);
  // The entry of each format line, prepared anew for each; its rid is
  // the record's rid (a copy obtained with GetRid), fetched again only
  // when a MUSICRID line has changed it. ParseFormatInfoView reads only
  // the descriptor.
  SongFormatInfo entry;
  bool entryRidCurrent = false;
  while (line < end) {
    const char* const stop = textscan::FindKeyEnd(line, end);
    if (stop == end) break;  // the last line, without "="
    if (*stop == '\n') {     // a line without "="
      line = stop + 1;
      continue;
    }
    const char* const valueBegin = stop + 1;
    const char* const lf = textscan::FindLf(valueBegin, end, text.data());
    const char* valueEnd = lf == nullptr ? end : lf;
    if (valueEnd != valueBegin && valueEnd[-1] == '\r') --valueEnd;
    const std::string_view value(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin));
    const std::int32_t number = KeyNumber(line, static_cast<std::size_t>(stop - line), end);
    line = lf == nullptr ? end : lf + 1;

    switch (number) {
      case -1:
        break;
      case kKeyMusicRid:
        copy.Set(record, &CCacheSongInfo::SetRid, value);
        entryRidCurrent = false;
        break;
      case kKeyTag:
        copy.Set(record, &CCacheSongInfo::SetTag, CutTagView(value));
        break;
      case kKeyMvProvider:
        copy.Set(record, &CCacheSongInfo::SetMvProvider, value);
        break;
      case kKeyUploadUser:
        copy.Set(record, &CCacheSongInfo::SetUploadUser, value);
        break;
      case kKeyUploadTime:
        copy.Set(record, &CCacheSongInfo::SetUploadTime, value);
        break;
      default:
        entry.format = number - 2;
        entry.sign = Sign();
        entry.size = 0;
        entry.bt = 0;
        if (!entryRidCurrent) {
          entry.rid = record.GetRid();
          entryRidCurrent = true;
        }
        if (ParseFormatInfoView(value, entry) == 1) record.AddFormat(entry);
        break;
    }
  }
}

}  // namespace zqsongcache
