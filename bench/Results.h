// The results of one run of a benchmark program, kept for the report that
// follows the usual console lines.
#ifndef ZQ_BENCH_RESULTS_H_
#define ZQ_BENCH_RESULTS_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct Result {
  double us = 0;  // real time per iteration, microseconds
  std::map<std::string, double> counters;
};

// A console reporter that also keeps every result: the median where there
// are repetitions, else the one run. Benchmarks that failed are kept as
// errors (their name and message).
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector();
  void ReportRuns(const std::vector<Run>& runs) override;

  // The result of a run by its full name ("a/x/real_time"), or null.
  const Result* Find(const std::string& name) const;
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, Result> results_;
  std::map<std::string, bool> medians_;
  std::vector<std::string> errors_;
};

// A counter of result, -1 when it has none of that name.
double Counter(const Result* result, const std::string& name);

}  // namespace bench

#endif  // ZQ_BENCH_RESULTS_H_
