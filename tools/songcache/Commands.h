// songcache's subcommands. Each takes the global options and its own
// arguments (after the subcommand's name), writes its results to standard
// output and its diagnostics to standard error, and returns the exit
// status: 0 on success, 1 on a failure, 2 when a query's answer did not
// come in time. UsageError and CommandError escape to main.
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

// Takes the record generator's options (--count, --seed, --first) into
// options; haveCount is set by --count. Returns false for another option.
bool GeneratorOption(const std::string& name, OptionValue& value, GeneratorOptions& options,
                     bool& haveCount);

extern const char kQueryUsage[];
extern const char kCacheUsage[];
extern const char kDecodeUsage[];
extern const char kServeUsage[];
extern const char kGenCatalogUsage[];

}  // namespace songcache

#endif  // SONGCACHE_COMMANDS_H_
