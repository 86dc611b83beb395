#include "Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace systemtest {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> runCounter{0};

}  // namespace

Process::Process(const ProcessOptions& options) {
  if (options.args.empty()) throw std::invalid_argument("no program");
  std::vector<char*> argv;
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  int pipeFds[2] = {-1, -1};
  if (options.stdoutPath.empty()) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!options.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (error != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    throw std::runtime_error("cannot start " + options.args[0] + ": " + std::strerror(error));
  }
  outFd_ = pipeFds[0];
  const pid_t pid = pid_;
  reaper_ = std::thread([this, pid] {
    // Wait without reaping, so that the pid stays the child's until
    // exited_ is set: Signal() and the destructor never hit a reused pid.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    ended_.notify_all();
  });
}

Process::~Process() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exited_) kill(pid_, SIGKILL);
  }
  reaper_.join();
  if (outFd_ >= 0) close(outFd_);
}

bool Process::ReadLine(std::string* line, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    if (outFd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd = {outFd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool Process::Wait(int timeoutMs, int* status) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return exited_; })) {
    return false;
  }
  *status = status_;
  return true;
}

void Process::Signal(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exited_) kill(pid_, signal);
}

RunResult RunProgram(const std::vector<std::string>& args, const std::string& dir,
              const std::string& stdinPath, int timeoutMs) {
  const std::string stem = dir + "/run" + std::to_string(++runCounter);
  ProcessOptions options;
  options.args = args;
  options.stdinPath = stdinPath;
  options.stdoutPath = stem + ".out";
  options.stderrPath = stem + ".err";
  RunResult result;
  {
    Process process(options);
    if (!process.Wait(timeoutMs, &result.status)) result.status = -1;
  }
  result.out = ReadFile(options.stdoutPath);
  result.err = ReadFile(options.stderrPath);
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace systemtest
