/*
 * Prints song records in two steps. ViewOf copies one library record into a plain RecordView,
 * passing its strings through the converter to UTF-8, and the writers then print a vector of such
 * views, either as one JSON array or as a numbered table. ViewOf leaves the view's source empty,
 * so a caller that knows it has to set it between the two steps.
 */
#include "RecordOutput.h"

#include <cstdio>
#include <iomanip>

#include "Charset.h"

namespace songcache {

namespace {

// Indexed by format code minus one. The upper bound of 15 in FormatName is the number of entries
// here, so the two must change together.
const char* const kFormatNames[] = {
    "WMA96", "WMA128", "WMAH",  "MP3128", "MP3192",  "MP3H",    "AAC48", "AL",
    "OMV",   "MV500",  "MV700", "MVH",    "EXMV500", "EXMV700", "EXMVH",
};

void WriteFormatJson(std::ostream& out, const FormatView& f) {
  out << "{\"format\": " << f.format << ", \"name\": " << JsonString(FormatName(f.format))
      << ", \"rid\": " << JsonString(f.rid) << ", \"s1\": " << f.s1 << ", \"s2\": " << f.s2
      << ", \"size\": " << f.size << ", \"bt\": " << f.bt << "}";
}

void WriteRecordJson(std::ostream& out, const RecordView& r) {
  out << "{\"rid\": " << JsonString(r.rid) << ", \"tag\": " << JsonString(r.tag)
      << ", \"mvProvider\": " << JsonString(r.mvProvider)
      << ", \"uploadUser\": " << JsonString(r.uploadUser)
      << ", \"uploadTime\": " << JsonString(r.uploadTime) << ", \"formatCodes\": [";
  for (std::size_t i = 0; i < r.formatCodes.size(); ++i) {
    if (i > 0) out << ", ";
    out << r.formatCodes[i];
  }
  out << "], \"formats\": [";
  for (std::size_t i = 0; i < r.formats.size(); ++i) {
    if (i > 0) out << ", ";
    WriteFormatJson(out, r.formats[i]);
  }
  out << "]";
  // The comma is written together with the field, so the object stays valid JSON when the source
  // is left out.
  if (!r.source.empty()) out << ", \"source\": " << JsonString(r.source);
  out << "}";
}

}  // namespace

RecordView ViewOf(const ICacheSongInfo& record, TextConverter& converter) {
  RecordView view;
  view.rid = converter.ToUtf8(record.GetRid());
  view.tag = converter.ToUtf8(record.GetTag());
  view.mvProvider = converter.ToUtf8(record.GetMvProvider());
  view.uploadUser = converter.ToUtf8(record.GetUploadUser());
  view.uploadTime = converter.ToUtf8(record.GetUploadTime());
  view.formatCodes = record.GetFormatCodes();
  for (ICacheSongInfo::FormatIterator it = record.GetFormatBegin(); it != record.GetFormatEnd();
       ++it) {
    FormatView format;
    format.format = it->format;
    format.rid = converter.ToUtf8(it->rid);
    format.s1 = it->sign.s1;
    format.s2 = it->sign.s2;
    format.size = it->size;
    format.bt = it->bt;
    view.formats.push_back(format);
  }
  return view;
}

const char* FormatName(std::int32_t code) {
  // Keeps the index inside the table: code 1 reads entry 0 and code 15 entry 14, while 0, negative
  // codes and 16 upwards get "?".
  if (code < 1 || code > 15) return "?";
  return kFormatNames[code - 1];
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control bytes below; as unsigned it is 195 and is copied.
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void WriteRecordsJson(std::ostream& out, const std::vector<RecordView>& records) {
  out << "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out << ", ";
    WriteRecordJson(out, records[i]);
  }
  out << "]";
}

void WriteRecordsTable(std::ostream& out, const std::vector<RecordView>& records) {
  // std::left and std::right stay in force on the stream, so the caller's flags are put back at
  // the end. std::setw needs no such care, as it lasts for one field.
  const std::ios::fmtflags saved = out.flags();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordView& r = records[i];
    out << "\n" << (i + 1) << ". " << (r.rid.empty() ? std::string("(no rid)") : Printable(r.rid))
        << "\n";
    out << "   tag          " << Printable(r.tag) << "\n";
    out << "   mv provider  " << Printable(r.mvProvider) << "\n";
    out << "   uploaded by  " << Printable(r.uploadUser) << "\n";
    out << "   uploaded at  " << Printable(r.uploadTime) << "\n";
    if (!r.source.empty()) out << "   from         " << r.source << "\n";
    if (r.formats.empty()) {
      out << "   formats      none\n";
      continue;
    }
    out << "   formats      " << r.formats.size() << "\n";
    // These widths must match those of the rows below. Eleven columns hold the largest 32-bit
    // value, 4294967295, with a space before it.
    out << "     " << std::left << std::setw(8) << "code" << std::setw(9) << "name"
        << std::right << std::setw(11) << "s1" << std::setw(11) << "s2" << std::setw(11)
        << "size" << std::setw(7) << "bt" << "  rid\n";
    for (const FormatView& f : r.formats) {
      out << "     " << std::left << std::setw(8) << f.format << std::setw(9)
          << FormatName(f.format) << std::right << std::setw(11) << f.s1 << std::setw(11)
          << f.s2 << std::setw(11) << f.size << std::setw(7) << f.bt << "  " << Printable(f.rid)
          << "\n";
    }
  }
  out.flags(saved);
}

}  // namespace songcache
