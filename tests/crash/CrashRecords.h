// The record texts that the crash test's writers store: song records in
// the line form the song cache library files under "Zq_Song_Cache", each
// naming the writer and the generation (burst) that wrote it and ending in
// a checksum of everything before it. The text is a function of rid,
// writer and generation alone, so a stored text is whole exactly when it
// equals the text rebuilt from the writer and generation that it names.
// Sizes run from about 200 bytes to about 14 KB, so that some texts fit in
// a page of the database and others spill over several.
#ifndef ZQ_TESTS_CRASH_CRASHRECORDS_H_
#define ZQ_TESTS_CRASH_CRASHRECORDS_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace crashtest {

// The namespace and settings under which the song cache library stores its
// records.
constexpr char kNameSpace[] = "Zq_Song_Cache";
constexpr int kVersion = 6;
constexpr int kMaxAgeDays = 10;
constexpr int kMaxEntries = 5000;
constexpr int kMaxBytes = 209715200;

inline std::string Rid(int key) { return "MUSIC_" + std::to_string(900001 + key); }

inline std::uint32_t Fnv1a(const std::string& bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

inline std::string Hex(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

inline std::string RecordText(const std::string& rid, int writer, std::uint32_t generation) {
  std::uint32_t state = Fnv1a(rid) ^ (generation * 2654435761u) ^ (static_cast<std::uint32_t>(writer) << 29);
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  next();
  const std::string stamp = "w" + std::to_string(writer) + "g" + std::to_string(generation);
  std::string text = "MUSICRID=" + rid + "\r\n";
  text += "TAG=wma:" + stamp + ";mv:" + std::to_string(next() % 100) + "\r\n";
  text += "MVPROVIDER=writer" + std::to_string(writer) + "\r\n";
  static const char* const kFormats[] = {"WMA96", "MP3128", "MP3192", "AAC48", "MV500", "EXMVH"};
  const int formats = 1 + static_cast<int>(next() % 6);
  for (int i = 0; i < formats; ++i) {
    text += std::string(kFormats[i]) + "=S1:" + std::to_string(next()) + "|S2:" +
            std::to_string(next()) + "|SIZE:" + std::to_string(next() % 100000000) + "|BT:96\r\n";
  }
  // Filler, so that texts differ in size and some overflow a page.
  const std::size_t filler = next() % 14000;
  text += "NOTE=";
  for (std::size_t i = 0; i < filler; ++i) text += static_cast<char>('a' + next() % 26);
  text += "\r\nUPLOAD_USER=writer" + std::to_string(writer) + "\r\n";
  text += "UPLOAD_TIME=" + stamp + "\r\n";
  text += "CHECK=" + Hex(Fnv1a(text));
  return text;
}

// What a stored text says of itself.
struct Stamp {
  int writer = -1;
  std::uint32_t generation = 0;
};

// True when text is exactly RecordText(rid, w, g) for the writer w and
// generation g that its UPLOAD_TIME line names; *stamp gets them.
inline bool IsWholeRecord(const std::string& rid, const std::string& text, Stamp* stamp) {
  const std::string marker = "\r\nUPLOAD_TIME=w";
  const std::size_t at = text.rfind(marker);
  if (at == std::string::npos) return false;
  const char* p = text.c_str() + at + marker.size();
  char* end = nullptr;
  const long writer = std::strtol(p, &end, 10);
  if (end == p || *end != 'g' || writer < 0 || writer > 7) return false;
  p = end + 1;
  const unsigned long generation = std::strtoul(p, &end, 10);
  if (end == p) return false;
  stamp->writer = static_cast<int>(writer);
  stamp->generation = static_cast<std::uint32_t>(generation);
  return text == RecordText(rid, stamp->writer, stamp->generation);
}

}  // namespace crashtest

#endif  // ZQ_TESTS_CRASH_CRASHRECORDS_H_
