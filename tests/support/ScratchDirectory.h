// A directory of the test process, for its files: made once (mkdtemp) under
// $TMPDIR or /tmp, named after the suite, and removed at exit unless
// ZQ_KEEP_TEST_FILES is set.
#ifndef ZQ_TESTS_SUPPORT_SCRATCHDIRECTORY_H_
#define ZQ_TESTS_SUPPORT_SCRATCHDIRECTORY_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// The first call makes the directory "<prefix>-XXXXXX"; every later call
// returns it, whatever its prefix. The exit handler is registered at that
// first call, so a suite that calls it before its host services start has
// its directory removed after their own exit handlers have run.
inline const std::string& ScratchDirectory(const char* prefix) {
  // Never destroyed, so that the exit handler still finds it.
  static const std::string* dir = [prefix] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    if (made && !std::getenv("ZQ_KEEP_TEST_FILES")) {
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
      });
    }
    return new std::string(made ? made : "/tmp");
  }();
  return *dir;
}

}  // namespace testsupport

#endif  // ZQ_TESTS_SUPPORT_SCRATCHDIRECTORY_H_
