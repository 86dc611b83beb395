// The search server's catalog: song record blocks in the record text form,
// one "KEY=value" line each, blocks separated by an empty line.
//
//   # a comment line
//   MUSICRID=MUSIC_1001
//   TAG=wma:Morning;mv:1
//   WMA96=S1:123|S2:456|SIZE:3145728|BT:96
//
//   MUSICRID=MUSIC_1002
//   ...
//
// Every block begins with its MUSICRID line (the key in any letter case);
// rids are unique, never MUSIC_0 (which the library drops) and never end in
// CR. Bytes are kept as they are (GBK texts stay GBK), a CR
// before a line's LF is dropped, and a line of blanks counts as empty.
#ifndef SEARCHSERVER_CATALOG_H_
#define SEARCHSERVER_CATALOG_H_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace songcache {

// A catalog that cannot be read or holds a mistake.
class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CatalogRecord {
  std::string rid;    // the MUSICRID value
  std::string block;  // the record's lines joined by CR LF, no separator
  int line = 0;       // line number of its MUSICRID line
};

// Immutable once loaded: safe for concurrent readers.
class Catalog {
 public:
  // Reads and checks a catalog file. Throws CatalogError naming the file
  // and its reason, or the line of the first mistake.
  static Catalog Load(const std::string& path);
  // The same for text, with name standing for the file in messages.
  static Catalog Parse(const std::string& text, const std::string& name);

  // The record whose MUSICRID value is exactly rid, or null.
  const CatalogRecord* Find(const std::string& rid) const;

  const std::vector<CatalogRecord>& records() const { return records_; }

 private:
  std::vector<CatalogRecord> records_;
  std::unordered_map<std::string, std::size_t> byRid_;
};

// Generated records for benchmarks and load tests: record i has the rid
// MUSIC_<first + i> and contents that depend only on seed and i.
struct GeneratorOptions {
  std::int64_t count = 0;
  std::uint32_t seed = 1;
  std::int64_t first = 100001;
};

// The lines of generated record i.
std::vector<std::string> GeneratedRecordLines(std::int64_t index, const GeneratorOptions& options);

// A whole catalog of options.count generated records.
void WriteGeneratedCatalog(std::ostream& out, const GeneratorOptions& options);

// lines joined by separator.
std::string JoinLines(const std::vector<std::string>& lines, const char* separator);

}  // namespace songcache

#endif  // SEARCHSERVER_CATALOG_H_
