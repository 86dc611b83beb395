// A child process of a reliability test: started with posix_spawn, its
// standard output on a pipe that the test reads line by line with bounded
// waits, its standard error to a file (or inherited). Killed and reaped
// when the object goes.
#ifndef ZQ_TESTS_CRASH_CHILDPROCESS_H_
#define ZQ_TESTS_CRASH_CHILDPROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace reliability {

class ChildProcess {
 public:
  // errPath empty: the child shares the test's standard error.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& errPath = "") {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (!errPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
    }
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    Kill();
    Wait();
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }

  // The next whole line of its output (without "\n"), waiting at most
  // timeoutMs. False at the end of the output or when the time is up.
  bool ReadLine(std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (TakeLine(line)) return true;
      const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count();
      if (left <= 0 || !Fill(static_cast<int>(left))) return false;
    }
  }

  // Every whole line that is already there, without waiting.
  std::vector<std::string> ReadyLines() {
    while (Fill(0)) {
    }
    std::vector<std::string> lines;
    std::string line;
    while (TakeLine(&line)) lines.push_back(line);
    return lines;
  }

  // Every remaining line up to the end of its output (the process has
  // ended or is about to), waiting at most timeoutMs in all.
  std::vector<std::string> RemainingLines(int timeoutMs) {
    std::vector<std::string> lines;
    std::string line;
    while (ReadLine(&line, timeoutMs)) lines.push_back(line);
    return lines;
  }

  void Kill(int signal = SIGKILL) {
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
  }

  // Reaps it: its wait status (see <sys/wait.h>), or -1.
  int Wait() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      while (waitpid(pid_, &status_, 0) < 0) {
        if (errno != EINTR) return -1;
      }
      reaped_ = true;
    }
    return status_;
  }

 private:
  bool TakeLine(std::string* line) {
    const std::size_t newline = buffered_.find('\n');
    if (newline == std::string::npos) return false;
    line->assign(buffered_, 0, newline);
    buffered_.erase(0, newline + 1);
    return true;
  }

  // Reads what comes within timeoutMs; false at the end of the output or
  // when nothing came.
  bool Fill(int timeoutMs) {
    if (out_ < 0 || ended_) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool ended_ = false;
  std::string buffered_;
};

}  // namespace reliability

#endif  // ZQ_TESTS_CRASH_CHILDPROCESS_H_
