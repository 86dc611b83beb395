// The threads of the benchmark program: how many are alive now and at the
// most since a mark. Counted exactly where the program is built with
// ZQ_BENCH_COUNT_THREADS (ThreadCounter.cpp puts itself in front of
// pthread_create); elsewhere (the sanitizer builds, whose runtimes do so
// themselves) Live() and Peak() are -1.
#ifndef ZQ_BENCH_THREADCOUNTER_H_
#define ZQ_BENCH_THREADCOUNTER_H_

namespace threadcounter {

int Live();        // threads alive now, the main thread among them
int Peak();        // the most alive at once since the last ResetPeak()
void ResetPeak();  // starts a new peak at what is alive now

}  // namespace threadcounter

#endif  // ZQ_BENCH_THREADCOUNTER_H_
