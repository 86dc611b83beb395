// songcache cache: the song records in the host's file cache.
#include <atomic>
#include <mutex>
#include <iostream>
#include <sstream>
#include <thread>

#include "Args.h"
#include "Catalog.h"
#include "Commands.h"
#include "IFileCache.h"
#include "RecordOutput.h"
#include "SongCache.h"
#include "codec/SongCacheCodec.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace songcache {

const char kCacheUsage[] =
    "usage: songcache [global options] cache COMMAND\n"
    "\n"
    "The song records in the file cache's namespace Zq_Song_Cache:\n"
    "\n"
    "  get RID      the stored record text, byte for byte (exit 1 when absent)\n"
    "  list         the rids, most recently used first (control bytes as \\xNN)\n"
    "  stats [--json]\n"
    "               entries, bytes and the namespace's limits\n"
    "  clear        removes every record\n"
    "  verify       checks the storage's integrity and parses every record;\n"
    "               reports each problem and exits 1 when there is one\n"
    "  fill --count N [--seed S] [--first K] [--threads T]\n"
    "               stores N generated records (as gen-catalog makes them)\n"
    "               from T threads, printing \"stored M\" after every 100\n";

namespace {

IFileCache* Cache() {
  // The service's first use prepares the namespace with the library's
  // limits.
  AfxGetSongCache();
  return AfxGetFileCache();
}

void NoOperands(const char* command, const std::vector<std::string>& operands) {
  if (!operands.empty()) throw UsageError(std::string("cache ") + command + " takes no operands");
}

ParsedArgs NoOptions(const Args& args) {
  return ParseArgs(args, [](const std::string& name, OptionValue&) { UnknownOption(name); });
}

int Get(const ParsedArgs& parsed) {
  if (parsed.operands.size() != 1) throw UsageError("cache get needs one rid");
  const char* buffer = nullptr;
  const int length = Cache()->ReadData(kNameSpace, parsed.operands[0], &buffer);
  if (length < 0) throw CommandError("the file cache failed to read " + Printable(parsed.operands[0]));
  if (buffer == nullptr) {
    std::cerr << "songcache: " << Printable(parsed.operands[0]) << " is not in the cache\n";
    return 1;
  }
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::cout.write(buffer, length);
  std::cout.flush();
  return std::cout ? 0 : 1;
}

int List(const ParsedArgs& parsed) {
  NoOperands("list", parsed.operands);
  std::vector<std::string> keys;
  if (Cache()->ListKeys(kNameSpace, &keys) < 0) throw CommandError("the file cache failed to list");
  std::ostringstream out;
  for (const std::string& key : keys) out << Printable(key) << "\n";
  std::cout << out.str() << std::flush;
  return std::cout ? 0 : 1;
}

int Stats(const Args& args) {
  bool json = false;
  const ParsedArgs parsed = ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (name != "--json") UnknownOption(name);
    value.NoValue();
    json = true;
  });
  NoOperands("stats", parsed.operands);
  FileCacheStats stats = {0, 0, 0, 0};
  if (Cache()->GetStats(kNameSpace, &stats) == 0) throw CommandError("the file cache has no statistics");
  if (json) {
    std::cout << "{\"entries\": " << stats.entries << ", \"bytes\": " << stats.bytes
              << ", \"maxEntries\": " << stats.maxEntries << ", \"maxBytes\": " << stats.maxBytes
              << "}\n";
  } else {
    std::cout << "namespace    " << kNameSpace << "\n"
              << "entries      " << stats.entries << " of at most " << stats.maxEntries << "\n"
              << "bytes        " << stats.bytes << " of at most " << stats.maxBytes << "\n";
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

int Clear(const ParsedArgs& parsed) {
  NoOperands("clear", parsed.operands);
  if (Cache()->ClearNameSpace(kNameSpace) == 0) throw CommandError("the file cache failed to clear");
  return 0;
}

// What is wrong with one stored record, or an empty text.
std::string CheckRecord(const std::string& key, const std::string& text) {
  if (text.find('=') == std::string::npos) return "holds no key=value line";
  CCacheSongInfo record("");
  FillRecord(record, text);
  if (record.GetRid() != key) {
    return "is filed under its rid, but its MUSICRID is '" + Printable(record.GetRid()) + "'";
  }
  return std::string();
}

int Verify(const ParsedArgs& parsed) {
  NoOperands("verify", parsed.operands);
  IFileCache* cache = Cache();
  int problems = 0;
  std::string report;
  if (cache->Verify(&report) == 0) {
    ++problems;
    std::cout << "storage: " << (report.empty() ? std::string("not sound") : report);
    if (report.empty() || report.back() != '\n') std::cout << "\n";
  }
  std::vector<std::string> keys;
  if (cache->ListKeys(kNameSpace, &keys) < 0) {
    std::cout << "storage: the keys cannot be listed\n";
    return 1;
  }
  for (const std::string& key : keys) {
    const char* buffer = nullptr;
    const int length = cache->ReadData(kNameSpace, key, &buffer);
    std::string problem;
    if (length < 0 || buffer == nullptr) {
      problem = "cannot be read (" + std::to_string(length) + ")";
    } else {
      problem = CheckRecord(key, std::string(buffer, static_cast<std::size_t>(length)));
    }
    if (!problem.empty()) {
      ++problems;
      std::cout << "record '" << Printable(key) << "' " << problem << "\n";
    }
  }
  std::cout << keys.size() << (keys.size() == 1 ? " record" : " records") << " checked, "
            << problems << (problems == 1 ? " problem\n" : " problems\n") << std::flush;
  return problems == 0 ? 0 : 1;
}

int Fill(const Args& args) {
  GeneratorOptions options;
  bool haveCount = false;
  int threads = 1;
  const ParsedArgs parsed = ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (name == "--threads") {
      threads = static_cast<int>(value.Integer(1, 64));
    } else if (!GeneratorOption(name, value, options, haveCount)) {
      UnknownOption(name);
    }
  });
  NoOperands("fill", parsed.operands);
  if (!haveCount) throw UsageError("cache fill needs --count N");
  IFileCache* cache = Cache();

  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> stored{0};
  std::atomic<std::int64_t> failed{0};
  std::mutex outputMutex;
  auto work = [&] {
    for (;;) {
      const std::int64_t index = next++;
      if (index >= options.count) return;
      const std::vector<std::string> lines = GeneratedRecordLines(index, options);
      const std::string text = JoinLines(lines, "\r\n");
      const std::string rid = lines.front().substr(lines.front().find('=') + 1);
      if (cache->WriteData(kNameSpace, rid, text.data(), static_cast<int>(text.size()), 1) == 0) {
        ++failed;
        continue;
      }
      const std::int64_t done = ++stored;
      if (done % 100 == 0) {
        std::lock_guard<std::mutex> lock(outputMutex);
        std::cout << "stored " << done << std::endl;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  std::cout << "stored " << stored.load() << " of " << options.count << " records\n" << std::flush;
  if (failed.load() != 0) {
    std::cerr << "songcache: " << failed.load() << " writes failed\n";
    return 1;
  }
  return 0;
}

}  // namespace

int CacheCommand(const GlobalOptions& global, const Args& args) {
  if (args.empty()) throw UsageError("cache needs a command: get, list, stats, clear, verify or fill");
  const std::string command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kCacheUsage;
    return 0;
  }
  const Args rest(args.begin() + 1, args.end());
  // --help of any cache command shows the cache usage.
  for (const std::string& arg : rest) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      std::cout << kCacheUsage;
      return 0;
    }
  }
  if (command != "get" && command != "list" && command != "stats" && command != "clear" &&
      command != "verify" && command != "fill") {
    throw UsageError("unknown cache command '" + command + "'");
  }
  PrepareHost(global);
  if (command == "stats") return Stats(rest);
  if (command == "fill") return Fill(rest);
  const ParsedArgs parsed = NoOptions(rest);
  if (command == "get") return Get(parsed);
  if (command == "list") return List(parsed);
  if (command == "clear") return Clear(parsed);
  return Verify(parsed);
}

}  // namespace songcache
