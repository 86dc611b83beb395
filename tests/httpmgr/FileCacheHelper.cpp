// A second process for the file cache tests.
//
//   filecache_helper burst DIR NS KEYS
//       writes Pattern(key, round) under keys k0..k<KEYS-1>, round after
//       round, printing one line per finished round, until it is killed.
//   filecache_helper share DIR NS KEYS ROUNDS SEED
//       mixes writes and reads of keys k0..k<KEYS-1>; exits 1 when a read
//       returns anything but a whole entry, 0 otherwise.
//   filecache_helper probe DIR LOGDIR
//       stores and reads back one entry (a few tries); exits 0 when the
//       bytes came back. Writes the file cache's storage events to
//       LOGDIR/storage-events.txt, one a line: "cannot-use PATH: REASON" or
//       "moved-aside PATH".
//   filecache_helper lock DIR
//       another program on the same database: takes its write lock
//       (BEGIN IMMEDIATE and a write), prints "locked" and holds it until
//       it is killed.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "HttpMgrTestSupport.h"
#include "IFileCache.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"

namespace {

std::string Key(int i) { return "k" + std::to_string(i); }

int Burst(const std::string& ns, int keys) {
  IFileCache* cache = AfxGetFileCache();
  cache->InitNameSpace(ns, 1, 0, 100000, 1 << 30, 0);
  for (std::uint32_t round = 1;; ++round) {
    for (int i = 0; i < keys; ++i) {
      std::string data = httpmgrtest::Pattern(Key(i), round);
      if (!cache->WriteData(ns, Key(i), data.data(), static_cast<int>(data.size()), 1)) {
        std::fprintf(stderr, "write of %s failed\n", Key(i).c_str());
        return 1;
      }
    }
    std::printf("round %u\n", round);
    std::fflush(stdout);
  }
}

int Share(const std::string& ns, int keys, int rounds, int seed) {
  IFileCache* cache = AfxGetFileCache();
  cache->InitNameSpace(ns, 1, 0, 100000, 1 << 30, 0);
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  int bad = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int n = 0; n < keys; ++n) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      std::string key = Key(static_cast<int>(state % static_cast<std::uint32_t>(keys)));
      if (state & 0x100) {
        std::string data = httpmgrtest::Pattern(key, static_cast<std::uint32_t>(seed * 100000 + round));
        if (!cache->WriteData(ns, key, data.data(), static_cast<int>(data.size()), 1)) ++bad;
      } else {
        const char* buffer = nullptr;
        int length = cache->ReadData(ns, key, &buffer);
        if (length < 0) {
          ++bad;
        } else if (length > 0 &&
                   !httpmgrtest::IsWholePattern(key, std::string(buffer, static_cast<std::size_t>(length)))) {
          std::fprintf(stderr, "entry %s is not whole\n", key.c_str());
          ++bad;
        }
      }
    }
  }
  return bad == 0 ? 0 : 1;
}

int Probe(const std::string& logDirectory) {
  IFileCache* cache = AfxGetFileCache();
  const std::string value("probe\0value", 11);
  int status = 1;
  for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
    cache->WriteData("probe", "key", value.data(), static_cast<int>(value.size()), 1);
    const char* buffer = nullptr;
    int length = cache->ReadData("probe", "key", &buffer);
    if (length > 0 && std::string(buffer, static_cast<std::size_t>(length)) == value) status = 0;
  }
  std::ofstream events(logDirectory + "/storage-events.txt", std::ios::trunc);
  for (const zqfilecache::StorageEvent& event : zqfilecache::StorageEvents()) {
    if (event.kind == zqfilecache::StorageEvent::kMovedAside) {
      events << "moved-aside " << event.path << "\n";
    } else {
      events << "cannot-use " << event.path << ": " << event.reason << "\n";
    }
  }
  return status;
}

int Lock(const std::string& directory) {
  sqlite3* db = nullptr;
  const std::string path = directory + "/ZqFileCache.sqlite";
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "UPDATE namespaces SET flags = flags", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    std::printf("failed: %s\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "lock") return Lock(argv[2]);
  if (argc < 4) {
    std::fprintf(stderr, "usage: filecache_helper burst|share|probe|lock DIR ...\n");
    return 2;
  }
  std::string command = argv[1];
  std::string logDirectory = command == "probe" ? argv[3] : std::string(argv[2]) + "/log";
  YL_SetLogDirectory(logDirectory.c_str());
  if (!AfxGetFileCache()->SetCacheDirectory(argv[2])) return 3;
  if (command == "burst") return Burst(argv[3], argc > 4 ? std::atoi(argv[4]) : 50);
  if (command == "share" && argc > 6) {
    return Share(argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (command == "probe") return Probe(logDirectory);
  return 2;
}
