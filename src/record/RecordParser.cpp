#include "record/RecordParser.h"

#include <string_view>

#include "protocol/ResponseBlocks.h"
#include "record/FormatParser.h"

namespace {

struct KeyRow {
  std::string_view name;
  std::int32_t number;
};

// The record key table: constant, so it exists before its first lookup and
// is safe for concurrent readers. A scan that compares lengths first finds
// a key faster than an ordered map of twenty texts.
constexpr KeyRow kRecordKeys[] = {
    {"MUSICRID", kKeyMusicRid}, {"TAG", kKeyTag},          {"MVPROVIDER", kKeyMvProvider},
    {"WMA96", 3},               {"WMA128", 4},             {"WMAH", 5},
    {"MP3128", 6},              {"MP3192", 7},             {"MP3H", 8},
    {"AAC48", 9},               {"AL", 10},                {"OMV", 11},
    {"MV500", 12},              {"MV700", 13},             {"MVH", 14},
    {"EXMV500", 15},            {"EXMV700", 16},           {"EXMVH", 17},
    {"UPLOAD_USER", kKeyUploadUser}, {"UPLOAD_TIME", kKeyUploadTime}};

std::int32_t FindRecordKey(std::string_view upperKey) {
  for (const KeyRow& row : kRecordKeys) {
    if (row.name.size() == upperKey.size() && row.name == upperKey) return row.number;
  }
  return -1;
}

}  // namespace

std::int32_t LookupRecordKey(const std::string& upperKey) { return FindRecordKey(upperKey); }

std::string CutTag(const std::string& value) {
  const std::size_t wma = value.find("wma:");
  const std::size_t mv = value.find("mv:");
  if (wma == std::string::npos || mv == std::string::npos) return value;
  // The length wraps when "mv:" stands before position 5; substr then
  // takes everything from position 4 on. A value shorter than 4 bytes
  // cannot hold both texts, so position 4 is always within it.
  return value.substr(4, mv - 5);
}

void FillRecord(CCacheSongInfo& record, const std::string& text) {
  // The pairs that ReadKeyValue would read from a stream over text.
  std::size_t position = 0;
  std::string_view key;
  std::string_view value;
  UpperKey upper;
  while (NextKeyValue(text, position, key, value)) {
    const std::int32_t number = FindRecordKey(upper.Of(key));
    switch (number) {
      case -1:
        break;
      case kKeyMusicRid:
        record.SetRid(std::string(value));
        break;
      case kKeyTag:
        record.SetTag(CutTag(std::string(value)));
        break;
      case kKeyMvProvider:
        record.SetMvProvider(std::string(value));
        break;
      case kKeyUploadUser:
        record.SetUploadUser(std::string(value));
        break;
      case kKeyUploadTime:
        record.SetUploadTime(std::string(value));
        break;
      default: {
        SongFormatInfo entry;
        entry.format = number - 2;
        if (ParseFormatInfoView(value, entry) == 1) {
          entry.rid = record.GetRid();
          record.AddFormat(entry);
        }
        break;
      }
    }
  }
}
