// Scratch directories of a test process, for its files.
//
// ScratchDirectory(): one directory per process, made once (mkdtemp) under
// $TMPDIR or /tmp and named after the suite; removed at exit unless
// ZQ_KEEP_TEST_FILES is set or a test called KeepScratchFiles().
// ScratchSubdirectory: a fresh directory inside it for one test, removed
// with the object under the same rule.
#ifndef ZQ_TESTS_SUPPORT_SCRATCHDIRECTORY_H_
#define ZQ_TESTS_SUPPORT_SCRATCHDIRECTORY_H_

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

namespace scratch_detail {

inline std::atomic<bool>& Kept() {
  static std::atomic<bool> kept{std::getenv("ZQ_KEEP_TEST_FILES") != nullptr};
  return kept;
}

// A new directory "<parent>/<prefix>-XXXXXX"; empty when none could be made.
inline std::string MakeUnique(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  return made ? made : "";
}

}  // namespace scratch_detail

// The first call makes the directory "<prefix>-XXXXXX"; every later call
// returns it, whatever its prefix. The exit handler is registered at that
// first call, so a suite that calls it before its host services start has
// its directory removed after their own exit handlers have run.
inline const std::string& ScratchDirectory(const char* prefix) {
  // Never destroyed, so that the exit handler still finds it.
  static const std::string* dir = [prefix] {
    const char* tmp = std::getenv("TMPDIR");
    std::string made = scratch_detail::MakeUnique(tmp && *tmp ? tmp : "/tmp", prefix);
    if (!made.empty()) {
      std::atexit([] {
        if (scratch_detail::Kept()) {
          std::printf("files kept in %s\n", dir->c_str());
          return;
        }
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
      });
    }
    return new std::string(made.empty() ? "/tmp" : made);
  }();
  return *dir;
}

// Keeps the process's scratch files (for a test that failed, say): the
// exit handler and ScratchSubdirectory remove nothing and the exit handler
// prints where they are.
inline void KeepScratchFiles() { scratch_detail::Kept() = true; }

// A fresh directory "<ScratchDirectory>/<prefix>-XXXXXX" of one test,
// removed with everything in it when the object goes (unless the files are
// kept). path() is empty when it could not be made.
class ScratchSubdirectory {
 public:
  explicit ScratchSubdirectory(const char* prefix)
      : path_(scratch_detail::MakeUnique(ScratchDirectory(prefix), prefix)) {}
  ~ScratchSubdirectory() {
    if (path_.empty() || scratch_detail::Kept()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchSubdirectory(const ScratchSubdirectory&) = delete;
  ScratchSubdirectory& operator=(const ScratchSubdirectory&) = delete;

  const std::string& str() const { return path_; }
  std::filesystem::path path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path() / name; }

 private:
  std::string path_;
};

}  // namespace testsupport

#endif  // ZQ_TESTS_SUPPORT_SCRATCHDIRECTORY_H_
