#include "FloorProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BareStore.h"
#include "CacheSongInfo.h"
#include "Catalog.h"
#include "WorkerPool.h"
#include "record/RecordParser.h"

extern char** environ;

namespace bench {
namespace {

constexpr int kEntries = 5000;  // the song records' namespace capacity
constexpr int kQueryRids = 10;

// What one worker holds: its own connection and the texts it reads.
struct Worker {
  explicit Worker(const std::string& path) : store(path) {}
  BareStore store;
  std::string texts[kQueryRids];
  std::string check;
  CCacheSongInfo* records[kQueryRids] = {};
};

// One query's share of the work: the 10 look-ups, the 10 records filled
// from their texts, the 10 reads that find each write-back identical, the
// records freed (as the requester frees them).
bool Query(Worker& worker, const std::vector<std::string>& keys) {
  bool ok = true;
  for (int i = 0; i < kQueryRids; ++i) ok &= worker.store.Get(keys[i], &worker.texts[i]);
  for (int i = 0; i < kQueryRids; ++i) {
    worker.records[i] = new CCacheSongInfo(std::string());
    FillRecord(*worker.records[i], worker.texts[i]);
  }
  for (int i = 0; i < kQueryRids; ++i) {
    ok &= worker.store.Get(keys[i], &worker.check) && worker.check == worker.texts[i];
  }
  for (int i = 0; i < kQueryRids; ++i) delete worker.records[i];
  return ok;
}

}  // namespace

int RunFloorProcess(const std::string& directory) {
  // Before SQLite is first used: no global mutex around every allocation.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return 1;

  // The first records of the benchmark's generated catalog, under their rids.
  songcache::GeneratorOptions options;
  options.count = kEntries;
  std::ostringstream text;
  songcache::WriteGeneratedCatalog(text, options);
  const songcache::Catalog catalog = songcache::Catalog::Parse(text.str(), "generated catalog");
  const std::string path = directory + "/floor.sqlite";
  std::vector<std::string> keys;
  double valueBytes = 0;
  {
    BareStore store(path);
    store.Exec("BEGIN");
    for (const songcache::CatalogRecord& record : catalog.records()) {
      store.Put(record.rid, record.block);
      valueBytes += static_cast<double>(record.block.size());
      if (keys.size() < kQueryRids) keys.push_back(record.rid);
    }
    store.Exec("COMMIT");
  }
  const int entries = static_cast<int>(catalog.records().size());
  if (entries == 0 || keys.size() < kQueryRids) return 1;

  std::map<int, std::unique_ptr<WorkerPool<Worker>>> pools;
  std::atomic<bool> ok{true};
  for (int size : FloorPoolSizes()) {
    pools[size] = std::make_unique<WorkerPool<Worker>>(size, [&] {
      auto worker = std::make_unique<Worker>(path);
      Query(*worker, keys);  // a warm connection and statements
      return worker;
    });
  }
  std::cout << "ready " << entries << ' ' << valueBytes / entries;
  for (const auto& pool : pools) std::cout << ' ' << pool.first;
  std::cout << std::endl;

  // "run QUERIES WORKERS RUNS" -> "ok US..." (one time per run) or "error".
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream request(line);
    std::string verb;
    int queries = 0, workers = 0, runs = 0;
    request >> verb >> queries >> workers >> runs;
    auto pool = pools.find(workers);
    if (verb != "run" || !request || pool == pools.end() || queries <= 0 || runs <= 0) {
      std::cout << "error" << std::endl;
      continue;
    }
    std::cout << "ok";
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      pool->second->Run(queries, [&](Worker& worker) {
        if (!Query(worker, keys)) ok.store(false);
      });
      std::cout << ' '
                << std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                             start)
                       .count();
    }
    std::cout << (ok ? "" : " miss") << std::endl;
  }
  return ok ? 0 : 1;
}

void FloorProcess::Stop() {
  if (requests_ != nullptr) std::fclose(requests_);  // the floor process ends at end of input
  if (answers_ != nullptr) std::fclose(answers_);
  requests_ = answers_ = nullptr;
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool FloorProcess::Start(const std::string& program, const std::string& directory) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::string flag = kFloorProcessFlag;
  std::string dir = directory;
  std::string name = program;
  char* argv[] = {name.data(), flag.data(), dir.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(toChild[1]);
    close(fromChild[0]);
    return false;
  }
  requests_ = fdopen(toChild[1], "w");
  answers_ = fdopen(fromChild[0], "r");
  if (requests_ == nullptr || answers_ == nullptr) return false;

  char buffer[256];
  if (std::fgets(buffer, sizeof buffer, answers_) == nullptr) return false;
  std::istringstream ready(buffer);
  std::string word;
  ready >> word >> entries_ >> valueBytes_;
  for (int size = 0; ready >> size;) pools_.push_back(size);
  return word == "ready" && entries_ > 0 && !pools_.empty();
}

bool FloorProcess::Run(int queries, int workers, int runs, std::vector<double>* us) {
  if (requests_ == nullptr || answers_ == nullptr) return false;
  std::fprintf(requests_, "run %d %d %d\n", queries, workers, runs);
  std::fflush(requests_);
  std::string line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, answers_) != nullptr) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') break;
  }
  std::istringstream answer(line);
  std::string word;
  answer >> word;
  if (word != "ok") return false;
  int read = 0;
  for (double time = 0; read < runs && answer >> time; ++read) us->push_back(time);
  std::string rest;
  answer.clear();
  answer >> rest;
  return read == runs && rest.empty();
}

}  // namespace bench
