// The input of `songcache decode`: a captured reply, through the report it
// prints (DecodeReport.cpp), as JSON and as text, with the record texts
// read as GBK.
//
// Checked: the JSON is one valid JSON object in valid UTF-8, whatever the
// reply's bytes; it lists exactly as many frames and records as a second
// reading of the reply finds (support/Reference.cpp); the text report
// holds no control byte but LF and names the same number of records; both
// say whether the reply was read to its end as that reading does.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Charset.h"
#include "Check.h"
#include "DecodeReport.h"
#include "Reference.h"

namespace {

// A strict JSON reader: true when text is one JSON value and nothing else,
// with every string valid UTF-8. Counts the elements of the arrays under
// the top-level keys "frames" and "records".
class Json {
 public:
  explicit Json(const std::string& text) : s_(text) {}

  bool Document() {
    Blanks();
    if (!Value(0, "")) return false;
    Blanks();
    return at_ == s_.size();
  }

  long frames = -1;
  long records = -1;

 private:
  bool Value(int depth, const std::string& key) {
    if (depth > 64 || at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth, key);
    if (c == '"') {
      std::string ignored;
      return String(&ignored);
    }
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    return Number();
  }

  bool Object(int depth) {
    ++at_;
    Blanks();
    if (Peek('}')) return true;
    for (;;) {
      std::string key;
      Blanks();
      if (at_ >= s_.size() || s_[at_] != '"' || !String(&key)) return false;
      Blanks();
      if (!Peek(':')) return false;
      Blanks();
      if (!Value(depth + 1, depth == 0 ? key : std::string())) return false;
      Blanks();
      if (Peek('}')) return true;
      if (!Peek(',')) return false;
    }
  }

  bool Array(int depth, const std::string& key) {
    ++at_;
    long count = 0;
    Blanks();
    if (!Peek(']')) {
      for (;;) {
        Blanks();
        if (!Value(depth + 1, "")) return false;
        ++count;
        Blanks();
        if (Peek(']')) break;
        if (!Peek(',')) return false;
      }
    }
    if (key == "frames") frames = count;
    if (key == "records") records = count;
    return true;
  }

  bool String(std::string* text) {
    ++at_;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= s_.size()) return false;
        const char e = s_[at_];
        if (e == 'u') {
          if (at_ + 4 >= s_.size()) return false;
          for (int i = 1; i <= 4; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[at_ + i]))) return false;
          }
          at_ += 5;
          continue;
        }
        if (std::string("\"\\/bfnrt").find(e) == std::string::npos) return false;
        ++at_;
        continue;
      }
      // UTF-8: the lead byte says how many continuation bytes follow.
      int more = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2
                 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
      if (more < 0 || at_ + more >= s_.size()) return false;
      for (int i = 1; i <= more; ++i) {
        if ((static_cast<unsigned char>(s_[at_ + i]) & 0xC0) != 0x80) return false;
      }
      text->append(s_, at_, 1 + more);
      at_ += 1 + more;
    }
    return false;
  }

  bool Number() {
    const std::size_t start = at_;
    if (Peek('-')) {
    }
    std::size_t digits = 0;
    while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_, ++digits;
    if (digits == 0) return false;
    if (digits > 1 && s_[start + (s_[start] == '-' ? 1 : 0)] == '0') return false;
    return true;
  }

  bool Word(const char* word) {
    const std::string w(word);
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }

  bool Peek(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void Blanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t')) ++at_;
  }

  const std::string s_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);

  std::size_t offset = 0;
  const ref::Frames frames = ref::ReadFrames([&](void* buffer, std::int32_t* n) -> int {
    const std::size_t given = std::min(static_cast<std::size_t>(*n), reply.size() - offset);
    if (given > 0) reply.copy(static_cast<char*>(buffer), given, offset);
    offset += given;
    *n = static_cast<std::int32_t>(given);
    return given > 0 ? 1 : 0;
  });
  std::size_t records = 0;
  for (const std::string& text : frames.texts) records += ref::SongBlocks(text).size();
  const bool wholeReply = frames.stopMessage.empty();

  static songcache::TextConverter gbk("GBK");
  std::ostringstream json;
  FUZZ_CHECK(songcache::WriteReplyReport(reply, true, gbk, json) == wholeReply);
  Json reader(json.str());
  FUZZ_CHECK(reader.Document());
  FUZZ_CHECK(reader.frames == static_cast<long>(frames.texts.size()));
  FUZZ_CHECK(reader.records == static_cast<long>(records));
  FUZZ_CHECK(wholeReply || ref::Contains(json.str(), frames.stopMessage));

  std::ostringstream table;
  FUZZ_CHECK(songcache::WriteReplyReport(reply, false, gbk, table) == wholeReply);
  const std::string text = table.str();
  for (const char c : text) {
    FUZZ_CHECK(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
  }
  const std::string count =
      "\n" + std::to_string(records) + (records == 1 ? " record\n" : " records\n");
  FUZZ_CHECK(ref::Contains(text, count));
  return 0;
}
