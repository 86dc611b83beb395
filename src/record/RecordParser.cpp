#include "record/RecordParser.h"

#include <map>
#include <sstream>

#include "StringUtility.h"
#include "protocol/ResponseBlocks.h"
#include "record/FormatParser.h"

namespace {

// Built once, on first use (safe against concurrent first calls); only
// read afterwards.
const std::map<std::string, std::int32_t>& RecordKeys() {
  static const std::map<std::string, std::int32_t> keys = {
      {"MUSICRID", kKeyMusicRid}, {"TAG", kKeyTag},          {"MVPROVIDER", kKeyMvProvider},
      {"WMA96", 3},               {"WMA128", 4},             {"WMAH", 5},
      {"MP3128", 6},              {"MP3192", 7},             {"MP3H", 8},
      {"AAC48", 9},               {"AL", 10},                {"OMV", 11},
      {"MV500", 12},              {"MV700", 13},             {"MVH", 14},
      {"EXMV500", 15},            {"EXMV700", 16},           {"EXMVH", 17},
      {"UPLOAD_USER", kKeyUploadUser}, {"UPLOAD_TIME", kKeyUploadTime}};
  return keys;
}

}  // namespace

std::int32_t LookupRecordKey(const std::string& upperKey) {
  const std::map<std::string, std::int32_t>& keys = RecordKeys();
  const auto key = keys.find(upperKey);
  return key == keys.end() ? -1 : key->second;
}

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
  std::istringstream in(text);
  std::string key;
  std::string value;
  while (ReadKeyValue(in, key, value) == 1) {
    const std::int32_t number = LookupRecordKey(StringUtility::Str2Upper(key));
    switch (number) {
      case -1:
        break;
      case kKeyMusicRid:
        record.SetRid(value);
        break;
      case kKeyTag:
        record.SetTag(CutTag(value));
        break;
      case kKeyMvProvider:
        record.SetMvProvider(value);
        break;
      case kKeyUploadUser:
        record.SetUploadUser(value);
        break;
      case kKeyUploadTime:
        record.SetUploadTime(value);
        break;
      default: {
        SongFormatInfo entry;
        entry.format = number - 2;
        if (ParseFormatInfo(value, entry) == 1) {
          entry.rid = record.GetRid();
          record.AddFormat(entry);
        }
        break;
      }
    }
  }
}
