// Child processes for the end-to-end tests (POSIX only).
#ifndef SONGCACHE_TESTS_SYSTEM_SUBPROCESS_H_
#define SONGCACHE_TESTS_SYSTEM_SUBPROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace systemtest {

struct ProcessOptions {
  std::vector<std::string> args;  // args[0] is the program's path
  std::string stdinPath;          // empty: /dev/null
  std::string stdoutPath;         // empty: a pipe, read with ReadLine()
  std::string stderrPath;         // empty: inherited
};

// A running child. A reaper thread waits for it, so that Wait() can take a
// bound. The destructor kills a child that is still running.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();

  pid_t pid() const { return pid_; }

  // Reads the next line of the child's standard output (a pipe), without
  // its LF. False at the end of the output or when timeoutMs passes.
  bool ReadLine(std::string* line, int timeoutMs);

  // Waits up to timeoutMs for the child to end; *status is its exit status,
  // or 128 + the signal that ended it.
  bool Wait(int timeoutMs, int* status);

  void Signal(int signal);

 private:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string pending_;  // read but not yet returned

  std::mutex mutex_;
  std::condition_variable ended_;
  bool exited_ = false;
  int status_ = -1;
  std::thread reaper_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end (bounded by timeoutMs, after which it is
// killed and the status is -1), with standard output and error kept in
// files under dir.
RunResult RunProgram(const std::vector<std::string>& args, const std::string& dir,
              const std::string& stdinPath = std::string(), int timeoutMs = 60000);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace systemtest

#endif  // SONGCACHE_TESTS_SYSTEM_SUBPROCESS_H_
