// The floor of (f), measured in a process of its own: the point reads and
// the parse that concurrent cache-hit queries need, done by pools of
// workers with a prepared SQLite connection each, with SQLite's memory
// statistics off. A process of its own, so that SQLite is set up there for
// the floor alone while the benchmark's own process keeps the host
// libraries' settings, and so that the floor's threads and heap stay out of
// what the benchmark counts.
//
// The benchmark program starts itself again as the floor process
// (FloorProcess::Start) and asks it for runs through a pipe, between its
// own turns; the two never run at once.
#ifndef ZQ_BENCH_FLOORPROCESS_H_
#define ZQ_BENCH_FLOORPROCESS_H_

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// The first argument that makes the benchmark program the floor process.
inline constexpr char kFloorProcessFlag[] = "--floor-process";

// The floor process's main: builds its table in directory and answers
// requests on standard input until it closes. Returns the exit status.
int RunFloorProcess(const std::string& directory);

// The floor of one query: keys are the rids of the 5000-entry table that a
// query reads (10 look-ups, then 10 reads that decide an identical
// write-back), the first ten of the generated catalog.
class FloorProcess {
 public:
  FloorProcess() = default;
  FloorProcess(const FloorProcess&) = delete;
  FloorProcess& operator=(const FloorProcess&) = delete;
  ~FloorProcess() { Stop(); }

  // Starts program (this program) as the floor process, its table in
  // directory. False if it did not start or did not get ready.
  bool Start(const std::string& program, const std::string& directory);

  // runs runs of queries queries by the pool of workers workers: the time
  // of each run (the first handed out until the last done), microseconds.
  bool Run(int queries, int workers, int runs, std::vector<double>* us);

  // Closes its requests and waits for it to end.
  void Stop();

  const std::vector<int>& pools() const { return pools_; }  // worker counts
  int entries() const { return entries_; }
  double valueBytes() const { return valueBytes_; }

 private:
  pid_t pid_ = -1;
  std::FILE* requests_ = nullptr;
  std::FILE* answers_ = nullptr;
  std::vector<int> pools_;
  int entries_ = 0;
  double valueBytes_ = 0;
};

}  // namespace bench

#endif  // ZQ_BENCH_FLOORPROCESS_H_
