// The host set-up of songcache's commands.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "Commands.h"
#include "HostProbe.h"
#include "ZqHttpRequestMgrControl.h"

namespace songcache {

namespace {

// message without a leading "subject: ".
std::string WithoutSubject(const std::string& message, const std::string& subject) {
  // With subject "a.ini", "a.ini: bad line" becomes "bad line"; a message shorter than the prefix
  // compares unequal and is returned whole.
  const std::string prefix = subject + ": ";
  return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

// Why directory cannot serve as the cache directory, as the system says.
std::string DirectoryProblem(const std::string& directory) {
  // Tries the creation again just to get the system's error text, so it can leave a new directory
  // behind. An existing directory is no error here, which leaves the last line for a directory
  // that the system accepts.
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return error.message();
  if (!std::filesystem::is_directory(directory, error)) return "not a directory";
  return "refused by the file cache";
}

}  // namespace

void PrepareHostForCommand(const GlobalOptions& global) {
  StartProbe();
  try {
    PrepareHost(global);
  } catch (const CommandError& error) {
    std::string reason;
    // The configuration reader's last message takes precedence; the cache directory is considered
    // only when the error's text contains its path.
    const std::vector<std::string> config = HostLogMessages("CConfigManager::LoadFile");
    if (!global.configFile.empty() && !config.empty()) {
      reason = WithoutSubject(config.back(), global.configFile);
    } else if (!global.cacheDir.empty() &&
               std::string(error.what()).find(global.cacheDir) != std::string::npos) {
      reason = DirectoryProblem(global.cacheDir);
    }
    // With no reason found the original exception goes on unchanged.
    if (reason.empty()) throw;
    throw CommandError(std::string(error.what()) + ": " + reason);
  }
  // PrepareHost can succeed although the reader logged lines. They are all printed before the
  // throw, because the exception carries only their number.
  const std::vector<std::string> skipped = HostLogMessages("CConfigManager::LoadFile");
  if (!skipped.empty()) {
    for (const std::string& line : skipped) std::cerr << "songcache: " << line << "\n";
    throw CommandError("the configuration file " + global.configFile + " has " +
                       std::to_string(skipped.size()) +
                       (skipped.size() == 1 ? " line" : " lines") + " that cannot be read");
  }
}

std::string CacheDatabasePath(const GlobalOptions& global) {
  return zqfilecache::DatabasePathIn(global.cacheDir);
}

}  // namespace songcache
