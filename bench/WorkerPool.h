// A fixed pool of worker threads, each with a state of its own made on its
// own thread (a prepared connection, a curl handle): the floor of work that
// many queries share out. Run() hands out a number of tasks, each with its
// number, and returns when the last has ended. Run() is called from one thread at a time (the
// one that owns the pool); the tasks run on the workers, each with its
// worker's state. Not copyable; the destructor joins the workers.
#ifndef ZQ_BENCH_WORKERPOOL_H_
#define ZQ_BENCH_WORKERPOOL_H_

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

template <typename State>
class WorkerPool {
 public:
  // Starts workers threads; each calls make() once for its state. Returns
  // when every state is made.
  template <typename Make>
  WorkerPool(int workers, Make make) {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this, make] {
        std::unique_ptr<State> state = make();
        Serve(state.get());
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return ready_ == static_cast<int>(threads_.size()); });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  int workers() const { return static_cast<int>(threads_.size()); }

  // Runs task(state, i) for i from 0 to count - 1, shared out among the
  // workers as each becomes free; returns when all have run.
  void Run(int count, std::function<void(State&, int)> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = std::move(task);
    count_ = count;
    next_.store(0);
    busy_ = static_cast<int>(threads_.size());
    ++round_;
    start_.notify_all();
    idle_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void Serve(State* state) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++ready_;
    idle_.notify_all();
    long long seen = round_;
    for (;;) {
      start_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const int count = count_;
      const std::function<void(State&, int)>* task = &task_;
      lock.unlock();
      for (int i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count;) (*task)(*state, i);
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable idle_;
  std::function<void(State&, int)> task_;  // GUARDED_BY(mutex_) while a round is set up
  int count_ = 0;                     // GUARDED_BY(mutex_)
  int busy_ = 0;                      // GUARDED_BY(mutex_)
  int ready_ = 0;                     // GUARDED_BY(mutex_)
  long long round_ = 0;               // GUARDED_BY(mutex_)
  bool stop_ = false;                 // GUARDED_BY(mutex_)
  std::atomic<int> next_{0};
  std::vector<std::thread> threads_;
};

// The cores this process may run on (its affinity mask, which taskset and
// container limits narrow), at least 1.
inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The pool sizes whose best makes a floor: 1, 4, 8 and as many workers as
// usable cores, in order, each once.
inline std::vector<int> FloorPoolSizes() {
  std::vector<int> sizes = {1, 4, 8, UsableCores()};
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

}  // namespace bench

#endif  // ZQ_BENCH_WORKERPOOL_H_
