// A pool runner that only opens a gate: the quick runner that the tests of
// the thread pool's blocking hints start behind one that blocks.
#ifndef ZQ_TESTS_HOSTLIBS_GATERUNNER_H_
#define ZQ_TESTS_HOSTLIBS_GATERUNNER_H_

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

}  // namespace testsupport

#endif  // ZQ_TESTS_HOSTLIBS_GATERUNNER_H_
