/*
 * Runs the cache commands that change the stored records or copy them to and from a catalog.
 * CacheVerbCommand prepares the host and picks the command, which refuses all options and reaches
 * the storage through Cache(). Most storage calls tell only that they failed, so the reason is
 * looked up afterwards in the host's log under the operation's name. Export and Import are two
 * halves of one round trip: Export writes only the records that Catalog::Parse gives back
 * unchanged.
 */
#include "CacheVerbs.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "Args.h"
#include "HostProbe.h"
#include "IFileCache.h"
#include "RecordOutput.h"
#include "SongCache.h"
#include "ZqHttpRequestMgrControl.h"

namespace songcache {

namespace {

IFileCache* Cache() {
  // The service's first use prepares the namespace with the library's
  // limits.
  AfxGetSongCache();
  return AfxGetFileCache();
}

void NoOperands(const std::string& command, const ParsedArgs& parsed) {
  if (!parsed.operands.empty()) throw UsageError("cache " + command + " takes no operands");
}

ParsedArgs NoOptions(const Args& args) {
  return ParseArgs(args, [](const std::string& name, OptionValue&) { UnknownOption(name); });
}

// What the file cache said of a database it could not use, or "".
std::string OpenFailure() {
  std::string reason;
  // The loop runs to the end, so the last matching message wins. The numbers 29 and 12 are the
  // lengths of the two texts and must change with them.
  for (const std::string& message : HostLogMessages("FileCache::Open")) {
    if (message.compare(0, 29, "cannot use the cache database") == 0 ||
        message.compare(0, 12, "cannot open ") == 0) {
      reason = message;
    }
  }
  return reason;
}

// The reason in the file cache's last line of operation ("namespace NS
// key K: REASON", the reason SQLite's), or "".
std::string LastReason(const std::string& operation) {
  const std::vector<std::string> lines = HostLogMessages(operation);
  if (lines.empty()) return std::string();
  // Searched from the end because the key before the reason may itself contain ": ". From
  // "namespace N key a: b: disk full" this keeps "disk full".
  const std::size_t colon = lines.back().rfind(": ");
  return colon == std::string::npos ? lines.back() : lines.back().substr(colon + 2);
}

// Why the file cache's last call of operation failed; "" when it said
// nothing of it.
std::string FailureReason(const std::string& operation) {
  // The operation's own message comes first as the closer cause; a failure to open explains a call
  // that logged nothing.
  const std::string reason = LastReason(operation);
  return reason.empty() ? OpenFailure() : reason;
}

// Builds the exception and leaves the throw to the caller, so that the end of the path is visible
// there.
CommandError Failure(const std::string& what, const std::string& operation) {
  const std::string reason = FailureReason(operation);
  return CommandError(what + (reason.empty() ? std::string() : ": " + reason));
}

std::uintmax_t FileSize(const std::string& path) {
  std::error_code error;
  // A file that is missing, as the "-wal" one may be, counts as 0 bytes instead of throwing.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// The database file and its write-ahead log.
std::uintmax_t CacheFileBytes() {
  const std::string path = zqfilecache::DatabasePath();
  // SQLite can hold recent changes in the log before they reach the main file, so the main file's
  // size alone could mislead.
  return FileSize(path) + FileSize(path + "-wal");
}

void VacuumOrThrow() {
  std::string reason;
  if (zqfilecache::Vacuum(&reason) == 0) {
    throw CommandError("the file cache could not give back the space of " +
                       zqfilecache::DatabasePath() + ": " + reason);
  }
}

int Clear(const Args& args) {
  NoOperands("clear", NoOptions(args));
  const std::uintmax_t before = CacheFileBytes();
  if (Cache()->ClearNameSpace(kNameSpace) == 0) {
    throw Failure("the file cache failed to clear", "FileCache::ClearNameSpace");
  }
  // Deleting rows leaves their pages inside an SQLite file; only the vacuum makes it smaller, so
  // it has to follow the clearing.
  VacuumOrThrow();
  std::cout << "cleared; the cache file went from " << before << " to " << CacheFileBytes()
            << " bytes\n";
  return kExitOk;
}

int Vacuum(const Args& args) {
  NoOperands("vacuum", NoOptions(args));
  Cache();
  const std::uintmax_t before = CacheFileBytes();
  VacuumOrThrow();
  std::cout << "the cache file went from " << before << " to " << CacheFileBytes() << " bytes\n";
  return kExitOk;
}

// Goes through all the rids even after one fails; a single failure or absent rid is enough for
// exit 1, while the others are still removed.
int Remove(const Args& args) {
  const ParsedArgs parsed = NoOptions(args);
  if (parsed.operands.empty()) throw UsageError("cache rm needs at least one rid");
  IFileCache* cache = Cache();
  int status = kExitOk;
  for (const std::string& rid : parsed.operands) {
    // The number of messages before the call. Only a higher number afterwards belongs to this rid;
    // without it, an absent rid would be given the reason of an earlier one's failure.
    const std::size_t logged = HostLogMessages("FileCache::RemoveData").size();
    if (cache->RemoveData(kNameSpace, rid) != 0) continue;
    status = kExitFailure;
    // 0 is also the answer for a key that is not there: a failure is
    // logged, or the database could not be opened.
    const std::string reason = HostLogMessages("FileCache::RemoveData").size() > logged
                                   ? LastReason("FileCache::RemoveData")
                                   : OpenFailure();
    if (!reason.empty()) {
      std::cerr << "songcache: cannot remove " << Printable(rid) << ": " << reason << "\n";
    } else {
      std::cerr << "songcache: " << Printable(rid) << " is not in the cache\n";
    }
  }
  return status;
}

// Why text, stored under key, would not come back as the same bytes under
// the same key from a catalog; "" when it would. block is its catalog form.
std::string ExportProblem(const std::string& key, const std::string& text,
                          const std::string& block) {
  try {
    const Catalog catalog = Catalog::Parse(block, "record");
    // A stored text may read back as no record or as several, and an import would then not restore
    // it.
    if (catalog.records().size() != 1) return "it does not read back as one record";
    const CatalogRecord& record = catalog.records().front();
    if (record.rid != key) return "its MUSICRID is not the rid it is filed under";
    if (record.block != text) return "its line ends or blank lines would not come back as stored";
  } catch (const CatalogError& error) {
    std::string why = error.what();
    // Cuts at the first ": ", which drops the leading part of the message and keeps the rest
    // whole, further colons included.
    const std::size_t colon = why.find(": ");
    return colon == std::string::npos ? why : why.substr(colon + 2);
  }
  return std::string();
}

int Export(const Args& args) {
  NoOperands("export", NoOptions(args));
  IFileCache* cache = Cache();
  std::vector<std::string> keys;
  if (cache->ListKeys(kNameSpace, &keys) < 0) {
    throw Failure("the file cache failed to list its keys", "FileCache::ListKeys");
  }
  // Least recently used first: reading a record makes it the most recently
  // used, so the order survives the export, and an import in the file's
  // order makes it again.
  std::reverse(keys.begin(), keys.end());
  // Collected in memory, so that a failed read throws before any of the catalog has been written
  // to standard output.
  std::ostringstream out;
  out << "# songcache cache export: " << keys.size()
      << (keys.size() == 1 ? " record" : " records") << ", least recently used first\n";
  std::size_t exported = 0;
  int status = kExitOk;
  for (const std::string& key : keys) {
    const char* buffer = nullptr;
    const int length = cache->ReadData(kNameSpace, key, &buffer);
    if (length < 0) throw Failure("the file cache failed to read " + Printable(key), "FileCache::ReadData");
    if (buffer == nullptr) continue;  // removed meanwhile
    const std::string text(buffer, static_cast<std::size_t>(length));
    std::string block;
    // Turns CR LF into LF. "a=1\r\nb=2" gives "a=1\nb=2\n". With a CR LF at the end, "<=" allows
    // one more round, which adds an empty line. A lone LF is copied as it is, and the comparison
    // in ExportProblem then decides whether the record can go out.
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      block.append(text, at, end - at).push_back('\n');
      at = end + 2;
    }
    const std::string problem = ExportProblem(key, text, block);
    if (!problem.empty()) {
      std::cerr << "songcache: " << Printable(key) << " left out: " << problem << "\n";
      // The record is left out but the export goes on: the catalog on standard output stays
      // usable, and the exit status tells that it is not complete.
      status = kExitFailure;
      continue;
    }
    out << "\n" << block;
    ++exported;
  }
  std::cout << out.str();
  if (status != kExitOk) {
    std::cerr << "songcache: exported " << exported << " of " << keys.size() << " records\n";
  }
  return status;
}

int Import(const Args& args) {
  const ParsedArgs parsed = NoOptions(args);
  if (parsed.operands.size() != 1) throw UsageError("cache import needs one catalog file ('-': standard input)");
  const std::string& path = parsed.operands[0];
  // The whole catalog is read and parsed before the cache is touched, so one that does not parse
  // stores nothing.
  const Catalog catalog =
      path == "-" ? Catalog::Parse(std::string(std::istreambuf_iterator<char>(std::cin), {}),
                                   "standard input")
                  : Catalog::Load(path);
  IFileCache* cache = Cache();
  // Zeros, so that a failed GetStats leaves maxEntries at 0 and merely skips the warning at the
  // end.
  FileCacheStats stats = {0, 0, 0, 0};
  cache->GetStats(kNameSpace, &stats);
  std::size_t stored = 0;
  // Stored in the file's order, which makes the last record the most recently used, as Export's
  // order expects.
  for (const CatalogRecord& record : catalog.records()) {
    if (cache->WriteData(kNameSpace, record.rid, record.block.data(),
                         static_cast<int>(record.block.size()), 1) == 0) {
      // The first failed write ends the import. The records before it stay stored, so their number
      // is printed before the exception leaves.
      std::cout << "imported " << stored << " of " << catalog.records().size() << " records\n";
      throw Failure("the file cache could not store " + Printable(record.rid), "FileCache::WriteData");
    }
    ++stored;
  }
  std::cout << "imported " << stored << (stored == 1 ? " record" : " records") << "\n";
  // Compares this import's own count with the limit: 120 records with a limit of 100 bring the
  // warning, exactly 100 do not.
  if (stats.maxEntries > 0 && static_cast<long long>(stored) > stats.maxEntries) {
    std::cerr << "songcache: warning: the namespace keeps at most " << stats.maxEntries
              << " records: the least recently used were evicted\n";
  }
  return kExitOk;
}

}  // namespace

// Has to agree with CacheVerbCommand, where vacuum is the fall-through: a name added only here
// would run the vacuum.
bool IsCacheVerb(const std::string& command) {
  return command == "clear" || command == "rm" || command == "export" || command == "import" ||
         command == "vacuum";
}

int CacheVerbCommand(const std::string& command, const GlobalOptions& global, const Args& args) {
  PrepareHostForCommand(global);
  if (command == "clear") return Clear(args);
  if (command == "rm") return Remove(args);
  if (command == "export") return Export(args);
  if (command == "import") return Import(args);
  return Vacuum(args);
}

}  // namespace songcache
