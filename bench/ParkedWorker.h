// One worker thread parked on a condition variable, woken to run a body:
// what a thread pool does with a job when it has an idle worker, and so the
// bare cost of handing a job to a thread that already exists.
//
//   Hand(body)   gives body to the worker and returns at once: the caller's
//                cost of a hand-off (a lock, a flag, a wake-up)
//   Run(body)    Hand(body), then waits until body has run: the hand-off,
//                the worker's wake-up and the signal back, as one
//   WaitParked() waits until the worker has run what it was handed and
//                sleeps again
//
// Used from one thread at a time (the one that owns it); a body handed
// while the worker still runs the one before waits its turn.
#ifndef ZQ_BENCH_PARKEDWORKER_H_
#define ZQ_BENCH_PARKEDWORKER_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace bench {

class ParkedWorker {
 public:
  ParkedWorker() : thread_([this] { Serve(); }) {}
  ParkedWorker(const ParkedWorker&) = delete;
  ParkedWorker& operator=(const ParkedWorker&) = delete;
  ~ParkedWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void Hand(std::function<void()> body) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return !body_; });
      body_ = std::move(body);
      ++handed_;
    }
    wake_.notify_one();
  }

  void Run(std::function<void()> body) {
    Hand(std::move(body));
    WaitParked();
  }

  void WaitParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return ran_ == handed_; });
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || body_; });
      if (!body_) return;  // stopped with nothing handed
      std::function<void()> body = std::move(body_);
      body_ = nullptr;
      lock.unlock();
      body();
      lock.lock();
      ++ran_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void()> body_;  // GUARDED_BY(mutex_)
  long long handed_ = 0;        // GUARDED_BY(mutex_)
  long long ran_ = 0;           // GUARDED_BY(mutex_)
  bool stop_ = false;           // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace bench

#endif  // ZQ_BENCH_PARKEDWORKER_H_
