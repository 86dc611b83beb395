// Setting up the host services the way a player does before it uses the
// song cache library.
#ifndef SONGCACHE_HOST_H_
#define SONGCACHE_HOST_H_

#include <string>

namespace songcache {

// The file cache namespace of the song records (the library's own name).
extern const char* const kNameSpace;
// The search path and query that the library's base URL ends in.
extern const char kSearchPathAndQuery[];  // "/r.s?stype=musicinfo&itemset=music_2014&ids="

// The options given before the subcommand.
struct GlobalOptions {
  std::string configFile;  // --config: the INI file
  std::string server;      // --server: overrides Netsong/SecondSearch
  std::string cacheDir;    // --cache-dir
  std::string logDir;      // --log-dir
};

// Hands the options to the host services, in this order: log directory,
// configuration file, search server, cache directory. Throws CommandError
// when one is refused. Must run before the first use of the library.
void PrepareHost(const GlobalOptions& options);

// The Netsong/SecondSearch value for --server: a URL holding a "?" is taken
// as it is (it must end where the rids follow); otherwise it names the
// server (http://127.0.0.1:8765, or 127.0.0.1:8765 for http) and the
// search path is appended.
std::string SearchBaseUrlFor(const std::string& server);

// The port of the library's built-in search host, where `serve` listens by
// default.
int DefaultServePort();

}  // namespace songcache

#endif  // SONGCACHE_HOST_H_
