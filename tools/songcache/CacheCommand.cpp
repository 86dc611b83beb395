// songcache cache: the song records in the host's file cache.
#include <atomic>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <iostream>
#include <sstream>
#include <thread>

#include "Args.h"
#include "CacheVerbs.h"
#include "Charset.h"
#include "Commands.h"
#include "IFileCache.h"
#include "RecordOutput.h"
#include "SongCache.h"
#include "ZqHttpRequestMgrControl.h"
#include "codec/SongCacheCodec.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace songcache {

const char kCacheUsage[] =
    "usage: songcache [global options] cache COMMAND [--json]\n"
    "\n"
    "The song records in the file cache's namespace Zq_Song_Cache:\n"
    "\n"
    "  get [--raw | --json] RID\n"
    "                    the stored record text in UTF-8 with LF line ends (exit 1\n"
    "                    when absent); --raw: byte for byte as stored;\n"
    "                    --json: {\"rid\": R, \"bytes\": N, \"text\": T} (T in UTF-8)\n"
    "  list [--json]     the rids, most recently used first (control bytes as \\xNN);\n"
    "                    --json: {\"rids\": [...]}\n"
    "  stats [--json]    entries, bytes and the namespace's limits\n"
    "  clear             removes every record and gives the file's space back\n"
    "  verify [--json] [--repair]\n"
    "                    checks the storage's integrity and parses every record;\n"
    "                    reports each problem and exits 1 when there is one;\n"
    "                    --repair: moves a damaged cache file aside (as\n"
    "                    ZqFileCache.sqlite.corrupt) so that a new one starts,\n"
    "                    and exits 0 when that leaves no problem\n"
    "  fill --count N [--seed S] [--first K] [--threads T]\n"
    "                    stores N generated records (as gen-catalog makes them)\n"
    "                    from T threads, then prints \"stored M of N records\"\n"
    "  rm RID...         removes the records of the rids (exit 1 when one is absent)\n"
    "  export            writes every record to standard output as a catalog that\n"
    "                    serve --catalog and import read, least recently used first\n"
    "  import FILE       stores the records of a catalog ('-': standard input), in\n"
    "                    its order: export, clear, import give the same records\n"
    "  vacuum            gives the space of removed records back to the file system\n"
    "\n"
    "  --charset NAME    (get) the record's character set (default GBK)\n"
    "\n"
    "get, list, stats and verify (without --repair) only read: they open the\n"
    "cache file read-only and change no byte of the cache directory; where\n"
    "there is no cache file they say so and create none. A damaged file, one\n"
    "of a newer format or a directory that cannot be read is reported on\n"
    "standard error with the reason (exit 1).\n";

namespace {

// What a command's options asked for.
struct CacheOptions {
  bool json = false;
  // Turned off again by CacheCommand when there is no cache file, so that the run stays read-only.
  bool repair = false;
  // Has no effect together with json, which Get tests first.
  bool raw = false;
  // Only get lets the user change it; the JSON of list converts its rids with this default.
  std::string charset = "GBK";
};

IFileCache* Cache() {
  // The service's first use prepares the namespace with the library's
  // limits.
  AfxGetSongCache();
  return AfxGetFileCache();
}

void NoOperands(const char* command, const std::vector<std::string>& operands) {
  if (!operands.empty()) throw UsageError(std::string("cache ") + command + " takes no operands");
}

// --json (and --charset where asked) and nothing else.
ParsedArgs ParseCacheArgs(const Args& args, CacheOptions* options, bool takesJson,
                          bool takesCharset, bool takesRepair) {
  // An option that the command does not take falls through to UnknownOption, so "list --raw" is
  // refused like a misspelt name. --raw goes with takesCharset because both belong to get alone.
  return ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (name == "--json" && takesJson) {
      value.NoValue();
      options->json = true;
    } else if (name == "--repair" && takesRepair) {
      value.NoValue();
      options->repair = true;
    } else if (name == "--charset" && takesCharset) {
      options->charset = value.Value();
    } else if (name == "--raw" && takesCharset) {
      value.NoValue();
      options->raw = true;
    } else {
      UnknownOption(name);
    }
  });
}

// What the file cache did with a database file it could not use, one line
// each: "" when it met none.
std::string OpenProblems() {
  // Every line ends in a newline, the last one too. Get and List put the text at the end of an
  // error message and cut that last newline off with substr.
  std::string problems;
  for (const zqfilecache::StorageEvent& event : zqfilecache::StorageEvents()) {
    if (event.kind == zqfilecache::StorageEvent::kMovedAside) {
      problems += "moved the unusable cache database aside to " + event.path + "\n";
    } else {
      problems += "cannot use the cache database " + event.path + ": " + event.reason + "\n";
    }
  }
  return problems;
}

// For a command that only reads, once the file cache has tried to open its
// database: true when it is open, false when there is none; a database
// that cannot be read (damaged, of a newer format, an unreadable
// directory...) is the command's failure, with the reason.
bool Readable() {
  const zqfilecache::DatabaseStatus status = zqfilecache::GetDatabaseStatus();
  // Both open states count as readable. Only a damaged file gets the hint at --repair; the other
  // failures give their reason alone, with a general text where the status holds none.
  switch (status.state) {
    case zqfilecache::DatabaseStatus::kOpen:
    case zqfilecache::DatabaseStatus::kOpenReadOnly:
      return true;
    case zqfilecache::DatabaseStatus::kMissing:
      return false;
    case zqfilecache::DatabaseStatus::kDamaged:
      throw CommandError("cannot read the cache database " + status.path + ": " + status.reason +
                         "; 'songcache cache verify --repair' moves it aside");
    default:
      throw CommandError("cannot read the cache database" +
                         (status.path.empty() ? std::string() : " " + status.path) + ": " +
                         (status.reason.empty() ? std::string("it could not be opened")
                                                : status.reason));
  }
}

// How many times the file cache has moved a database aside.
std::size_t MovedAside() {
  // Verify takes this count before and after its storage check; a higher second count means that
  // the check itself had the file moved.
  std::size_t moved = 0;
  for (const zqfilecache::StorageEvent& event : zqfilecache::StorageEvents()) {
    moved += event.kind == zqfilecache::StorageEvent::kMovedAside;
  }
  return moved;
}

// Prints one record as JSON, as readable UTF-8 text or byte for byte. Without a cache file nothing
// is read, buffer stays null and the rid is reported as absent, the same as a rid that the cache
// does not hold.
int Get(const ParsedArgs& parsed, const CacheOptions& options, bool haveCache) {
  if (parsed.operands.size() != 1) throw UsageError("cache get needs one rid");
  const std::string& rid = parsed.operands[0];
  TextConverter converter(options.charset);
  const char* buffer = nullptr;
  int length = 0;
  if (haveCache) {
    length = Cache()->ReadData(kNameSpace, rid, &buffer);
    // A negative length is a failed read and throws; an absent record is told by the null buffer
    // below. Both end the command, but only the first has a storage reason to give.
    if (length < 0) {
      const std::string problems = OpenProblems();
      throw CommandError("the file cache failed to read " + Printable(rid) +
                         (problems.empty() ? std::string() : ": " + problems.substr(0, problems.size() - 1)));
    }
  }
  if (buffer == nullptr) {
    std::cerr << "songcache: " << Printable(rid) << " is not in the cache\n";
    return kExitFailure;
  }
  if (options.json) {
    // The "bytes" value is the length as stored. The text beside it is converted to UTF-8, so its
    // own length can differ.
    std::cout << "{\"rid\": " << JsonString(converter.ToUtf8(rid)) << ", \"bytes\": " << length
              << ", \"text\": "
              << JsonString(converter.ToUtf8(std::string(buffer, static_cast<std::size_t>(length))))
              << "}\n";
    return kExitOk;
  }
  if (!options.raw) {
    // For reading: the texts in UTF-8, lines ending in LF.
    std::string text = converter.ToUtf8(std::string(buffer, static_cast<std::size_t>(length)));
    std::string lines;
    for (std::size_t at = 0; at < text.size(); ++at) {
      // Drops a CR only when an LF follows it: "a\r\nb\rc" becomes "a\nb\rc", and the step after
      // the loop adds the final LF. A lone CR is part of the text and stays.
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
      lines.push_back(text[at]);
    }
    // Ends the last line for the terminal; an empty text stays empty.
    if (!lines.empty() && lines.back() != '\n') lines.push_back('\n');
    std::cout << lines;
    return kExitOk;
  }
#if defined(_WIN32)
  // In text mode Windows writes each LF as CR LF, which would turn a stored "\r\n" into "\r\r\n"
  // and break the promise of --raw.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // Written by length, so that a zero byte in the record does not cut it short.
  std::cout.write(buffer, length);
  return kExitOk;
}

// Keeps the order in which ListKeys gives the keys. A missing cache file gives an empty list and
// exit 0, since having no records is no failure here.
int List(const ParsedArgs& parsed, const CacheOptions& options, bool haveCache) {
  NoOperands("list", parsed.operands);
  std::vector<std::string> keys;
  // haveCache is tested first, so the file cache is not asked for keys when there is no file.
  if (haveCache && Cache()->ListKeys(kNameSpace, &keys) < 0) {
    const std::string problems = OpenProblems();
    throw CommandError("the file cache failed to list its keys" +
                       (problems.empty() ? std::string()
                                         : ": " + problems.substr(0, problems.size() - 1)));
  }
  std::ostringstream out;
  if (options.json) {
    TextConverter converter(options.charset);
    out << "{\"rids\": [";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      out << (i > 0 ? ", " : "") << JsonString(converter.ToUtf8(keys[i]));
    }
    out << "]}\n";
  } else {
    for (const std::string& key : keys) out << Printable(key) << "\n";
  }
  std::cout << out.str();
  return kExitOk;
}

int Stats(const ParsedArgs& parsed, const CacheOptions& options, bool haveCache) {
  NoOperands("stats", parsed.operands);
  // These zeros are what --json prints when there is no cache file, the two limits included. The
  // plain output says "no cache file" instead and leaves the limits out.
  FileCacheStats stats = {0, 0, 0, 0};
  // GetStats answers 0 for a failure, unlike ReadData and ListKeys, whose failures are negative.
  if (haveCache && Cache()->GetStats(kNameSpace, &stats) == 0) {
    throw CommandError("the file cache has no statistics");
  }
  if (options.json) {
    std::cout << "{\"entries\": " << stats.entries << ", \"bytes\": " << stats.bytes
              << ", \"maxEntries\": " << stats.maxEntries << ", \"maxBytes\": " << stats.maxBytes
              << "}\n";
  } else if (!haveCache) {
    std::cout << "namespace    " << kNameSpace << "\n"
              << "entries      0 (no cache file)\n";
  } else {
    std::cout << "namespace    " << kNameSpace << "\n"
              << "entries      " << stats.entries << " of at most " << stats.maxEntries << "\n"
              << "bytes        " << stats.bytes << " of at most " << stats.maxBytes << "\n";
  }
  return kExitOk;
}

// What is wrong with one stored record, or an empty text.
std::string CheckRecord(const std::string& key, const std::string& text) {
  // Tested before parsing, so that a text without a single field gets this message and not one
  // about an empty MUSICRID.
  if (text.find('=') == std::string::npos) return "holds no key=value line";
  CCacheSongInfo record("");
  FillRecord(record, text);
  // The record starts with an empty rid, so the rid compared here comes from the parsed text and
  // not from the key. A record filed under A whose text names B is reported.
  if (record.GetRid() != key) {
    return "is filed under its rid, but its MUSICRID is '" + Printable(record.GetRid()) + "'";
  }
  return std::string();
}

// Checks the storage first and the records after it, gathering problems as text lines instead of
// stopping at the first. A repair that leaves no problem returns early with exit 0; every other
// path ends in the common report, where one problem is enough for exit 1.
int Verify(const ParsedArgs& parsed, const CacheOptions& options, bool haveCache,
           const std::string& databasePath) {
  NoOperands("verify", parsed.operands);
  std::vector<std::string> problems;
  std::vector<std::string> repaired;
  std::vector<std::string> keys;
  if (haveCache) {
    IFileCache* cache = Cache();
    // --repair: a file that SQLite finds no database in was moved aside
    // when the cache opened it.
    for (const zqfilecache::StorageEvent& event : zqfilecache::StorageEvents()) {
      if (event.kind == zqfilecache::StorageEvent::kMovedAside) {
        repaired.push_back("storage: moved the unusable cache database aside to " + event.path);
      }
    }
    // Taken after the moves made at opening were recorded above, so that a higher count later can
    // only come from the check that follows.
    const std::size_t movedBefore = MovedAside();
    std::string report;
    if (cache->Verify(&report) == 0) {
      std::istringstream lines(report.empty() ? std::string("not sound") : report);
      for (std::string line; std::getline(lines, line);) problems.push_back("storage: " + line);
      if (options.repair) {
        // A new, empty file in its place: its records are not checked. A
        // statement that met the damage may have had it moved aside already.
        std::string reason;
        // The count is tested first on purpose: when the check already had the damaged file moved,
        // a second move would act on the file that took its place.
        if (MovedAside() > movedBefore || zqfilecache::MoveDatabaseAside(&reason)) {
          repaired.push_back("storage: moved the damaged cache database aside to " +
                             databasePath + ".corrupt");
          // The problems belonged to the file now set aside. With the list empty the early return
          // below is taken; after a failed move the list stays, and the records are still checked
          // and reported.
          problems.clear();
        } else {
          problems.push_back("storage: not repaired: " + reason);
        }
      }
    }
    // Also reached when the file was moved at opening and its replacement passed the check. The
    // new file holds no records, so the count of checked ones is a fixed 0.
    if (!repaired.empty() && problems.empty()) {
      std::ostringstream out;
      if (options.json) {
        out << "{\"cacheFile\": " << JsonString(databasePath)
            << ", \"exists\": true, \"checked\": 0, \"problems\": [], \"repaired\": [";
        for (std::size_t i = 0; i < repaired.size(); ++i) {
          out << (i > 0 ? ", " : "") << JsonString(repaired[i]);
        }
        out << "]}\n";
      } else {
        for (const std::string& line : repaired) out << line << "\n";
        out << "0 records checked, 0 problems\n";
      }
      std::cout << out.str();
      return kExitOk;
    }
    // A failed listing becomes a problem and not an exception, so that the report still comes out.
    // Clearing the keys keeps a partly filled list out of the "checked" count.
    if (cache->ListKeys(kNameSpace, &keys) < 0) {
      problems.push_back("storage: the keys cannot be listed");
      keys.clear();
    }
    for (const std::string& key : keys) {
      const char* buffer = nullptr;
      const int length = cache->ReadData(kNameSpace, key, &buffer);
      std::string problem;
      // One unreadable record does not end the run. The number in the message is the length that
      // ReadData returned: negative for a failed read, otherwise what came with a null buffer.
      if (length < 0 || buffer == nullptr) {
        problem = "cannot be read (" + std::to_string(length) + ")";
      } else {
        problem = CheckRecord(key, std::string(buffer, static_cast<std::size_t>(length)));
      }
      if (!problem.empty()) problems.push_back("record '" + Printable(key) + "' " + problem);
    }
  }
  bool damaged = false;
  // The "storage: " prefix is what separates damage to the file from a bad record, whose line
  // starts with "record '". A change to either wording has to keep this test working.
  for (const std::string& problem : problems) damaged = damaged || problem.rfind("storage: ", 0) == 0;
  // The hint goes to standard error, which leaves the JSON on standard output whole. With --repair
  // it is left out, as the move has then been tried.
  if (damaged && !options.repair) {
    std::cerr << "songcache: the cache database " << databasePath
              << " is damaged; 'songcache cache verify --repair' moves it aside\n";
  }
  std::ostringstream out;
  if (options.json) {
    out << "{\"cacheFile\": " << JsonString(databasePath)
        << ", \"exists\": " << (haveCache ? "true" : "false") << ", \"checked\": " << keys.size()
        << ", \"problems\": [";
    for (std::size_t i = 0; i < problems.size(); ++i) {
      out << (i > 0 ? ", " : "") << JsonString(problems[i]);
    }
    out << "]}\n";
  } else {
    if (!haveCache) out << "no cache file at " << databasePath << "\n";
    for (const std::string& problem : problems) out << problem << "\n";
    out << keys.size() << (keys.size() == 1 ? " record" : " records") << " checked, "
        << problems.size() << (problems.size() == 1 ? " problem\n" : " problems\n");
  }
  std::cout << out.str();
  // A missing cache file adds no problem, so verify exits 0 for it with 0 records checked.
  return problems.empty() ? kExitOk : kExitFailure;
}

// Stores generated records from one or more threads that share a single file cache, and so call
// WriteData at the same time. A failed write is counted and the rest go on; any failure makes the
// exit status 1.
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
  auto work = [&] {
    for (;;) {
      // The atomic increment gives each index to exactly one worker, so no record is generated
      // twice. Each worker ends by drawing one index past the end: with a count of 3 and 2
      // threads, next finishes at 5.
      const std::int64_t index = next++;
      if (index >= options.count) return;
      const std::vector<std::string> lines = GeneratedRecordLines(index, options);
      const std::string text = JoinLines(lines, "\r\n");
      // The rid is whatever follows the first "=" of the first line, so the generator has to put
      // the rid's line first: "MUSICRID=X" is filed under "X". Verify compares the same two
      // values.
      const std::string rid = lines.front().substr(lines.front().find('=') + 1);
      if (cache->WriteData(kNameSpace, rid, text.data(), static_cast<int>(text.size()), 1) == 0) {
        ++failed;
        continue;
      }
      ++stored;
    }
  };
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread works too: --threads 4 starts three more threads, and
  // --threads 1 starts none.
  for (int i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  // The workers use this function's local variables by reference, so they must end before it
  // returns. Joining also makes the counts printed below final.
  for (std::thread& worker : workers) worker.join();
  // Flushed so that the count comes before the failure line on standard error when both go to the
  // same place.
  std::cout << "stored " << stored.load() << " of " << options.count << " records\n" << std::flush;
  if (failed.load() != 0) {
    std::cerr << "songcache: " << failed.load() << " writes failed\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Settles help and the command's name first, then sends the changing commands to CacheVerbCommand
// or Fill. The reading ones go on here: the options are parsed, the open mode is chosen, the host
// is prepared and the database opened, and only then does the command run. That order matters,
// since the mode has to be set before anything opens the file.
int CacheCommand(const GlobalOptions& global, const Args& args) {
  if (args.empty()) {
    throw UsageError(
        "cache needs a command: get, list, stats, verify, clear, fill, rm, export, import or "
        "vacuum");
  }
  const std::string command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kCacheUsage;
    return kExitOk;
  }
  const Args rest(args.begin() + 1, args.end());
  // --help of any cache command shows the cache usage.
  for (const std::string& arg : rest) {
    // What follows "--" is an operand: "cache get -- -h" looks up the rid "-h" and does not print
    // the usage.
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      std::cout << kCacheUsage;
      return kExitOk;
    }
  }
  const bool readOnly = command == "get" || command == "list" || command == "stats" ||
                        command == "verify";
  if (IsCacheVerb(command)) return CacheVerbCommand(command, global, rest);
  // The verbs have left by now, so any name but fill and the four reading commands is a mistake.
  // It is refused before the host is prepared.
  if (!readOnly && command != "fill") {
    throw UsageError("unknown cache command '" + command + "'");
  }
  if (command == "fill") {
    PrepareHostForCommand(global);
    return Fill(rest);
  }
  CacheOptions options;
  const ParsedArgs parsed = ParseCacheArgs(rest, &options, command != "clear", command == "get",
                                           command == "verify");
  // A command that only reads changes nothing in the cache directory: the
  // file cache opens its database read-only and creates nothing.
  const std::string databasePath = CacheDatabasePath(global);
  // --repair where there is no file has nothing to repair: it only reads.
  std::error_code error;
  // The overload with an error code does not throw. A path that cannot be examined counts as
  // absent, which drops the repair and keeps the run read-only.
  if (options.repair && !std::filesystem::exists(databasePath, error)) options.repair = false;
  // Has to come before PrepareHostForCommand and the first Cache() call. When the mode is refused
  // the command stops here and does not go on with a writable cache.
  if (readOnly && !options.repair && !zqfilecache::SetReadOnly(true)) {
    throw CommandError("the file cache cannot be opened read-only");
  }
  PrepareHostForCommand(global);
  bool haveCache = true;
  if (readOnly) {
    // Called for its effect alone: the status read below describes the attempt to open the
    // database that this call makes.
    Cache();
    if (options.repair) {
      // Opening it may have moved a file that is no database aside; the
      // cache then holds a new one.
      const zqfilecache::DatabaseStatus status = zqfilecache::GetDatabaseStatus();
      // A repair needs the writable state, so kOpenReadOnly, which is enough for the reading
      // commands, is refused here.
      if (status.state != zqfilecache::DatabaseStatus::kOpen) {
        throw CommandError("cannot repair the cache database " + status.path + ": " +
                           status.reason);
      }
    } else {
      // False means that there is no file, and each command then reports an empty cache. A file
      // that exists but cannot be read has already thrown.
      haveCache = Readable();
    }
  }
  if (command == "get") return Get(parsed, options, haveCache);
  if (command == "list") return List(parsed, options, haveCache);
  if (command == "stats") return Stats(parsed, options, haveCache);
  return Verify(parsed, options, haveCache, databasePath);
}

}  // namespace songcache
