// songcache log: the library's and the host services' log files, in the
// terminal's character set. The files themselves stay as written: the
// library's lines hold GBK texts, the host's lines are ASCII or UTF-8.
#include <clocale>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <vector>

#include "Args.h"
#include "Charset.h"
#include "Commands.h"
#include "RecordOutput.h"
#include "ZqLog.h"
#include "ZqLogControl.h"

#if !defined(_WIN32)
#include <langinfo.h>
#endif

namespace songcache {

const char kLogUsage[] =
    "usage: songcache [--log-dir DIR] log [--library | --host] [--lines N] [--raw]\n"
    "                 [--json]\n"
    "\n"
    "Shows the log files: SongCacheLog.txt (the library's, GBK) and\n"
    "ZqHostLog.txt (the host services', UTF-8), in the terminal's character set\n"
    "(from the locale). The files are never changed. Without --log-dir, the\n"
    "default log directory ($XDG_STATE_HOME/zqsongcache/log, else\n"
    "~/.local/state/zqsongcache/log).\n"
    "\n"
    "  --library    only SongCacheLog.txt\n"
    "  --host       only ZqHostLog.txt\n"
    "  --lines N    only the last N lines of each file (also -n N)\n"
    "  --raw        the bytes as written, unconverted\n"
    "  --json       one JSON object: {\"directory\": D, \"files\": [{\"name\": F,\n"
    "               \"exists\": true, \"lines\": [...]}]}, texts in UTF-8\n";

namespace {

struct LogFile {
  const char* name;
  const char* charset;  // of its texts
};

const LogFile kLibraryLog = {"SongCacheLog.txt", "GBK"};
const LogFile kHostLog = {ZQ_HOST_LOG_FILE, "UTF-8"};

// The terminal's character set, from the locale.
std::string TerminalCharset() {
#if defined(_WIN32)
  return "UTF-8";
#else
  // A program starts in the "C" locale, and until the user's is set nl_langinfo would name that
  // one's character set. Only LC_CTYPE is changed, so number formatting stays as it was.
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && *codeset != '\0' ? codeset : "UTF-8";
#endif
}

// Splits at line feeds: "a\n\nb" gives "a", "" and "b". A final line feed adds no empty line, and
// an unterminated last line still counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(position, end - position));
    position = end + 1;
  }
  return lines;
}

}  // namespace

int LogCommand(const GlobalOptions& global, const Args& args) {
  bool library = true;
  bool host = true;
  bool raw = false;
  bool json = false;
  // -1 stands for no limit; 0 is a valid request that shows no lines.
  std::int64_t lastLines = -1;
  const ParsedArgs parsed = ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (name == "--library") {
      value.NoValue();
      // Each of the two options switches off the other file, so giving both leaves neither, which
      // the check after parsing refuses.
      host = false;
    } else if (name == "--host") {
      value.NoValue();
      library = false;
    } else if (name == "--lines" || name == "-n") {
      lastLines = value.Integer(0, 1000000000);
    } else if (name == "--raw") {
      value.NoValue();
      raw = true;
    } else if (name == "--json") {
      value.NoValue();
      json = true;
    } else {
      UnknownOption(name);
    }
  });
  if (parsed.help) {
    std::cout << kLogUsage;
    return kExitOk;
  }
  if (!parsed.operands.empty()) throw UsageError("log takes no operands");
  if (!library && !host) throw UsageError("--library and --host exclude each other");
  if (raw && json) throw UsageError("--raw and --json exclude each other");

  // Only read: the logger would create its directory.
  const std::string directory =
      global.logDir.empty() ? zqlog::DefaultLogDirectory() : global.logDir;
  // No home directory at all: the logs were not written anywhere, and the
  // working directory is not where they are.
  if (directory.empty()) {
    throw CommandError(
        "there is no log directory: no home directory to hold the default one "
        "(give --log-dir, SONGCACHE_LOG_DIR or XDG_STATE_HOME)");
  }
  // JSON texts are UTF-8 whatever the locale says.
  const std::string target = json ? std::string("UTF-8") : TerminalCharset();
  std::vector<LogFile> files;
  if (library) files.push_back(kLibraryLog);
  if (host) files.push_back(kHostLog);

  // Collected here and written at the end, so the notices about absent files are issued before any
  // of it.
  std::ostringstream out;
  if (json) out << "{\"directory\": " << JsonString(directory) << ", \"files\": [";
  // Set once a file could be opened, even an empty one; it helps decide the exit status.
  bool any = false;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string path = (std::filesystem::path(directory) / files[f].name).string();
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    if (in) {
      std::ostringstream bytes;
      // Reading through the buffer leaves the state of in alone, so the tests of in further down
      // still tell whether the file opened. An empty file sets failbit on bytes only, and its
      // str() is then empty.
      bytes << in.rdbuf();
      lines = Lines(bytes.str());
      any = true;
    }
    if (lastLines >= 0 && static_cast<std::size_t>(lastLines) < lines.size()) {
      lines.erase(lines.begin(), lines.end() - lastLines);
    }
    // Made anew for each file, because the two logs differ in character set.
    TextConverter converter(files[f].charset, target);
    if (json) {
      // An absent file still gets an entry, with exists false and an empty lines array.
      out << (f > 0 ? ", " : "") << "{\"name\": " << JsonString(files[f].name)
          << ", \"exists\": " << (in ? "true" : "false") << ", \"lines\": [";
      for (std::size_t i = 0; i < lines.size(); ++i) {
        out << (i > 0 ? ", " : "") << JsonString(converter.ToUtf8(lines[i]));
      }
      out << "]}";
      continue;
    }
    if (files.size() > 1) out << (f > 0 ? "\n" : "") << "==> " << path << " <==\n";
    if (!in) {
      std::cerr << "songcache: no log file " << path << "\n";
      continue;
    }
    // A line feed follows each line here, so even --raw adds one after an unterminated last line.
    for (const std::string& line : lines) out << (raw ? line : converter.ToUtf8(line)) << "\n";
  }
  if (json) out << "]}\n";
  std::cout << out.str();
  // Groups as (any || json) ? ... : ..., so one opened file is enough, and JSON output succeeds
  // even with none, since it reports their absence itself.
  return any || json ? kExitOk : kExitFailure;
}

}  // namespace songcache
