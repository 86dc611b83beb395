// Where songcache's global settings come from when the command line leaves
// them out: the environment, then the configuration file, then the
// built-in defaults.
#ifndef SONGCACHE_DEFAULTS_H_
#define SONGCACHE_DEFAULTS_H_

#include <string>

#include "Host.h"

namespace songcache {

// The configuration file read when present and no other is named:
// $XDG_CONFIG_HOME/zqsongcache/songcache.ini, else
// ~/.config/zqsongcache/songcache.ini (%APPDATA%\ZqSongCache\songcache.ini
// on Windows). Empty when no home is known.
std::string DefaultConfigPath();

// The value of key in section [section] of the INI text, with found set;
// the last one when the key is given twice. Lines are read as the host's
// configuration reader reads them: blanks around lines, names and values
// ignored, ";" or "#" starts a comment line, names compared without regard
// to ASCII case, a value wholly in double quotes without them.
std::string IniValue(const std::string& text, const std::string& section, const std::string& key,
                     bool* found);

// Fills what the options left empty: the configuration file from
// SONGCACHE_CONFIG, else the default file when it exists; then the server,
// the cache directory and the log directory from SONGCACHE_SERVER,
// SONGCACHE_CACHE_DIR and SONGCACHE_LOG_DIR, else from the keys server,
// cache-dir and log-dir of the section [songcache] of that file. An empty
// variable counts as unset. What stays empty takes the host services'
// built-in defaults.
void ApplyDefaults(GlobalOptions* global);

}  // namespace songcache

#endif  // SONGCACHE_DEFAULTS_H_
