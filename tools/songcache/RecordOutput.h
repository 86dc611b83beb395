// Song records as songcache prints them: a readable table, or JSON.
//
// JSON shape of one record, fields in this order:
//   {"rid": "", "tag": "", "mvProvider": "", "uploadUser": "", "uploadTime": "",
//    "formatCodes": [1, 4],
//    "formats": [{"format": 1, "name": "WMA96", "rid": "", "s1": 0, "s2": 0,
//                 "size": 0, "bt": 0}, ...],
//    "source": "cache"}        (only where known: "cache" or "server")
#ifndef SONGCACHE_RECORDOUTPUT_H_
#define SONGCACHE_RECORDOUTPUT_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "CacheSongInfo.h"
#include "Printable.h"

namespace songcache {

class TextConverter;

struct FormatView {
  std::int32_t format = 0;
  std::string rid;  // UTF-8
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  std::uint32_t size = 0;
  std::int32_t bt = 0;
};

// A record's fields with its texts converted to UTF-8.
struct RecordView {
  std::string rid;
  std::string tag;
  std::string mvProvider;
  std::string uploadUser;
  std::string uploadTime;
  std::vector<std::int32_t> formatCodes;
  std::vector<FormatView> formats;
  // Where the record came from, "cache" or "server", when the host could
  // tell; empty otherwise (and then left out of the output).
  std::string source;
};

RecordView ViewOf(const ICacheSongInfo& record, TextConverter& converter);

// The record key of a format code ("WMA96" for 1), or "?" outside 1-15.
const char* FormatName(std::int32_t code);

// text (UTF-8) as a JSON string, quotes included.
std::string JsonString(const std::string& text);

// A JSON array of the records, on one line.
void WriteRecordsJson(std::ostream& out, const std::vector<RecordView>& records);
// The records as a readable table.
void WriteRecordsTable(std::ostream& out, const std::vector<RecordView>& records);

}  // namespace songcache

#endif  // SONGCACHE_RECORDOUTPUT_H_
