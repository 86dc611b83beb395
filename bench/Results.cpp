/*
 * Stores, under each run's name, the time and counters of the latest iteration run until a median
 * for that name arrives, which replaces them and shuts out later iterations. Failed runs go to the
 * error list instead, and the console still prints every run.
 */
#include "Results.h"

namespace bench {

// No colours: bench/run keeps the output in a file.
Collector::Collector() : ConsoleReporter(OO_Tabular) {}

void Collector::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.error_occurred) {
      errors_.push_back(run.benchmark_name() + ": " + run.error_message);
      continue;
    }
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    // run_name leaves out the aggregate suffix, so a median lands on the same key as its
    // repetitions.
    const std::string name = run.run_name.str();
    if (run.run_type == Run::RT_Iteration && medians_.count(name)) continue;
    if (median) medians_[name] = true;
    Result& result = results_[name];
    result.us = run.GetAdjustedRealTime();
    result.counters.clear();
    for (const auto& counter : run.counters) result.counters[counter.first] = counter.second.value;
  }
  ConsoleReporter::ReportRuns(runs);
}

const Result* Collector::Find(const std::string& name) const {
  auto found = results_.find(name);
  return found == results_.end() ? nullptr : &found->second;
}

// result must not be null, which Find() can return.
double Counter(const Result* result, const std::string& name) {
  auto found = result->counters.find(name);
  return found == result->counters.end() ? -1 : found->second;
}

}  // namespace bench
