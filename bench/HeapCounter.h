// Bytes held through the global operator new of the benchmark program,
// which every module of the process allocates with (HeapCounter.cpp
// replaces the allocation functions), and through SQLite's allocator once
// CountSqlite() has put the counter in front of it. Safe from any thread.
#ifndef ZQ_BENCH_HEAPCOUNTER_H_
#define ZQ_BENCH_HEAPCOUNTER_H_

namespace heapcounter {

void Count(bool on);  // counts allocations and releases from now on, or stops
long long Live();   // bytes held now (by what was allocated while counting)
long long Peak();   // the most bytes held since the last ResetPeak()
void ResetPeak();   // starts a new peak at what is held now

// Counts SQLite's allocations too, whatever its memory statistics are set
// to. Must come before SQLite is first used in the process; false if it
// was already in use (then they are not counted).
bool CountSqlite();

}  // namespace heapcounter

#endif  // ZQ_BENCH_HEAPCOUNTER_H_
