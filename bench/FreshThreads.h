// Pieces that the benchmark programs share.
#ifndef ZQ_BENCH_FRESHTHREADS_H_
#define ZQ_BENCH_FRESHTHREADS_H_

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

// Runs body on a new std::thread per iteration and waits until it has run:
// the bare building blocks of a query on a fresh thread, as a job runs them.
template <typename Body>
void OnFreshThreads(benchmark::State& state, Body body) {
  std::mutex mutex;
  std::condition_variable ran;
  for (auto _ : state) {
    bool done = false;
    std::thread thread([&] {
      body();
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ran.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ran.wait(lock, [&] { return done; });
    }
    thread.detach();
  }
}

// libcurl's write callback for a body kept in a std::string.
inline std::size_t OnCurlBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace bench

#endif  // ZQ_BENCH_FRESHTHREADS_H_
