// Helpers of the file cache and HTTP manager tests: a scratch directory per
// test process, the host log, self-checking entry contents, and child
// processes (the helper program) with bounded waits.
#ifndef ZQ_TESTS_HTTPMGR_HTTPMGRTESTSUPPORT_H_
#define ZQ_TESTS_HTTPMGR_HTTPMGRTESTSUPPORT_H_

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/ScratchDirectory.h"

extern char** environ;

namespace httpmgrtest {

// Generous bound for anything a test waits for.
constexpr int kWaitMs = 30000;

// A directory of this test process, made once (mkdtemp) and removed at
// exit unless ZQ_KEEP_TEST_FILES is set.
inline const std::string& ScratchDirectory() {
  return testsupport::ScratchDirectory("zqhttpmgr");
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Content of an entry that names its key and round, so that any stored
// value can be checked whole: "<round>:<length>|" and length bytes from a
// generator seeded by key and round (zero bytes included).
inline std::uint32_t Mix(const std::string& key, std::uint32_t round) {
  std::uint32_t h = 2166136261u ^ round * 2654435761u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  return h ? h : 1;
}

inline std::string Pattern(const std::string& key, std::uint32_t round, std::size_t maxBody = 6000) {
  std::uint32_t state = Mix(key, round);
  std::size_t length = state % (maxBody + 1);
  std::string data = std::to_string(round) + ":" + std::to_string(length) + "|";
  for (std::size_t i = 0; i < length; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    data += static_cast<char>(state & 0xff);
  }
  return data;
}

// True when data is exactly Pattern(key, round, ...) for the round it names.
inline bool IsWholePattern(const std::string& key, const std::string& data,
                           std::size_t maxBody = 6000) {
  std::size_t colon = data.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 10) return false;
  std::uint32_t round = static_cast<std::uint32_t>(std::strtoul(data.substr(0, colon).c_str(), nullptr, 10));
  return data == Pattern(key, round, maxBody);
}

// A child process running a program with arguments, optionally with its
// standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool captureOutput) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (captureOutput && pipe(fds) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) close(fds[1]);
    out_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }

  // Reads the child's output until it has printed lines more lines (or
  // ends, or timeoutMs pass). True when they came.
  bool WaitForLines(int lines, int timeoutMs = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (lines > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[256];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') --lines;
      }
    }
    return true;
  }

  void Kill() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
  }

  // Waits for the child to end; its exit status, 128 + signal when killed,
  // or -1 when it did not end within timeoutMs (it is then killed).
  int Wait(int timeoutMs = kWaitMs) {
    if (pid_ <= 0 || reaped_) return -1;
    std::promise<int> ended;
    std::future<int> status = ended.get_future();
    std::thread waiter([this, &ended] {
      int st = 0;
      if (waitpid(pid_, &st, 0) != pid_) st = -1;
      ended.set_value(st);
    });
    bool inTime = status.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    if (!inTime) kill(pid_, SIGKILL);
    waiter.join();
    reaped_ = true;
    int st = status.get();
    if (!inTime || st == -1) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

}  // namespace httpmgrtest

#endif  // ZQ_TESTS_HTTPMGR_HTTPMGRTESTSUPPORT_H_
