// A writer process of the crash test:
//
//   crash_writer CACHEDIR WRITER FIRSTGEN KEYS
//
// opens the real file cache in CACHEDIR (host log in CACHEDIR/log-wWRITER),
// prepares the song records' namespace as the song cache library does, and
// then writes bursts until it is killed: burst g stores
// RecordText(Rid(k), WRITER, g) under every key k < KEYS, in an order of
// its own, and then prints "done g". It prints "ready" once the namespace
// is prepared. A failed write ends it with status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "CrashRecords.h"
#include "IFileCache.h"
#include "ZqLog.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: crash_writer CACHEDIR WRITER FIRSTGEN KEYS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int writer = std::atoi(argv[2]);
  const std::uint32_t first = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const int keys = std::atoi(argv[4]);
  const std::string logDir = dir + "/log-w" + std::to_string(writer);
  YL_SetLogDirectory(logDir.c_str());
  IFileCache* cache = AfxGetFileCache();
  if (!cache->SetCacheDirectory(dir)) return 3;
  cache->InitNameSpace(crashtest::kNameSpace, crashtest::kVersion, crashtest::kMaxAgeDays,
                       crashtest::kMaxEntries, crashtest::kMaxBytes, 0);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<int> order(static_cast<std::size_t>(keys));
  for (int k = 0; k < keys; ++k) order[static_cast<std::size_t>(k)] = k;
  std::uint32_t state = first * 2654435761u + static_cast<std::uint32_t>(writer) + 1;
  for (std::uint32_t generation = first;; ++generation) {
    for (std::size_t i = order.size(); i > 1; --i) {
      state = state * 1664525u + 1013904223u;
      std::swap(order[i - 1], order[(state >> 8) % i]);
    }
    for (int k : order) {
      const std::string rid = crashtest::Rid(k);
      const std::string text = crashtest::RecordText(rid, writer, generation);
      if (!cache->WriteData(crashtest::kNameSpace, rid, text.data(), static_cast<int>(text.size()), 1)) {
        std::fprintf(stderr, "crash_writer %d: write of %s (generation %u) failed\n", writer,
                     rid.c_str(), generation);
        return 1;
      }
    }
    std::printf("done %u\n", generation);
    std::fflush(stdout);
  }
}
