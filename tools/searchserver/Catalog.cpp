/*
 * Turns catalog text into records that can be looked up by rid, and writes made-up records in the
 * same form. Load reads the whole file into memory and hands it to Parse, which collects the lines
 * of one block and stores them as a record at a blank line or at the end of the text. Find goes
 * through byRid_, which holds positions in records_, so the two must grow together. The generator
 * half shares only JoinLines with the parser.
 */
#include "Catalog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Printable.h"
#include "StringUtility.h"

namespace songcache {

namespace {

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

// Without an "=" the whole line would come back as the key, so Parse rejects such lines first.
std::string KeyOf(const std::string& line) {
  return StringUtility::Str2Upper(line.substr(0, line.find('=')));
}

// splitmix64: a small, well-mixed generator whose output is the same on
// every platform.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class Random {
 public:
  // Mix is one to one, so for indexes from 0 to 2^32 - 1 each pair of seed and index starts from a
  // different state.
  Random(std::uint32_t seed, std::int64_t index)
      : state_(Mix((static_cast<std::uint64_t>(seed) << 32) ^ static_cast<std::uint64_t>(index))) {}
  // A number from 0 to bound - 1.
  std::uint64_t Below(std::uint64_t bound) {
    state_ = Mix(state_);
    return state_ % bound;
  }

 private:
  std::uint64_t state_;
};

const char* const kWords[] = {
    "amber", "blue",   "cinder", "dawn",  "echo",   "fable", "glass",  "harbor",
    "ivory", "jade",   "kite",   "lumen", "meadow", "north", "opal",   "prism",
    "quill", "river",  "sable",  "tide",  "umber",  "velvet", "willow", "zephyr",
};
const char* const kProviders[] = {"", "LanternVision", "NorthPier Media", "Studio Kestrel"};
const char* const kFormatKeys[] = {
    "WMA96", "WMA128", "WMAH",  "MP3128", "MP3192",  "MP3H",    "AAC48", "AL",
    "OMV",   "MV500",  "MV700", "MVH",    "EXMV500", "EXMV700", "EXMVH",
};
// Runs parallel to kFormatKeys: entry 3 gives MP3128 its 128. The loop over 15 codes in
// GeneratedRecordLines relies on the length of both.
const int kBitRates[] = {96, 128, 320, 128, 192, 320, 48, 1000, 300, 500, 700, 1500, 500, 700, 1500};

std::string Word(Random& random) {
  return kWords[random.Below(sizeof kWords / sizeof kWords[0])];
}

}  // namespace

Catalog Catalog::Load(const std::string& path) {
  auto fail = [&path](const std::string& reason) {
    throw CatalogError("cannot read the catalog " + path + ": " + reason);
  };
  std::error_code error;
  // On some systems a directory opens as a stream and fails only when read, so it is ruled out
  // first. If this check itself fails it yields false, and the open below reports the reason.
  if (std::filesystem::is_directory(path, error)) fail(std::strerror(EISDIR));
  // A stream need not set errno, so a value left by an earlier call must not pass for the reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::strerror(errno != 0 ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) fail(std::strerror(errno != 0 ? errno : EIO));
  return Parse(text.str(), path);
}

Catalog Catalog::Parse(const std::string& text, const std::string& name) {
  Catalog catalog;
  std::vector<std::string> lines;  // of the block being read
  int blockLine = 0;
  auto fail = [&](int line, const std::string& message) {
    throw CatalogError(name + ":" + std::to_string(line) + ": " + message);
  };
  auto finishBlock = [&] {
    if (lines.empty()) return;
    CatalogRecord record;
    // Only the first "=" splits the line; later ones stay in the rid.
    record.rid = lines.front().substr(lines.front().find('=') + 1);
    record.block = JoinLines(lines, "\r\n");
    record.line = blockLine;
    const auto known = catalog.byRid_.find(record.rid);
    if (known != catalog.byRid_.end()) {
      fail(blockLine, "MUSICRID " + Printable(record.rid) + " is already defined at line " +
                          std::to_string(catalog.records_[known->second].line));
    }
    // The size before push_back is the position the record is about to take. This must come before
    // the move, which may empty record.rid. Positions stay valid when the vector reallocates,
    // where pointers would not.
    catalog.byRid_.emplace(record.rid, catalog.records_.size());
    catalog.records_.push_back(std::move(record));
    lines.clear();
  };

  std::size_t position = 0;
  int lineNumber = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(position, end - position);
    // Steps over the LF. After a last line without one, this is size + 1 and ends the loop too.
    position = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    if (IsBlank(line)) {
      finishBlock();
      continue;
    }
    // A comment inside a block neither ends it nor becomes part of it, but still counts in the
    // line numbers.
    if (line[0] == '#') continue;
    if (line.find('=') == std::string::npos) fail(lineNumber, "a line without \"=\"");
    const bool isRid = KeyOf(line) == "MUSICRID";
    if (lines.empty()) {
      if (!isRid) fail(lineNumber, "a block must begin with its MUSICRID line");
      const std::string rid = line.substr(line.find('=') + 1);
      if (rid.empty()) fail(lineNumber, "an empty MUSICRID");
      // The library drops a block whose rid is MUSIC_0 and reads a rid
      // without a trailing CR: neither record could be served as written.
      if (rid == "MUSIC_0") fail(lineNumber, "MUSICRID MUSIC_0 marks no song");
      if (rid.back() == '\r') fail(lineNumber, "a MUSICRID that ends in CR");
      blockLine = lineNumber;
    } else if (isRid) {
      // Two blocks with no blank line between them end up here.
      fail(lineNumber, "a second MUSICRID line in the block of line " + std::to_string(blockLine));
    }
    lines.push_back(line);
  }
  // The last block needs no blank line after it.
  finishBlock();
  return catalog;
}

// The comparison is by exact bytes, letter case included. The pointer leads into records_, so it
// must not outlive the catalog.
const CatalogRecord* Catalog::Find(const std::string& rid) const {
  const auto found = byRid_.find(rid);
  return found == byRid_.end() ? nullptr : &records_[found->second];
}

// Each draw advances the one generator, so adding or removing a draw changes the values drawn
// after it in the record.
std::vector<std::string> GeneratedRecordLines(std::int64_t index, const GeneratorOptions& options) {
  Random random(options.seed, index);
  std::vector<std::string> lines;
  lines.push_back("MUSICRID=MUSIC_" + std::to_string(options.first + index));
  lines.push_back("SONGNAME=" + Word(random) + " " + Word(random));
  lines.push_back("ARTIST=The " + Word(random) + "s");
  if (random.Below(2) == 0) {
    lines.push_back("TAG=wma:" + Word(random) + ";mv:" + std::to_string(random.Below(100)));
  } else {
    lines.push_back("TAG=" + Word(random));
  }
  lines.push_back(std::string("MVPROVIDER=") +
                  kProviders[random.Below(sizeof kProviders / sizeof kProviders[0])]);
  // Each format with a chance of one in three, at least one.
  bool any = false;
  for (int code = 0; code < 15; ++code) {
    // The draw comes first and is used up for every code. If codes 0 to 13 were all skipped, code
    // 14 is kept whatever it draws.
    if (random.Below(3) != 0 && !(code == 14 && !any)) continue;
    any = true;
    const std::uint64_t seconds = 120 + random.Below(300);
    // One kbit/s is 1000 / 8 = 125 bytes per second: 200 seconds at 96 give 2400000 bytes.
    const std::uint64_t size = seconds * static_cast<std::uint64_t>(kBitRates[code]) * 125;
    lines.push_back(std::string(kFormatKeys[code]) + "=S1:" + std::to_string(1 + random.Below(4000000000u)) +
                    "|S2:" + std::to_string(1 + random.Below(4000000000u)) +
                    "|SIZE:" + std::to_string(size) + "|BT:" + std::to_string(kBitRates[code]));
  }
  lines.push_back("UPLOAD_USER=user" + std::to_string(random.Below(10000)));
  char time[32];
  // Years run from 2010 to 2024, and days stop at 28 so that the date exists in every month.
  std::snprintf(time, sizeof time, "20%02d-%02d-%02d %02d:%02d:%02d",
                static_cast<int>(10 + random.Below(15)), static_cast<int>(1 + random.Below(12)),
                static_cast<int>(1 + random.Below(28)), static_cast<int>(random.Below(24)),
                static_cast<int>(random.Below(60)), static_cast<int>(random.Below(60)));
  lines.push_back(std::string("UPLOAD_TIME=") + time);
  return lines;
}

void WriteGeneratedCatalog(std::ostream& out, const GeneratorOptions& options) {
  out << "# " << options.count << " generated records, seed " << options.seed << "\n";
  for (std::int64_t i = 0; i < options.count; ++i) {
    // The leading LF makes the blank line that separates this record from the one before.
    out << "\n" << JoinLines(GeneratedRecordLines(i, options), "\n") << "\n";
  }
}

std::string JoinLines(const std::vector<std::string>& lines, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += separator;
    text += lines[i];
  }
  return text;
}

}  // namespace songcache
