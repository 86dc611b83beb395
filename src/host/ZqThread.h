// Threads of the host library ZqLib.
//
// A ZqThread runs one ThreadRunner once, on a detached thread: a new one,
// or a worker thread that ran an earlier runner and waits, for a few
// seconds, for the next one. About as many runners as there are cores run
// at once; others wait their turn, in the order they were started, but
// never behind a runner that has run for more than a few milliseconds (it
// is deemed blocked, and keeps its thread). The object that owns the
// ZqThread may delete it (and itself) from inside Run(): Start() never
// touches the ZqThread once the thread may run the runner, and the
// destructor never waits for the thread. When no thread can be made, even
// at a second attempt, Start() runs the runner on the calling thread before
// it returns (and says so in the host log), so that the runner's work is
// never lost.
//
// Ownership of the runner: the ZqThread takes it at construction. Start()
// hands it to the thread, which frees it with the global
// ::operator delete after Run() returns; a ZqThread destroyed without having
// been started frees it the same way. ThreadRunner has no virtual
// destructor, so a runner type must be trivially destructible (the thread
// class never runs its destructor).
#ifndef ZQ_HOST_ZQTHREAD_H_
#define ZQ_HOST_ZQTHREAD_H_

#include <cstdint>

#include "HostExport.h"

class ThreadRunner {
 public:
  virtual int Run() = 0;

 protected:
  ~ThreadRunner() = default;
};

// Calls a member function of an object that returns an int.
template <typename T>
class MemberFunctionRunner : public ThreadRunner {
 public:
  typedef int (T::*Function)();

  MemberFunctionRunner(T* object, Function function)
      : object_(object), function_(function) {}

  int Run() override { return (object_->*function_)(); }

 private:
  T* object_;
  Function function_;
};

class ZQLIB_API ZqThread {
 public:
  // Takes ownership of runner (see above). Starts nothing.
  explicit ZqThread(ThreadRunner* runner);
  ~ZqThread();

  // Runs the runner once on a detached thread, at once or after its turn
  // in the queue, and returns at once (on the calling thread, before
  // returning, when no thread can be made). A second call does nothing.
  // Safe to call from any thread.
  void Start();

  // Number of runners started by any ZqThread that have not yet finished
  // (returned and been freed), those waiting for their turn included; a
  // worker thread that waits for its next runner does not count. For hosts
  // that want to drain running work before they exit.
  static int ActiveCount();

  // Waits until ActiveCount() is 0 or timeoutMs milliseconds have passed.
  // Returns true when no runner is running any more.
  static bool WaitForIdle(int timeoutMs);

 private:
  ZqThread(const ZqThread&) = delete;
  ZqThread& operator=(const ZqThread&) = delete;

  ThreadRunner* runner_;
  std::intptr_t state_;     // 0 until Start() handed the runner over
  [[maybe_unused]] std::intptr_t reserved_;  // 0; kept for the layout hosts compile against
};

#endif  // ZQ_HOST_ZQTHREAD_H_
