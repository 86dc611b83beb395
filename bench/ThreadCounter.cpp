// Counts threads by standing in for pthread_create: the program exports
// its own (linked with -rdynamic), which every module of the process binds
// to, std::thread among them; it counts the thread when made and again when
// it ends, however it ends (returned, pthread_exit, cancelled: each unwinds
// the stack through Trampoline).
#include "ThreadCounter.h"

#if defined(ZQ_BENCH_COUNT_THREADS)

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<int> live{1};  // the main thread
std::atomic<int> peak{1};

void Raise(int now) {
  int high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

struct Start {
  void* (*routine)(void*);
  void* argument;
};

struct Alive {
  ~Alive() { live.fetch_sub(1, std::memory_order_relaxed); }
};

void* Trampoline(void* context) {
  const Start start = *static_cast<Start*>(context);
  std::free(context);
  Alive alive;
  return start.routine(start.argument);
}

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction RealCreate() {
  static const CreateFunction real =
      reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
    void* argument) noexcept {
  Start* start = static_cast<Start*>(std::malloc(sizeof(Start)));
  if (start == nullptr) return EAGAIN;
  start->routine = routine;
  start->argument = argument;
  Raise(live.fetch_add(1, std::memory_order_relaxed) + 1);
  const int result = RealCreate()(thread, attributes, &Trampoline, start);
  if (result != 0) {
    live.fetch_sub(1, std::memory_order_relaxed);
    std::free(start);
  }
  return result;
}

namespace threadcounter {

int Live() { return live.load(std::memory_order_relaxed); }
int Peak() { return peak.load(std::memory_order_relaxed); }
void ResetPeak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace threadcounter

#else

namespace threadcounter {

int Live() { return -1; }
int Peak() { return -1; }
void ResetPeak() {}

}  // namespace threadcounter

#endif
