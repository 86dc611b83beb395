/*
 * Runs one program with its input and output on pipes and gathers what it prints. The constructor
 * spawns it and keeps the parent's pipe ends; ReadLine() and Wait() both pull bytes through Fill()
 * into the one buffer output_, so lines not yet taken survive a Wait(). Once Wait() has reaped the
 * process, pid_ is -1 and the destructor has nothing left to kill.
 */
#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace cachefaults {

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  int in[2];
  int out[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see it end.
  // The copies that dup2 makes as 0, 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  // A failed spawn leaves pid_ at -1, so started() is false and Wait() returns -1.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The read in Fill() reports the end only when no write end is open, so the parent must give up
  // its own.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool Child::Fill(int timeoutMs) {
  if (ended_ || out_ < 0) return false;
  pollfd fd{out_, POLLIN, 0};
  // A timeout counts as "not ended"; the callers' loops check their deadline again.
  if (poll(&fd, 1, timeoutMs) <= 0) return true;
  char buffer[4096];
  ssize_t n = read(out_, buffer, sizeof buffer);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool Child::ReadLine(std::string* line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t end = output_.find('\n', next_);
    if (end != std::string::npos) {
      *line = output_.substr(next_, end - next_);
      next_ = end + 1;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !Fill(static_cast<int>(left))) return false;
  }
}

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int Child::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    if (!Fill(static_cast<int>(left))) break;
  }
  bool killed = !ended_;
  if (killed) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (killed) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child that died of signal 11 by itself gives 139.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace cachefaults
