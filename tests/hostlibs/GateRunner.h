// The pool runners of the tests of the thread pool's blocking hints: the
// quick one that only opens a gate, started behind one that blocks in a
// call (CallRunner).
#ifndef ZQ_TESTS_HOSTLIBS_GATERUNNER_H_
#define ZQ_TESTS_HOSTLIBS_GATERUNNER_H_

#include <atomic>
#include <functional>
#include <utility>

#include "FilesAndLatches.h"
#include "ZqThread.h"

namespace testsupport {

class OpeningRunner : public ThreadRunner {
 public:
  explicit OpeningRunner(Gate* ran) : ran_(ran) {}
  int Run() override {
    ran_->Open();
    return 0;
  }

 private:
  Gate* ran_;
};

// Makes a call and stores what it returns. The call is kept on the heap and
// freed by the run, so that the runner itself stays trivially destructible.
class CallRunner : public ThreadRunner {
 public:
  CallRunner(std::function<int()> call, std::atomic<int>* result)
      : call_(new std::function<int()>(std::move(call))), result_(result) {}
  int Run() override {
    result_->store((*call_)());
    delete call_;
    return 0;
  }

 private:
  std::function<int()>* call_;
  std::atomic<int>* result_;
};

}  // namespace testsupport

#endif  // ZQ_TESTS_HOSTLIBS_GATERUNNER_H_
