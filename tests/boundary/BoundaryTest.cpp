// The host side of the library's boundary: strings, vectors and records
// that ZqSongCache allocated are kept, read and freed by the host, after the
// job that made the originals has deleted itself. The host and the library
// share one build of the standard library (on Windows: libstdc++-6.dll and
// libgcc_s_dw2-1.dll beside both), which is what makes this sound; a clone
// that shared storage with its original, or a library that kept a reference
// to the caller's rids, fails here (under AddressSanitizer on Linux, with a
// crash or wrong bytes elsewhere).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <map>
#endif

#include "CacheSongInfo.h"
#include "FakeHost.h"
#include "SongCache.h"
#include "Variant.h"

namespace {

constexpr int kWaitMs = 30000;
constexpr char kNameSpace[] = "Zq_Song_Cache";

using Records = std::vector<CCacheSongInfo*>;

// Every text is longer than any short-string buffer, so that each one the
// library hands out is a heap block of its own.
struct Song {
  std::string rid;
  std::string tagValue;  // the TAG line's value
  std::string tag;       // what the record makes of it
  std::string mvProvider;
  std::string uploadUser;
  std::string uploadTime;
};

const Song kSongs[] = {
    {"MUSIC_1000000000000000000001", "wma:first tag of a long record;mv:0",
     "first tag of a long record", "provider of the first song, long enough",
     std::string("uploader \xC7\xEB with a zero \0 byte inside", 37),
     "2014-01-02 03:04:05.678 and more text"},
    {"MUSIC_2000000000000000000002", "a plain tag that is kept as it stands",
     "a plain tag that is kept as it stands", "provider of the second song, also long",
     "second uploader, whose name is quite long", "2015-06-07 08:09:10.111 and more text"},
};

// Three format lines, the code 4 twice: codes 4, 1, 4.
std::string RecordText(const Song& song) {
  return "MUSICRID=" + song.rid + "\r\nTAG=" + song.tagValue + "\r\nMVPROVIDER=" + song.mvProvider +
         "\r\nUPLOAD_USER=" + song.uploadUser + "\r\nUPLOAD_TIME=" + song.uploadTime +
         "\r\nMP3128=S1:305419896|S2:2271560481|SIZE:4123456|BT:128"
         "\r\nWMA96=S1:7|S2:8|SIZE:9|BT:96"
         "\r\nMP3128=S1:1|S2:2|SIZE:3|BT:4\r\n";
}

// What the observer took during the delivery.
struct Delivered {
  std::mutex mutex;
  int messages = 0;
  long cookie = 0;
  std::vector<ICacheSongInfo*> clones;
  ZqLib::Variant recordsValue;  // a host-side copy of the message's second value
};

class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::ResetAll();
    fakehost::messages::SetDeliveryCallback(
        [this](const std::string&, int, std::vector<ZqLib::Variant>* params) {
          std::lock_guard<std::mutex> lock(delivered.mutex);
          ++delivered.messages;
          if (params == nullptr || params->size() != 2) return;
          if (const long* cookie = (*params)[0].get<long>()) delivered.cookie = *cookie;
          if (const Records* records = (*params)[1].get<Records>()) {
            // Through the interface, as a host does: CCacheSongInfo's own
            // type information stays inside the library.
            for (const ICacheSongInfo* record : *records) {
              delivered.clones.push_back(record ? record->Clone() : nullptr);
            }
          }
          delivered.recordsValue = (*params)[1];
        });
  }

  void TearDown() override {
    EXPECT_TRUE(fakehost::thread::WaitForIdle(kWaitMs)) << "a worker thread is still running";
    for (ICacheSongInfo* clone : delivered.clones) delete clone;
    fakehost::ResetAll();
  }

  // Queries the rids and waits until the job has sent its message and
  // deleted itself (and with it every record it made).
  long QueryAndWaitForTheJobsEnd() {
    long cookie = 0;
    {
      // The rids are the caller's: freed right after the call, while the
      // job may still be running.
      std::vector<std::string> rids;
      for (const Song& song : kSongs) rids.push_back(song.rid);
      cookie = AfxGetSongCache()->ASYN_QuerySong(rids, false);
      for (std::string& rid : rids) rid.assign(rid.size(), 'X');
    }
    EXPECT_TRUE(fakehost::messages::WaitForMessages(1, kWaitMs));
    EXPECT_TRUE(fakehost::thread::WaitForIdle(kWaitMs));
    return cookie;
  }

  Delivered delivered;
};

TEST_F(BoundaryTest, HostKeepsAndFreesWhatTheLibraryAllocated) {
  for (const Song& song : kSongs) fakehost::filecache::Put(kNameSpace, song.rid, RecordText(song));

  const long cookie = QueryAndWaitForTheJobsEnd();

  std::lock_guard<std::mutex> lock(delivered.mutex);
  ASSERT_EQ(1, delivered.messages);
  EXPECT_EQ(cookie, delivered.cookie);

  // The copy of the message's value outlives the message; it holds the
  // (now dangling) pointers, which are not followed.
  ASSERT_TRUE(delivered.recordsValue.type() == typeid(Records));
  ASSERT_NE(nullptr, delivered.recordsValue.get<Records>());
  EXPECT_EQ(2u, delivered.recordsValue.get<Records>()->size());
  delivered.recordsValue = ZqLib::Variant();

  ASSERT_EQ(2u, delivered.clones.size());
  std::vector<SongFormatInfo> keptEntries;
  for (std::size_t i = 0; i < delivered.clones.size(); ++i) {
    SCOPED_TRACE(i);
    const Song& song = kSongs[i];
    ICacheSongInfo* clone = delivered.clones[i];
    ASSERT_NE(nullptr, clone);

    // Texts made by the library, freed here at the end of each statement.
    EXPECT_EQ(song.rid, clone->GetRid());
    EXPECT_EQ(song.tag, clone->GetTag());
    EXPECT_EQ(song.mvProvider, clone->GetMvProvider());
    EXPECT_EQ(song.uploadUser, clone->GetUploadUser());
    EXPECT_EQ(song.uploadTime, clone->GetUploadTime());

    // A vector made by the library, kept and freed here.
    std::vector<std::int32_t> codes = clone->GetFormatCodes();
    EXPECT_EQ((std::vector<std::int32_t>{4, 1, 4}), codes);
    codes.push_back(99);  // grows (reallocates) on this side
    codes.clear();
    codes.shrink_to_fit();

    // The library assigns over a string that the host allocated.
    SongFormatInfo out;
    out.rid = "a host-side text, long enough to live on the heap";
    ASSERT_TRUE(clone->GetFormat(SONG_FORMAT_MP3128, out));
    EXPECT_EQ(song.rid, out.rid);
    EXPECT_EQ(305419896u, out.sign.s1);
    EXPECT_EQ(2271560481u, out.sign.s2);
    EXPECT_EQ(4123456u, out.size);
    EXPECT_EQ(128, out.bt);
    SongFormatInfo untouched;
    untouched.rid = "stays exactly as the host left it, long as well";
    EXPECT_FALSE(clone->GetFormat(SONG_FORMAT_EXMVH, untouched));
    EXPECT_EQ("stays exactly as the host left it, long as well", untouched.rid);

    // Entries copied out of the record's own storage, kept beyond it.
    keptEntries.insert(keptEntries.end(), clone->GetFormatBegin(), clone->GetFormatEnd());
  }

  // A clone of a clone stands on its own once its source is freed.
  std::unique_ptr<ICacheSongInfo> second(delivered.clones[1]->Clone());
  for (ICacheSongInfo* clone : delivered.clones) delete clone;
  delivered.clones.clear();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(kSongs[1].rid, second->GetRid());
  EXPECT_EQ(kSongs[1].uploadUser, second->GetUploadUser());
  EXPECT_EQ((std::vector<std::int32_t>{4, 1, 4}), second->GetFormatCodes());
  second.reset();

  ASSERT_EQ(6u, keptEntries.size());
  const std::int32_t codes[] = {4, 1, 4};
  for (std::size_t i = 0; i < keptEntries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codes[i % 3], keptEntries[i].format);
    EXPECT_EQ(kSongs[i / 3].rid, keptEntries[i].rid);
  }
  EXPECT_EQ(7u, keptEntries[1].sign.s1);
  EXPECT_EQ(8u, keptEntries[1].sign.s2);
  EXPECT_EQ(9u, keptEntries[1].size);
  EXPECT_EQ(96, keptEntries[1].bt);
  EXPECT_EQ(3u, keptEntries[5].size);
}

#if defined(_WIN32)
// The process holds one C++ runtime, which the program and the library
// share, and the library's imports bound to the DLLs beside the program
// (the application directory comes first in the DLL search order).
TEST(BoundaryProcessTest, OneCxxRuntimeAndTheDllsBesideTheProgram) {
  ASSERT_NE(nullptr, AfxGetSongCache());

  std::vector<HMODULE> modules(64);
  DWORD needed = 0;
  for (;;) {
    const DWORD room = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
    ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), modules.data(), room, &needed));
    if (needed <= room) break;
    modules.resize(needed / sizeof(HMODULE));
  }
  modules.resize(needed / sizeof(HMODULE));

  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  auto pathOf = [&lower](HMODULE module) {
    char path[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    return lower(std::string(path, length));
  };
  auto directoryOf = [](const std::string& path) { return path.substr(0, path.find_last_of("\\/")); };
  auto nameOf = [](const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); };

  const std::string programDirectory = directoryOf(pathOf(nullptr));
  std::map<std::string, std::string> loaded;  // name -> path
  int cxxRuntimes = 0;
  for (HMODULE module : modules) {
    const std::string path = pathOf(module);
    loaded[nameOf(path)] = path;
    if (nameOf(path).rfind("libstdc++", 0) == 0) ++cxxRuntimes;
  }
  EXPECT_EQ(1, cxxRuntimes);
  for (const char* dll : {"zqsongcache.dll", "zqlib.dll", "zqlog.dll", "zqhttprequestmgr.dll",
                          "zqmodconfig.dll", "zqmusiccore.dll", "libstdc++-6.dll",
                          "libgcc_s_dw2-1.dll", "libwinpthread-1.dll"}) {
    SCOPED_TRACE(dll);
    const auto found = loaded.find(dll);
    ASSERT_NE(loaded.end(), found);
    EXPECT_EQ(programDirectory, directoryOf(found->second));
  }
}
#endif

}  // namespace
