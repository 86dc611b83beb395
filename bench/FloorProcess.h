// The floors of (f) and (g), measured in a process of its own: the point
// reads, fetches, parses and writes that concurrent queries need, done by
// pools of workers with a prepared SQLite connection (and a curl handle)
// each, on the file cache's own tables (CacheSchema.h), with SQLite's
// memory statistics off. A process of its own, so that SQLite is set up
// there for the floor alone while the benchmark's own process keeps the
// host libraries' settings, and so that the floor's threads and heap stay
// out of what the benchmark counts.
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
// requests on standard input until it closes; fetches from searchUrl (the
// search base URL, to which the rids are appended). Returns the exit status.
int RunFloorProcess(const std::string& directory, const std::string& searchUrl);

// What one run of queries does, per query.
enum class FloorWork {
  // 10 look-ups of distinct rids spread over the 5000 entries, the 10
  // records filled from their texts, 10 reads that find each write-back
  // identical, the records freed.
  kDistinct,
  // The same for the first ten rids in every query.
  kSameTen,
  // A playlist open: 10 look-ups, 7 hits and 3 misses; one keep-alive GET
  // of the 3 through the worker's curl handle, the reply's frames inflated
  // and split into their blocks; the 10 records filled; 7 reads that find
  // the write-backs identical; the 3 new records handed to one writer,
  // which writes what it is handed in batched transactions. A run ends
  // when the writer has committed every new record; the new records are
  // removed again after it, untimed, so that they are new to every run.
  kPlaylist,
};

class FloorProcess {
 public:
  FloorProcess() = default;
  FloorProcess(const FloorProcess&) = delete;
  FloorProcess& operator=(const FloorProcess&) = delete;
  ~FloorProcess() { Stop(); }

  // Starts program (this program) as the floor process, its table in
  // directory, fetching from searchUrl. False if it did not start or did
  // not get ready.
  bool Start(const std::string& program, const std::string& directory,
             const std::string& searchUrl);

  // runs runs of queries queries of work by the pool of workers workers:
  // the time of each run (the first handed out until the last done, and
  // for kPlaylist its writes committed), microseconds. False when a run
  // failed (a read missed, a fetch failed, a record was not stored).
  bool Run(FloorWork work, int queries, int workers, int runs, std::vector<double>* us);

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
