// songcache cache's commands that change the cache or carry records in or
// out of it: clear, rm, export, import and vacuum.
#ifndef SONGCACHE_CACHEVERBS_H_
#define SONGCACHE_CACHEVERBS_H_

#include "Commands.h"

namespace songcache {

// True for the commands of this file.
bool IsCacheVerb(const std::string& command);

// Runs one of them: command its name, args what follows it.
int CacheVerbCommand(const std::string& command, const GlobalOptions& global, const Args& args);

}  // namespace songcache

#endif  // SONGCACHE_CACHEVERBS_H_
