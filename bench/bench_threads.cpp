// How long a quick runner (a cache hit's job: it answers at once) takes from
// ZqThread::Start until it runs, alone and started behind 300 runners that
// block: on a silent server on 127.0.0.1 (connected, waiting in recv) or on
// a condition variable, inside a blocking hint (ZqBlocking.h) or without
// one. The time reported is the quick runner's alone (manual time); the
// blocked runners are started, and afterwards let go and drained, around
// it.
//
//   behind:0               the quick runner alone, on a parked worker
//   hinted:1 / hinted:0    the blocked runners wait inside a hint or not
//   settled:0              the quick runner is started right after the
//                          blocked ones, behind them in the queue
//   settled:1              it is started once all of them wait
//   socket:1 / socket:0    they wait on the silent server or on a
//                          condition variable
//
//   bench_threads [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "SilentServer.h"
#include "ZqBlocking.h"
#include "ZqThread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlocked = 300;

// Counts events and lets a thread wait for a number of them, or for an
// opening.
class Signal {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  void WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

using testsupport::SilentServer;

// What one round of blocked runners shares with the bench's thread.
struct Round {
  bool hinted = false;
  bool socketWait = false;
  int port = 0;
  Signal waiting;  // a blocked runner waits now
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::vector<int> sockets;  // the blocked runners' connections
};

class BlockedRunner : public ThreadRunner {
 public:
  explicit BlockedRunner(Round* round) : round_(round) {}
  int Run() override {
    if (round_->hinted) {
      ZqBlockingScope blocking;
      Wait();
    } else {
      Wait();
    }
    return 0;
  }

 private:
  void Wait() {
    if (round_->socketWait) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(round_->port));
      const bool connected =
          fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      {
        std::lock_guard<std::mutex> lock(round_->mutex);
        if (connected && !round_->open) round_->sockets.push_back(fd);
      }
      round_->waiting.Add();
      char byte = 0;
      // The bench's thread shuts the connection down to let it go.
      if (connected) (void)recv(fd, &byte, 1, 0);
      if (fd >= 0) close(fd);
      return;
    }
    round_->waiting.Add();
    std::unique_lock<std::mutex> lock(round_->mutex);
    round_->released.wait(lock, [&] { return round_->open; });
  }

  Round* round_;
};

std::atomic<std::int64_t> g_ranAt{0};
Signal g_quickDone;

class QuickRunner : public ThreadRunner {
 public:
  int Run() override {
    g_ranAt.store(Clock::now().time_since_epoch().count());
    g_quickDone.Add();
    return 0;
  }
};

// Starts the quick runner and returns the time until it ran.
double TimeQuickRunner() {
  g_quickDone.Reset();
  ZqThread quick(new QuickRunner);
  const Clock::time_point started = Clock::now();
  quick.Start();
  g_quickDone.WaitFor(1);
  const Clock::time_point ran{Clock::duration(g_ranAt.load())};
  return std::chrono::duration<double>(ran - started).count();
}

void BM_QuickRunner(benchmark::State& state) {
  const bool behind = state.range(0) != 0;
  Round round;
  round.hinted = state.range(1) != 0;
  const bool settled = state.range(2) != 0;
  round.socketWait = state.range(3) != 0;
  SilentServer server;
  round.port = server.port();
  if (round.socketWait && round.port == 0) {
    state.SkipWithError("no listening socket on 127.0.0.1");
    return;
  }
  for (auto _ : state) {
    if (!behind) {
      state.SetIterationTime(TimeQuickRunner());
      continue;
    }
    round.waiting.Reset();
    round.open = false;
    round.sockets.clear();
    std::vector<ZqThread*> threads;
    threads.reserve(kBlocked);
    for (int i = 0; i < kBlocked; ++i) threads.push_back(new ZqThread(new BlockedRunner(&round)));
    for (ZqThread* thread : threads) thread->Start();
    if (settled) round.waiting.WaitFor(kBlocked);
    state.SetIterationTime(TimeQuickRunner());
    // Let them all go and drain the pool for the next round.
    round.waiting.WaitFor(kBlocked);
    {
      std::lock_guard<std::mutex> lock(round.mutex);
      round.open = true;
      for (int fd : round.sockets) shutdown(fd, SHUT_RDWR);
    }
    round.released.notify_all();
    ZqThread::WaitForIdle(60000);
    server.CloseAccepted();
    for (ZqThread* thread : threads) delete thread;
  }
}

BENCHMARK(BM_QuickRunner)
    ->ArgNames({"behind", "hinted", "settled", "socket"})
    ->Args({0, 0, 0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
BENCHMARK(BM_QuickRunner)
    ->ArgNames({"behind", "hinted", "settled", "socket"})
    ->Args({1, 1, 0, 1})
    ->Args({1, 1, 1, 1})
    ->Args({1, 0, 0, 1})
    ->Args({1, 0, 1, 1})
    ->Args({1, 1, 0, 0})
    ->Args({1, 0, 0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
