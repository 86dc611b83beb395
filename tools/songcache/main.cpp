// songcache: a command-line host of the song cache library, with the local
// search server it talks to. See docs/songcache.md.
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Args.h"
#include "Commands.h"
#include "Defaults.h"

namespace {

// The command list and the exit statuses in this text are kept by hand, so a change to kCommands
// or to a command's result needs one here too.
const char kUsage[] =
    "usage: songcache [--config FILE] [--server BASE_URL] [--cache-dir DIR]\n"
    "                 [--log-dir DIR] [--] COMMAND [ARGS]\n"
    "       songcache --help [COMMAND] | --version\n"
    "\n"
    "A host of the song cache library, as the player is, with the local search\n"
    "server it can talk to.\n"
    "\n"
    "Commands:\n"
    "  query RID...       look rids up through the song cache library ('-': the\n"
    "                     rids of standard input)\n"
    "  cache COMMAND      the song records in the file cache (get, list, stats,\n"
    "                     clear, verify, fill, rm, export, import, vacuum)\n"
    "  decode [FILE]      decode a captured search server reply\n"
    "  serve              run the local search server\n"
    "  gen-catalog        write a generated catalog for the search server\n"
    "  log                show the library's and the host's log files\n"
    "  help [COMMAND]     this text, or a command's (help --all: every command's)\n"
    "\n"
    "Global options (before the command):\n"
    "  --config FILE      the INI configuration file\n"
    "  --server BASE_URL  the search server for this run (Netsong/SecondSearch):\n"
    "                     http://HOST:PORT, or a whole base URL ending in \"ids=\"\n"
    "  --cache-dir DIR    the file cache's directory\n"
    "  --log-dir DIR      the directory of the log files\n"
    "  --help, -h         this text; --help COMMAND: that command's\n"
    "  --version, -V      the versions of songcache, the library, SQLite,\n"
    "                     libcurl and the decompressor\n"
    "\n"
    "Defaults: an option left out is taken from the environment, then from the\n"
    "configuration file, then from the built-in defaults:\n"
    "  --config     SONGCACHE_CONFIG, else $XDG_CONFIG_HOME/zqsongcache/songcache.ini\n"
    "               (~/.config/zqsongcache/songcache.ini) when it exists\n"
    "  --server     SONGCACHE_SERVER, else server= in the file's [songcache]\n"
    "               section, else the file's [Netsong] SecondSearch, else the\n"
    "               library's built-in search URL\n"
    "  --cache-dir  SONGCACHE_CACHE_DIR, else cache-dir= in [songcache], else\n"
    "               $XDG_CACHE_HOME/zqsongcache (~/.cache/zqsongcache)\n"
    "  --log-dir    SONGCACHE_LOG_DIR, else log-dir= in [songcache], else\n"
    "               $XDG_STATE_HOME/zqsongcache/log (~/.local/state/zqsongcache/log)\n"
    "\n"
    "Exit status: 0 on success, 1 on a failure, 2 on a usage mistake; query\n"
    "also exits 3 when some rids got no record, 4 when the search server\n"
    "failed and 5 when no answer came within its time-out.\n";

// What run returns becomes the exit status, unless it throws or standard output fails; main
// handles both cases.
struct Command {
  const char* name;
  int (*run)(const songcache::GlobalOptions&, const songcache::Args&);
  const char* usage;
};

// Dispatch and the help texts both read this table, and "help --all" prints it in this order.
// "help" has no entry because Run handles it before the lookup. A new command also belongs in the
// candidate list of UnknownCommand.
const Command kCommands[] = {
    {"query", songcache::QueryCommand, songcache::kQueryUsage},
    {"cache", songcache::CacheCommand, songcache::kCacheUsage},
    {"decode", songcache::DecodeCommand, songcache::kDecodeUsage},
    {"serve", songcache::ServeCommand, songcache::kServeUsage},
    {"gen-catalog", songcache::GenCatalogCommand, songcache::kGenCatalogUsage},
    {"log", songcache::LogCommand, songcache::kLogUsage},
};

// Matches the whole name, case included, and returns null when there is none. The pointer leads
// into the static table, so it stays valid and nobody frees it.
const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// The number of single-byte insertions, deletions, replacements and swaps
// of neighbours that turn a into b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b, so each
  // cell needs only cells filled before it and the last one is the answer.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty string the only way is to delete, or in the next loop insert, every byte.
  // These borders also make empty arguments work.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Counts a swap of neighbours as one edit instead of two replacements. For "qurey" and
      // "query" the pair "re" against "er" is met at i = j = 4 and gives d[2][2] + 1 = 1. A
      // swapped pair is not edited again, so "ca" to "abc" costs 3.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "unknown command 'qurey' (did you mean query?)": the nearest command
// within two edits, when there is one.
[[noreturn]] void UnknownCommand(const std::string& name) {
  std::string nearest;
  // One more than the largest distance accepted, so a name three or more edits from every
  // candidate gets no suggestion.
  std::size_t best = 3;
  for (const char* candidate : {"query", "cache", "decode", "serve", "gen-catalog", "log", "help"}) {
    const std::size_t distance = EditDistance(name, candidate);
    // The comparison is strict, so of two equally near candidates the earlier in the list is kept.
    if (distance < best && distance < std::string(candidate).size()) {
      best = distance;
      nearest = candidate;
    }
  }
  throw songcache::UsageError("unknown command '" + name + "'" +
                              (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)"));
}

// The help of `songcache help` and `songcache --help`: operands empty for
// the global help, a command's name for its own, "--all" for every one.
int PrintHelp(const std::vector<std::string>& operands) {
  // Only the first operand counts. The option spellings are tested here because "songcache help
  // --help" delivers them as operands: Run stops reading options at the word "help".
  if (operands.empty() || operands[0] == "--help" || operands[0] == "-h") {
    std::cout << kUsage;
  } else if (operands[0] == "--all") {
    std::cout << kUsage;
    for (const Command& command : kCommands) {
      std::cout << "\n'songcache " << command.name << "'\n" << command.usage;
    }
  } else {
    const Command* command = FindCommand(operands[0]);
    if (command == nullptr) UnknownCommand(operands[0]);
    std::cout << command->usage;
  }
  return songcache::kExitOk;
}

// Reads the global options, then answers help or version itself or hands the remaining arguments
// to a command. commandName is set only once the command is known to exist, so that main can name
// it in its hint even when the command throws.
int Run(const std::vector<std::string>& args, std::string* commandName) {
  songcache::GlobalOptions global;
  bool version = false;
  // Parsing ends at the first operand, so the options after the command name are left for the
  // command. In "songcache --log-dir D serve --port 0", D is stored in global and "--port 0"
  // reaches ServeCommand through rest.
  const songcache::ParsedArgs parsed = songcache::ParseArgs(
      args,
      [&](const std::string& name, songcache::OptionValue& value) {
        if (name == "--config") {
          global.configFile = value.Value();
        } else if (name == "--server") {
          global.server = value.Value();
        } else if (name == "--cache-dir") {
          global.cacheDir = value.Value();
        } else if (name == "--log-dir") {
          global.logDir = value.Value();
        } else if (name == "--version" || name == "-V") {
          value.NoValue();
          // Only noted here, so the options that follow are still read and an unknown one is still
          // an error.
          version = true;
        } else {
          throw songcache::UsageError("unknown option " + name);
        }
      },
      /*stopAtOperand=*/true);
  // Help goes before version, and both before the check for a command and before ApplyDefaults, so
  // neither needs a command or a usable configuration.
  if (parsed.help) return PrintHelp(parsed.operands);
  if (version) {
    std::cout << songcache::VersionText();
    return songcache::kExitOk;
  }
  if (parsed.operands.empty()) throw songcache::UsageError("no command given");
  const std::string& name = parsed.operands[0];
  // The check above guarantees a first operand, so begin() + 1 is at most end(); a command given
  // alone gets an empty list.
  const songcache::Args rest(parsed.operands.begin() + 1, parsed.operands.end());
  if (name == "help") return PrintHelp(rest);
  const Command* command = FindCommand(name);
  if (command == nullptr) UnknownCommand(name);
  *commandName = name;
  // Runs after the parsing, so that the defaults can tell which options were left out, and after
  // the lookup, so that a mistyped command is reported first.
  songcache::ApplyDefaults(&global);
  return command->run(global, rest);
}

}  // namespace

// Turns every outcome of Run into an exit status: a usage mistake, another standard exception, or
// the command's own result once its output is written.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string commandName;
  int status = songcache::kExitFailure;
  try {
    status = Run(args, &commandName);
  } catch (const songcache::UsageError& error) {
    // With commandName set, as after "songcache serve extra", the hint reads 'songcache --help
    // serve'. After "songcache qurey" it is still empty and the hint names the global help.
    std::cerr << "songcache: " << error.what() << "\n"
              << "Try 'songcache --help" << (commandName.empty() ? "" : " " + commandName)
              << "'.\n";
    return songcache::kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "songcache: " << error.what() << "\n";
    return songcache::kExitFailure;
  }
  // Whatever a command printed must have reached its destination (errno
  // still holds the failed write's reason).
  std::cout.flush();
  // Output may sit in a buffer until the flush, so a full disk can show up only here. The failure
  // replaces the command's own status, even a success.
  if (!std::cout) {
    // Copied before anything goes to std::cerr, since that write may change errno. Zero means no
    // reason is known, and the message then leaves it out.
    const int error = errno;
    std::cerr << "songcache: cannot write to standard output"
              << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
    return songcache::kExitFailure;
  }
  return status;
}
