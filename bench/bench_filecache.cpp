// The file cache's own operations beside bare SQLite doing the same work,
// in one program: a point read, an identical write-back, and a write into
// a full namespace (one eviction per write). What bench_paths measures in
// the paths (a), (d) and (e), taken apart; see docs/file-cache.md.
//
//   bench_filecache [--benchmark_filter=...]
//
// The records are 300-byte texts like the song records; the namespace
// holds 5000 of them (the song records' limit) before the benchmarks run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BareStore.h"
#include "IFileCache.h"
#include "ZqLog.h"

namespace {

constexpr char kNameSpace[] = "Zq_Song_Cache";
constexpr int kEntries = 5000;
constexpr int kRecordBytes = 300;

std::string directory;

std::string Rid(long long n) { return "MUSIC_" + std::to_string(1000000 + n); }

std::string Record(const std::string& rid, long long round) {
  std::string text = "MUSICRID=" + rid + "\r\nNAME=song " + std::to_string(round) + "\r\n";
  while (text.size() < static_cast<std::size_t>(kRecordBytes)) text += "TAG=filler text\r\n";
  return text;
}

IFileCache* Cache() { return AfxGetFileCache(); }

int Write(const std::string& ns, const std::string& key, const std::string& data) {
  return Cache()->WriteData(ns, key, data.data(), static_cast<int>(data.size()), 1);
}

// The next key never written, for the writes that add an entry.
long long nextNew = kEntries;

void BM_Read(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      const char* buffer = nullptr;
      if (Cache()->ReadData(kNameSpace, Rid(kEntries - 1 - i), &buffer) <= 0) {
        state.SkipWithError("miss");
      }
      benchmark::DoNotOptimize(buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10);
}

void BM_IdenticalWrite(benchmark::State& state) {
  std::vector<std::string> keys, texts;
  for (int i = 0; i < 10; ++i) {
    const char* buffer = nullptr;
    int length = Cache()->ReadData(kNameSpace, Rid(kEntries - 1 - i), &buffer);
    keys.push_back(Rid(kEntries - 1 - i));
    texts.emplace_back(buffer ? buffer : "", length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) Write(kNameSpace, keys[i], texts[i]);
  }
  state.SetItemsProcessed(state.iterations() * 10);
}

// Each write a key that the namespace does not hold: with the namespace
// full, every write evicts.
void BM_EvictingWrite(benchmark::State& state) {
  for (auto _ : state) {
    const std::string rid = Rid(nextNew++);
    if (!Write(kNameSpace, rid, Record(rid, 0))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// A changed text under a key the namespace holds: no eviction.
void BM_ChangedWrite(benchmark::State& state) {
  long long round = 1;
  for (auto _ : state) {
    const std::string rid = Rid(nextNew - 1 - (round % 100));
    if (!Write(kNameSpace, rid, Record(rid, round++))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Bare SQLite, filled with the namespace's records.
class Bare : public bench::BareStore {
 public:
  Bare() : BareStore(directory + "/bare.sqlite") {
    Exec("BEGIN");
    for (int i = 0; i < kEntries; ++i) Put(Rid(i), Record(Rid(i), 0));
    Exec("COMMIT");
  }
};

Bare* bare = nullptr;

void BM_BareRead(benchmark::State& state) {
  std::string text;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      if (!bare->Get(Rid(kEntries - 1 - i), &text)) state.SkipWithError("miss");
    }
  }
  state.SetItemsProcessed(state.iterations() * 10);
}

// One row written in its own transaction (autocommit).
void BM_BareWrite(benchmark::State& state) {
  static long long n = kEntries;
  for (auto _ : state) {
    const std::string rid = Rid(n++);
    if (!bare->Put(rid, Record(rid, 0))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zqbenchcache-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return 1;
  directory = buffer.data();
  YL_SetLogDirectory((directory + "/log").c_str());
  if (Cache()->SetCacheDirectory(directory + "/cache") != 1) return 1;
  Cache()->InitNameSpace(kNameSpace, 6, 10, kEntries, 209715200, 0);
  for (int i = 0; i < kEntries; ++i) Write(kNameSpace, Rid(i), Record(Rid(i), 0));
  bare = new Bare;

  auto real = [](benchmark::internal::Benchmark* b) {
    return b->UseRealTime()->Unit(benchmark::kMicrosecond);
  };
  real(benchmark::RegisterBenchmark("bare/read_10", BM_BareRead));
  real(benchmark::RegisterBenchmark("filecache/read_10", BM_Read));
  real(benchmark::RegisterBenchmark("filecache/identical_write_10", BM_IdenticalWrite));
  real(benchmark::RegisterBenchmark("bare/write", BM_BareWrite));
  real(benchmark::RegisterBenchmark("filecache/changed_write", BM_ChangedWrite));
  real(benchmark::RegisterBenchmark("filecache/evicting_write", BM_EvictingWrite));
  benchmark::RunSpecifiedBenchmarks();
  delete bare;
  std::error_code error;
  std::filesystem::remove_all(directory, error);
  return 0;
}
