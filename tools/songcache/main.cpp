// songcache: a command-line host of the song cache library, with the local
// search server it talks to. See docs/songcache.md.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Args.h"
#include "Commands.h"

namespace {

const char kUsage[] =
    "usage: songcache [--config FILE] [--server BASE_URL] [--cache-dir DIR]\n"
    "                 [--log-dir DIR] [--] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  query RID...       look rids up through the song cache library\n"
    "  cache COMMAND      the song records in the file cache (get, list, stats,\n"
    "                     clear, verify, fill)\n"
    "  decode [FILE]      decode a captured search server reply\n"
    "  serve              run the local search server\n"
    "  gen-catalog        write a generated catalog for the search server\n"
    "  help [COMMAND]     this text, or a command's\n"
    "\n"
    "Global options:\n"
    "  --config FILE      the INI configuration file\n"
    "  --server BASE_URL  the search server for this run (Netsong/SecondSearch):\n"
    "                     http://HOST:PORT, or a whole base URL ending in \"ids=\"\n"
    "  --cache-dir DIR    the file cache's directory\n"
    "  --log-dir DIR      the directory of the log files\n"
    "  --version          print the version\n"
    "\n"
    "Exit status: 0 on success, 1 on a failure or a usage mistake, 2 when a\n"
    "query's answer did not come within its time-out.\n";

struct Command {
  const char* name;
  int (*run)(const songcache::GlobalOptions&, const songcache::Args&);
  const char* usage;
};

const Command kCommands[] = {
    {"query", songcache::QueryCommand, songcache::kQueryUsage},
    {"cache", songcache::CacheCommand, songcache::kCacheUsage},
    {"decode", songcache::DecodeCommand, songcache::kDecodeUsage},
    {"serve", songcache::ServeCommand, songcache::kServeUsage},
    {"gen-catalog", songcache::GenCatalogCommand, songcache::kGenCatalogUsage},
};

const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int Run(const std::vector<std::string>& args, std::string* commandName) {
  songcache::GlobalOptions global;
  bool version = false;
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
        } else if (name == "--version") {
          value.NoValue();
          version = true;
        } else {
          songcache::UnknownOption(name);
        }
      },
      /*stopAtOperand=*/true);
  if (parsed.help) {
    std::cout << kUsage;
    return 0;
  }
  if (version) {
    std::cout << "songcache " << ZQ_SONGCACHE_VERSION << "\n";
    return 0;
  }
  if (parsed.operands.empty()) throw songcache::UsageError("no command given");
  const std::string& name = parsed.operands[0];
  const songcache::Args rest(parsed.operands.begin() + 1, parsed.operands.end());
  if (name == "help") {
    if (rest.empty()) {
      std::cout << kUsage;
      return 0;
    }
    const Command* command = FindCommand(rest[0]);
    if (command == nullptr) throw songcache::UsageError("unknown command '" + rest[0] + "'");
    std::cout << command->usage;
    return 0;
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) throw songcache::UsageError("unknown command '" + name + "'");
  *commandName = name;
  return command->run(global, rest);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string commandName;
  try {
    return Run(args, &commandName);
  } catch (const songcache::UsageError& error) {
    std::cerr << "songcache: " << error.what() << "\n"
              << "Try 'songcache " << (commandName.empty() ? "" : commandName + " ")
              << "--help'.\n";
  } catch (const std::exception& error) {
    std::cerr << "songcache: " << error.what() << "\n";
  }
  return 1;
}
