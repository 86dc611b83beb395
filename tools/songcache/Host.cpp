/*
 * Turns the global options into settings of the host services and builds the search URL that the
 * rids are put after. PrepareHost skips an option left empty and throws at the first one refused,
 * so the settings made before it stay in place.
 */
#include "Host.h"

#include "Args.h"
#include "IConfigManager.h"
#include "IFileCache.h"
#include "ZqLog.h"
#include "codec/SongCacheCodec.h"

#ifndef ZQ_SERVE_DEFAULT_PORT
#define ZQ_SERVE_DEFAULT_PORT 8765
#endif

namespace songcache {

const char* const kNameSpace = kSongCacheNameSpace;
const char kSearchPathAndQuery[] = "/r.s?stype=musicinfo&itemset=music_2014&ids=";

void PrepareHost(const GlobalOptions& options) {
  if (!options.logDir.empty()) YL_SetLogDirectory(options.logDir.c_str());
  IConfigManager* config = AfxGetConfigManager();
  if (!options.configFile.empty() && config->LoadFile(options.configFile) == 0) {
    throw CommandError("cannot read the configuration file " + options.configFile);
  }
  // Comes after the file is loaded, so that the option wins over a SecondSearch value read from
  // it.
  if (!options.server.empty() &&
      config->SetConfigString("Netsong", "SecondSearch", SearchBaseUrlFor(options.server)) == 0) {
    throw CommandError("the configuration refused the search server " + options.server);
  }
  if (!options.cacheDir.empty() && AfxGetFileCache()->SetCacheDirectory(options.cacheDir) == 0) {
    throw CommandError("cannot use the cache directory " + options.cacheDir);
  }
}

std::string SearchBaseUrlFor(const std::string& server) {
  if (server.find('?') != std::string::npos) return server;
  // "HOST:PORT", as `serve` prints it, is an http URL.
  std::string base = server.find("://") == std::string::npos ? "http://" + server : server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kSearchPathAndQuery;
}

int DefaultServePort() { return ZQ_SERVE_DEFAULT_PORT; }

}  // namespace songcache
