// Pieces that the benchmark programs share.
#ifndef ZQ_BENCH_BENCHSUPPORT_H_
#define ZQ_BENCH_BENCHSUPPORT_H_

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IHttpRequestMgr.h"
#include "ZqLog.h"

namespace bench {

// Runs body on a new std::thread and waits until it has run; the thread is
// detached, as the library's threads are (it has nothing left to do).
template <typename Body>
void RunOnFreshThread(Body body) {
  std::mutex mutex;
  std::condition_variable ran;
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

// Runs body on a new std::thread per iteration: the bare building blocks of
// a query on a fresh thread, as a job runs them.
template <typename Body>
void OnFreshThreads(benchmark::State& state, Body body) {
  for (auto _ : state) RunOnFreshThread(body);
}

// libcurl's write callback for a body kept in a std::string.
inline std::size_t OnCurlBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A GET of url through the host's HTTP manager, read as the library reads
// a reply (two 4-byte header fields, then the frame's data, to the end).
// Returns the number of whole frames read.
inline int ManagerGetFrames(const std::string& url) {
  static std::vector<char> buffer(1 << 20);
  IHttpRequestMgr* http = AfxGetHttpRequestMgr();
  int handle = 0;
  int errorCode = 0;
  if (http->OpenFile(url, 0, std::string(), MakeHttpParam("bench", 0), &handle, &errorCode, 0) ==
          0 ||
      errorCode != 0) {
    return 0;
  }
  int frames = 0;
  for (;;) {
    unsigned char header[8];
    int count = 4;
    if (http->ReadFileData(handle, header, &count, &errorCode) == 0 || count < 4) break;
    count = 4;
    if (http->ReadFileData(handle, header + 4, &count, &errorCode) == 0 || count < 4) break;
    int packed = header[4] | header[5] << 8 | header[6] << 16 | header[7] << 24;
    if (packed <= 0 || packed > static_cast<int>(buffer.size())) break;
    count = packed;
    if (http->ReadFileData(handle, buffer.data(), &count, &errorCode) == 0) break;
    if (count == packed) ++frames;
  }
  http->CloseFile(handle);
  return frames;
}

}  // namespace bench

#endif  // ZQ_BENCH_BENCHSUPPORT_H_
