// The HTTP manager's GET beside a bare libcurl GET of the same reply from a
// local server on 127.0.0.1, each on a hot thread and on a fresh thread per
// request (as a query job makes its request). The reply is one frame as the
// search server sends it: two 4-byte fields, the second the length of the
// frame's data, then the data; it is read as the library reads it.
//
//   bench_http [Google Benchmark flags]
//   ZQ_BENCH_HTTP_ITERATIONS=N   a fixed count per benchmark (for callgrind)
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "IHttpRequestMgr.h"
#include "ZqLog.h"

namespace {

using bench::OnCurlBody;
using bench::OnFreshThreads;

constexpr int kDataBytes = 1600;

std::string url;

std::string Reply() {
  std::string reply(8 + kDataBytes, '\0');
  reply[0] = 1;
  reply[4] = static_cast<char>(kDataBytes & 0xff);
  reply[5] = static_cast<char>(kDataBytes >> 8);
  std::uint32_t state = 2463534242u;
  for (int i = 0; i < kDataBytes; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    reply[8 + static_cast<std::size_t>(i)] = static_cast<char>(state);
  }
  return reply;
}



struct BareGet {
  BareGet() {
    easy = curl_easy_init();
    body.reserve(1 << 16);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnCurlBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  }
  ~BareGet() { curl_easy_cleanup(easy); }
  __attribute__((noinline)) bool Get() {
    body.clear();
    return curl_easy_perform(easy) == CURLE_OK && body.size() == 8 + kDataBytes;
  }
  CURL* easy;
  std::string body;
};

// OpenFile, the two fields, the data, the next (empty) field, CloseFile.
__attribute__((noinline)) bool ManagerGet() {
  return bench::ManagerGetFrames(url) == 1;
}

void BM_BareHot(benchmark::State& state) {
  BareGet get;
  for (auto _ : state) {
    if (!get.Get()) state.SkipWithError("fetch failed");
  }
}

void BM_BareFresh(benchmark::State& state) {
  BareGet get;
  get.Get();
  bool failed = false;
  OnFreshThreads(state, [&] { failed |= !get.Get(); });
  if (failed) state.SkipWithError("fetch failed");
}

void BM_ManagerHot(benchmark::State& state) {
  ManagerGet();
  for (auto _ : state) {
    if (!ManagerGet()) state.SkipWithError("manager GET failed");
  }
}

void BM_ManagerFresh(benchmark::State& state) {
  ManagerGet();
  bool failed = false;
  OnFreshThreads(state, [&] { failed |= !ManagerGet(); });
  if (failed) state.SkipWithError("manager GET failed");
}

// Bare and manager GETs in turns, each on a fresh thread (or both on this
// thread), so that both see the same load: the medians of each and their
// ratio as counters.
template <bool kFresh>
void BM_Pair(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BareGet get;
  get.Get();
  ManagerGet();
  std::vector<double> bare;
  std::vector<double> manager;
  bool failed = false;
  auto timed = [](auto body) {
    const Clock::time_point start = Clock::now();
    if (kFresh) {
      bench::RunOnFreshThread(body);
    } else {
      body();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    bare.push_back(timed([&] { failed |= !get.Get(); }));
    manager.push_back(timed([&] { failed |= !ManagerGet(); }));
  }
  if (failed) state.SkipWithError("GET failed");
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double b = median(bare);
  const double m = median(manager);
  state.counters["bare_us"] = b;
  state.counters["manager_us"] = m;
  state.counters["ratio"] = m / b;
}

void BM_ThreadStart(benchmark::State& state) {
  OnFreshThreads(state, [] {});
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  YL_SetLogDirectory("/tmp");

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(1);
  const std::string reply = Reply();
  server.Get("/r.s", [&reply](const httplib::Request&, httplib::Response& response) {
    response.set_content(reply, "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread listener([&server] { server.listen_after_bind(); });
  url = "http://127.0.0.1:" + std::to_string(port) + "/r.s?type=bench";

  const char* fixed = std::getenv("ZQ_BENCH_HTTP_ITERATIONS");
  const long long iterations = fixed ? std::atoll(fixed) : 0;
  auto add = [iterations](const char* name, void (*fn)(benchmark::State&)) {
    auto* b = benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (iterations > 0) b->Iterations(iterations);
  };
  add("http/thread_start", BM_ThreadStart);
  add("http/bare_hot", BM_BareHot);
  add("http/manager_hot", BM_ManagerHot);
  add("http/bare_fresh_thread", BM_BareFresh);
  add("http/manager_fresh_thread", BM_ManagerFresh);
  add("http/pair_hot", BM_Pair<false>);
  add("http/pair_fresh_thread", BM_Pair<true>);
  benchmark::RunSpecifiedBenchmarks();

  server.stop();
  listener.join();
  return 0;
}
