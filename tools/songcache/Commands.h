// songcache's subcommands. Each takes the global options and its own
// arguments (after the subcommand's name), writes its results to standard
// output and its diagnostics to standard error, and returns its exit
// status (ExitStatus). UsageError, CommandError and the catalog's errors
// escape to main, which also reports a failed write to standard output.
#ifndef SONGCACHE_COMMANDS_H_
#define SONGCACHE_COMMANDS_H_

#include <string>
#include <vector>

#include "Args.h"
#include "Catalog.h"
#include "Host.h"

namespace songcache {

using Args = std::vector<std::string>;

int QueryCommand(const GlobalOptions& global, const Args& args);
int CacheCommand(const GlobalOptions& global, const Args& args);
int DecodeCommand(const GlobalOptions& global, const Args& args);
int ServeCommand(const GlobalOptions& global, const Args& args);
int GenCatalogCommand(const GlobalOptions& global, const Args& args);
int LogCommand(const GlobalOptions& global, const Args& args);

// StartProbe and PrepareHost, with the host services' reasons for what
// they refuse (the configuration reader's from its host log lines) in the
// CommandError; a configuration file with lines that its reader skipped is
// an error that names each line.
void PrepareHostForCommand(const GlobalOptions& global);

// The path of the file cache's database file for global's cache directory
// (the file cache's default directory when none is given).
std::string CacheDatabasePath(const GlobalOptions& global);

// songcache --version: songcache's, the library's, SQLite's, libcurl's and
// the decompressor's versions, one a line.
std::string VersionText();

// Takes the record generator's options (--count, --seed, --first) into
// options; haveCount is set by --count. Returns false for another option.
bool GeneratorOption(const std::string& name, OptionValue& value, GeneratorOptions& options,
                     bool& haveCount);

extern const char kQueryUsage[];
extern const char kCacheUsage[];
extern const char kDecodeUsage[];
extern const char kServeUsage[];
extern const char kGenCatalogUsage[];
extern const char kLogUsage[];

}  // namespace songcache

#endif  // SONGCACHE_COMMANDS_H_
