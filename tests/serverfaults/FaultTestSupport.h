// What the fault tables share: the scratch directory, the query's rids in
// three groups, records and frames, the library's log lines and the host
// set-up. (The completion messages are collected by
// testsupport::CompletionCollector.)
#ifndef ZQ_TESTS_SERVERFAULTS_FAULTTESTSUPPORT_H_
#define ZQ_TESTS_SERVERFAULTS_FAULTTESTSUPPORT_H_

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CacheSongInfo.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "IMessageManager.h"
#include "ScratchDirectory.h"
#include "SongCache.h"
#include "ZqLog.h"

namespace serverfaults {

// Generous bound for anything a test waits for.
constexpr int kWaitMs = 30000;

inline const char kPath[] = "/r.s?stype=musicinfo&itemset=music_2014&ids=";
inline const char kNameSpace[] = "Zq_Song_Cache";
inline const char kServerStep[] = "CQuerySongBase::QueryFromServer";

// --- The scratch directory of this process -------------------------------

inline const std::string& ScratchDirectory() {
  return testsupport::ScratchDirectory("zqserverfaults");
}

inline std::string LogPath() { return ScratchDirectory() + "/log/SongCacheLog.txt"; }

// --- Rids, records and frames ---------------------------------------------

// Group g (1 to 3) of the query: SF<g>_01 ... (ten, ten and two rids).
inline std::vector<std::string> GroupRids(int group) {
  std::vector<std::string> rids;
  const int count = group == 3 ? 2 : 10;
  for (int i = 1; i <= count; ++i) {
    char rid[16];
    std::snprintf(rid, sizeof rid, "SF%d_%02d", group, i);
    rids.push_back(rid);
  }
  return rids;
}

inline std::vector<std::string> AllRids() {
  std::vector<std::string> rids;
  for (int group = 1; group <= 3; ++group) {
    for (const std::string& rid : GroupRids(group)) rids.push_back(rid);
  }
  return rids;
}

// The group of a request target: the digit of its first rid, 0 when it
// names none of ours.
inline int GroupOf(const std::string& target) {
  const std::size_t ids = target.find("ids=SF");
  if (ids == std::string::npos || ids + 6 >= target.size()) return 0;
  const char digit = target[ids + 6];
  return digit >= '1' && digit <= '3' ? digit - '0' : 0;
}

inline std::string Join(const std::vector<std::string>& rids) {
  std::string ids;
  for (std::size_t i = 0; i < rids.size(); ++i) ids += (i ? "," : "") + rids[i];
  return ids;
}

inline std::string Blocks(const std::vector<std::string>& rids) {
  std::string text;
  for (const std::string& rid : rids) {
    text += "MUSICRID=" + rid + "\r\nTAG=wma:pop;mv:none\r\nMP3128=S1:1|S2:2|SIZE:3|BT:128\r\n\r\n";
  }
  return text;
}

inline std::string Compress(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                9) != Z_OK) {
    return std::string();
  }
  out.resize(size);
  return out;
}

inline std::string Le32(std::int32_t value) {
  const std::uint32_t bits = static_cast<std::uint32_t>(value);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

inline std::string RawFrame(std::int32_t uncompressed, std::int32_t compressed,
                            const std::string& data) {
  return Le32(uncompressed) + Le32(compressed) + data;
}

inline std::string Frame(const std::string& text) {
  const std::string data = Compress(text);
  return RawFrame(static_cast<std::int32_t>(text.size()), static_cast<std::int32_t>(data.size()),
                  data);
}

// A group's whole answer: its rids in two frames, the first half (rounded
// up) in the first.
struct Reply {
  std::vector<std::string> firstRids;
  std::vector<std::string> secondRids;
  std::string first;   // frame 1, whole
  std::string second;  // frame 2, whole
  std::string secondText;  // frame 2's text
  std::string Body() const { return first + second; }
};

inline Reply ReplyOf(int group) {
  Reply reply;
  const std::vector<std::string> rids = GroupRids(group);
  const std::size_t half = (rids.size() + 1) / 2;
  reply.firstRids.assign(rids.begin(), rids.begin() + half);
  reply.secondRids.assign(rids.begin() + half, rids.end());
  reply.first = Frame(Blocks(reply.firstRids));
  reply.secondText = Blocks(reply.secondRids);
  reply.second = Frame(reply.secondText);
  return reply;
}

// --- The host -----------------------------------------------------------

inline std::string ReadFrom(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The messages of the server step among lines "<time> [<thread>]
// <operation>: <message>".
inline std::vector<std::string> ServerStepMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  std::string line;
  const std::string prefix = std::string("] ") + kServerStep + ": ";
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(prefix);
    if (at != std::string::npos) messages.push_back(line.substr(at + prefix.size()));
  }
  return messages;
}

// Points the host services at the scratch directory and the search server
// at baseUrl, with short HTTP time-outs, once per process (the library
// settles its base URL once), as a player does before its first query.
inline void PrepareHostOnce(const std::string& baseUrl, int transferTimeoutMs,
                            int connectTimeoutMs) {
  static const bool prepared = [&] {
    const std::string dir = ScratchDirectory();
    YL_SetLogDirectory((dir + "/log").c_str());
    AfxGetFileCache()->SetCacheDirectory(dir + "/cache");
    IConfigManager* config = AfxGetConfigManager();
    config->SetConfigString("Netsong", "SecondSearch", baseUrl);
    config->SetConfigString("Http", "TransferTimeoutMs", std::to_string(transferTimeoutMs));
    config->SetConfigString("Http", "ConnectTimeoutMs", std::to_string(connectTimeoutMs));
    return true;
  }();
  (void)prepared;
}

}  // namespace serverfaults

#endif  // ZQ_TESTS_SERVERFAULTS_FAULTTESTSUPPORT_H_
