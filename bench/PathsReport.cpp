/*
 * Turns collected benchmark results into a Markdown report on standard output: one row per target,
 * then details. PrintPathsReport builds a Report for one call, and its Print runs the rows (a) to
 * (h) before the details and returns how many targets were met. The rows find results by benchmark
 * name, divide a measured path by a limit and count through Verdict; a result that is missing
 * gives "not run" and a target not met. PrintCached and PrintScaling also leave times, series and
 * fitted lines in the report's fields, which the details read, so the rows must come first.
 */
#include "PathsReport.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace bench {
namespace {

// Targets.
constexpr double kMaxCachedRatio = 1.3;      // (a)
constexpr double kMaxServerRatio = 1.2;      // (b)
constexpr double kMaxDecodeRatio = 1.15;     // (c)
// Unlike the ratios around it this compares a series with itself: Judge holds both the time growth
// and the memory growth of the last step to it.
constexpr double kMaxStepGrowth = 2.0;       // (d)
constexpr double kMaxConcurrentRatio = 1.3;  // (f)
constexpr double kMaxPlaylistRatio = 1.5;    // (g)
constexpr double kMaxCallerRatio = 1.3;      // (h)
// One for each row that calls Verdict, so a new row must raise it too. It is one more than the
// constants above because (e) is judged on zero changes and needs no ratio.
constexpr int kTargets = 8;

// Keeps three or more significant digits for times from 1 µs up by choosing the decimals from the
// magnitude: 3.14159 gives "3.14 µs", 42.5 gives "42.5 µs", 250 gives "250 µs" and 12340 gives
// "12.34 ms".
std::string Micros(double us) {
  char text[32];
  // The magnitude picks the format, since a fitted fixed time can come out below zero: -250 prints
  // as "-250 µs" instead of falling through to the two-decimal case.
  const double size = us < 0 ? -us : us;
  if (size >= 10000) {
    std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
  } else if (size >= 100) {
    std::snprintf(text, sizeof text, "%.0f µs", us);
  } else if (size >= 10) {
    std::snprintf(text, sizeof text, "%.1f µs", us);
  } else {
    std::snprintf(text, sizeof text, "%.2f µs", us);
  }
  return text;
}

// The format goes straight to snprintf, so it must hold exactly one conversion for a double. It
// may carry a unit: 1.5 with "%.1f KiB" gives "1.5 KiB". Text beyond 47 bytes is cut off.
std::string Number(double value, const char* format) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Least-squares line through (x, y): y = intercept + slope * x.
void Fit(const std::vector<double>& x, const std::vector<double>& y, double* slope,
         double* intercept) {
  // Needs at least two different x, or the divisor of the slope is zero; Judge calls it only from
  // two points up. For x = 1, 2, 3 and y = 5, 7, 9 the sums are 6, 21, 14 and 46, so the slope is
  // (138 - 126) / (42 - 36) = 2 and the intercept (21 - 12) / 3 = 3.
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  *slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  *intercept = (sy - *slope * sx) / n;
}

// The cost of one more unit over the last step of sizes, against the step
// before it. Linear growth gives about 1; a step quadratic in the size
// gives about the ratio of the sizes.
double StepGrowth(const std::vector<double>& x, const std::vector<double>& y) {
  // The caller must pass at least three points, as n - 3 is unsigned and would wrap. For sizes 10,
  // 20, 40, times of 100, 200, 400 give 10 / 10 = 1, while times of 100, 400, 1600 give 60 / 30 =
  // 2, the ratio of the sizes.
  const std::size_t n = x.size();
  const double last = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
  const double before = (y[n - 2] - y[n - 3]) / (x[n - 2] - x[n - 3]);
  // A flat or falling earlier step would make the quotient infinite or negative, so the growth is
  // reported as 0, which Judge counts as within the limit.
  return before > 0 ? last / before : 0;
}

// One measured curve. The three vectors run in parallel: index i is the same point in each, so
// whoever adds a point must push to all three, as Collect and Part do.
struct Series {
  std::string label;
  std::string unit;
  std::vector<double> sizes, us, bytes;
};

// Gathers the points in the order of the given sizes and leaves out those without a result, so the
// series can be shorter than the list or empty. Judge and Sizes read its ends as the smallest and
// largest size, which needs the list to be ascending.
Series Collect(const Collector& collector, const std::string& prefix, const std::string& label,
               const std::string& unit, const std::vector<int>& sizes) {
  Series series;
  series.label = label;
  series.unit = unit;
  for (int size : sizes) {
    const Result* result = collector.Find(prefix + "/" + std::to_string(size) + "/real_time");
    if (result == nullptr) continue;
    series.sizes.push_back(size);
    series.us.push_back(result->us);
    // A negative counter is taken as 0 bytes, so that it cannot pull the fitted heap line down.
    series.bytes.push_back(std::max(0.0, Counter(result, "peak_bytes")));
  }
  return series;
}

// The points of a series whose size lies in [low, high].
Series Part(const Series& series, double low, double high, const std::string& label) {
  // The order of the points is kept, which StepGrowth relies on when the part is judged. The label
  // is replaced, but the unit stays that of the whole series.
  Series part;
  part.label = label;
  part.unit = series.unit;
  for (std::size_t i = 0; i < series.sizes.size(); ++i) {
    // Both ends are inclusive, so two neighbouring parts must not share a bound, or a point would
    // land in both.
    if (series.sizes[i] < low || series.sizes[i] > high) continue;
    part.sizes.push_back(series.sizes[i]);
    part.us.push_back(series.us[i]);
    part.bytes.push_back(series.bytes[i]);
  }
  return part;
}

// A series' fitted line and its growth over its last two steps.
struct Regime {
  std::string label;
  std::size_t points = 0;
  // Slopes are per unit of size (µs or bytes) and intercepts are the fixed share. All stay 0 with
  // fewer than two points, so readers check points before they print them.
  double slope = 0, intercept = 0, bytesSlope = 0, bytesIntercept = 0;
  double timeGrowth = 0, memoryGrowth = 0;
  bool judged = false;  // at least three sizes: two steps to compare
  // Means something only when judged is true; with too few sizes it stays false, so a regime that
  // was not judged never passes as linear.
  bool linear = false;
};

// Two sizes are enough for a line but not for a verdict: the growth compares two steps and so
// needs three sizes. With one size or none, only the label and the count are filled in.
Regime Judge(const Series& series) {
  Regime regime;
  regime.label = series.label;
  regime.points = series.sizes.size();
  if (regime.points >= 2) {
    Fit(series.sizes, series.us, &regime.slope, &regime.intercept);
    Fit(series.sizes, series.bytes, &regime.bytesSlope, &regime.bytesIntercept);
  }
  if (regime.points >= 3) {
    regime.judged = true;
    regime.timeGrowth = StepGrowth(series.sizes, series.us);
    regime.memoryGrowth = StepGrowth(series.sizes, series.bytes);
    // Time and memory must both stay within the limit: a last step of ×1.1 in time but ×2.4 in
    // memory is not linear.
    regime.linear = regime.timeGrowth <= kMaxStepGrowth && regime.memoryGrowth <= kMaxStepGrowth;
  }
  return regime;
}

// Names the range by its first and last point, so 10, 100, 1000 gives "10-1000" and a lone 50
// gives "50-50".
std::string Sizes(const Series& series) {
  if (series.sizes.empty()) return "none";
  return Number(series.sizes.front(), "%.0f") + "-" + Number(series.sizes.back(), "%.0f");
}

// The counters named prefix<workers>_us of a result: the whole run's time
// with each pool size, by pool size.
std::vector<std::pair<int, double>> PoolTimes(const Result* result, const std::string& prefix) {
  // The result must not be null, so callers test what Find returned before they come here.
  std::vector<std::pair<int, double>> times;
  for (const auto& counter : result->counters) {
    const std::string& name = counter.first;
    // The prefix must stand at the very start, so "floor_w" does not pick up "same_floor_w8_us".
    // The + 4 leaves room for at least one digit and the "_us" at the end.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 4 ||
        name.compare(name.size() - 3, 3, "_us") != 0) {
      continue;
    }
    // What lies between prefix and suffix: "floor_w8_us" has 11 characters, less 7 for "floor_w"
    // and 3 for "_us", which leaves the one character "8".
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 3);
    // Anything but digits means the counter is about something else. It is skipped before
    // std::stoi, which throws on text that does not start with a number.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    times.emplace_back(std::stoi(digits), counter.second);
  }
  // Sorted as numbers, so that the table columns run 2, 8, 16; sorted by name, 16 would come
  // before 2.
  std::sort(times.begin(), times.end());
  return times;
}

// Picks the shortest time and the pool that reached it. With 1: 900, 2: 500, 4: 500 it returns 500
// and 2 workers, since a tie keeps the smaller pool. With no times it returns -1 and leaves
// *workers alone, so callers set that to 0 first and test the floor for being above 0.
double Best(const std::vector<std::pair<int, double>>& times, int* workers) {
  double best = -1;
  for (const auto& time : times) {
    if (best < 0 || time.second < best) {
      best = time.second;
      *workers = time.first;
    }
  }
  return best;
}

std::string PoolSizes(const std::vector<std::pair<int, double>>& times) {
  std::string text;
  for (const auto& time : times) text += (text.empty() ? "" : ", ") + std::to_string(time.first);
  return text;
}

// Holds references to the collector and the options, so both must outlive it. One report is meant
// for one Print: met_ is not reset, and a second call would add to the first count.
class Report {
 public:
  Report(const Collector& collector, const ReportOptions& options)
      : collector_(collector), options_(options) {}

  int Print() {
    // Seven columns. Each row below prints seven cells, leaving blank those it has nothing for, or
    // the table would break.
    std::printf("\n| path | measured | limit | limit made of | ratio | target | met |\n");
    std::printf("|---|---:|---:|---|---:|---|---|\n");
    PrintCached();
    PrintServer();
    PrintDecode();
    PrintScaling();
    PrintWriteBack();
    PrintConcurrent();
    PrintPlaylist();
    PrintCaller();
    // Must follow PrintCached and PrintScaling, whose fields it reads. Nothing in it calls
    // Verdict, so the details cannot change the count of targets met.
    PrintDetails();
    // Printed for the reader only: an error does not lower the count by itself.
    for (const std::string& error : collector_.errors()) std::printf("error: %s\n", error.c_str());
    std::printf("\ntargets met: %d of %d\n", met_, kTargets);
    return met_;
  }

 private:
  // Adds the suffix that every looked-up name ends in, so callers pass the name with its arguments
  // only, such as a size or "/iterations:" and a count.
  const Result* Find(const std::string& name) const { return collector_.Find(name + "/real_time"); }

  // Counts as well as answers, so a row must call it exactly once. A ratio that is not a number
  // compares false and so gives "NO".
  const char* Verdict(bool ok) {
    if (ok) ++met_;
    return ok ? "yes" : "NO";
  }

  // A target without a result still gets its row and counts as not met, so the total stays out of
  // all eight.
  void NotRun(const char* path, const std::string& target) {
    std::printf("| %s | not run | | | | %s | %s |\n", path, target.c_str(), Verdict(false));
  }

  // (a): hand-off + 20 point reads + split, in turns with the path.
  void PrintCached() {
    const char* name = "(a) 10-rid query from a warm cache";
    const std::string target = "≤ " + Number(kMaxCachedRatio, "%.2f");
    const Result* a = Find(paths::kCached);
    if (!a) return NotRun(name, target);
    // These three are fields because the details compare the pieces with them. They stay 0 when
    // (a) has no result, and the details that use them check for (a) first.
    thread_ = Counter(a, "thread_us");
    // The counter covers 20 reads together. The time of one is kept because PrintPieces needs it
    // ten at a time and the row shows it singly.
    read_ = Counter(a, "reads20_us") / 20;
    split_ = Counter(a, "split_us");
    const double path = Counter(a, "path_us");
    // With a hand-off of 10 µs, reads of 3 µs and a split of 15 µs the limit is 10 + 60 + 15 = 85
    // µs; a path of 102 µs is then at 1.20 and within the target.
    const double limit = thread_ + 20 * read_ + split_;
    // The temporary strings live until the end of the whole printf statement, so the c_str()
    // pointers stay valid while it reads them.
    std::printf("| %s | %s | %s | hand-off %s + 20 reads × %s + split %s | %.2f | %s | %s |\n", name,
                Micros(path).c_str(), Micros(limit).c_str(), Micros(thread_).c_str(),
                Micros(read_).c_str(), Micros(split_).c_str(), path / limit, target.c_str(),
                Verdict(path / limit <= kMaxCachedRatio));
  }

  // (b): the bare blocks as a job runs them, measured as one, in turns.
  void PrintServer() {
    const char* name = "(b) 10-rid query from the local server";
    const std::string target = "≤ " + Number(kMaxServerRatio, "%.2f");
    const Result* b = Find(paths::kServer);
    if (!b) return NotRun(name, target);
    const double path = Counter(b, "path_us");
    // The whole job is one measured time, so the limit is not a sum. The inflate and fetch times
    // in the row are shown beside it and do not enter the ratio.
    const double limit = Counter(b, "job_us");
    std::printf("| %s | %s | %s | on a parked worker: 10 reads, fetch, inflate %s, split; hand-off "
                "back through a condition variable (the fetch back to back: %s) | %.2f | %s | %s |\n",
                name, Micros(path).c_str(), Micros(limit).c_str(),
                Micros(Counter(b, "inflate_us")).c_str(), Micros(Counter(b, "fetch_us")).c_str(),
                path / limit, target.c_str(), Verdict(path / limit <= kMaxServerRatio));
  }

  // (c): against the frames, the block texts and copies of filled records.
  void PrintDecode() {
    const char* name = "(c) decode+parse 1000 records, frames of 10";
    const std::string target = "≤ " + Number(kMaxDecodeRatio, "%.2f");
    const Result* c = Find(paths::kDecode);
    if (!c) return NotRun(name, target);
    const double path = Counter(c, "path_us");
    // The one time that the ratio is taken against; bare inflate and the copies alone are printed
    // only to show what it is made of.
    const double floor = Counter(c, "copies_us");
    const double plain = Counter(c, "plain_bytes");  // bytes; per µs is MB/s
    std::printf("| %s | %s (%.0f MB/s) | %s | the frames read, their block texts kept, each record "
                "a copy of one filled beforehand (bare inflate alone %s, the copies alone %s) | "
                "%.2f | %s | %s |\n",
                name, Micros(path).c_str(), plain / path, Micros(floor).c_str(),
                Micros(Counter(c, "inflate_us")).c_str(),
                Micros(Counter(c, "copies_alone_us")).c_str(), path / floor, target.c_str(),
                Verdict(path / floor <= kMaxDecodeRatio));
  }

  // (d): the concurrent queries form one regime; one query's rids form two,
  // up to the namespace's capacity and beyond it, where every write-back
  // also evicts. Each is judged within itself.
  void PrintScaling() {
    const double capacity = options_.nameSpaceEntries;
    concurrent_ = Collect(collector_, paths::kConcurrent, "concurrent queries of 10 cached rids",
                          "query", options_.concurrentSizes);
    many_ = Collect(collector_, paths::kManyRids, "one query from the server", "rid",
                    options_.ridSizes);
    below_ = Part(many_, 0, capacity, "rids up to the capacity");
    // Starts one above the capacity because Part includes both its bounds: with a capacity of
    // 1000, size 1000 goes to the first part and 1001 to this one. The upper bound merely stands
    // for no limit.
    beyond_ = Part(many_, capacity + 1, 1e18, "rids beyond the capacity");
    // The indexes are shared: names below and parts in PrintSeries list their entries in this same
    // order.
    regimes_[0] = Judge(concurrent_);
    regimes_[1] = Judge(below_);
    regimes_[2] = Judge(beyond_);
    const std::string capacityText = std::to_string(options_.nameSpaceEntries);
    const std::string names[] = {"query", "rid up to " + capacityText, "rid beyond " + capacityText};
    bool linear = true;
    std::string text;
    for (int i = 0; i < 3; ++i) {
      const Regime& regime = regimes_[i];
      // Comes before the skip below, so that a regime with too few sizes fails the target even
      // though it adds nothing to the text.
      linear = linear && regime.judged && regime.linear;
      if (regime.points < 2) continue;
      if (!text.empty()) text += "; ";
      // The slope is the cost of one more query or rid without the fixed share, which PrintSeries
      // shows on its own.
      text += names[i] + ": " + Micros(regime.slope) + ", " +
              Number(regime.bytesSlope / 1024, "%.1f KiB");
      text += regime.judged ? " (last step ×" + Number(regime.timeGrowth, "%.2f") + " time, ×" +
                                  Number(regime.memoryGrowth, "%.2f") + " memory)"
                            : " (one step: not judged)";
    }
    // Both lines must exist and the first slope be above 0, as it divides. With 20 µs per rid up
    // to the capacity and 50 µs beyond it the knee is ×2.5; this is shown but not judged.
    if (regimes_[1].points >= 2 && regimes_[2].points >= 2 && regimes_[1].slope > 0) {
      text += "; knee at the capacity (" + capacityText + "): ×" +
              Number(regimes_[2].slope / regimes_[1].slope, "%.1f") + " per rid";
    }
    const std::string target =
        "in each regime the last step ≤ ×" + Number(kMaxStepGrowth, "%.1f") + " the one before";
    // Empty only when no regime had two sizes, so there is no line to show at all.
    if (text.empty()) {
      std::printf("| (d) scaling: cost per query and per rid | not run | linear in each regime | | | "
                  "%s | %s |\n",
                  target.c_str(), Verdict(false));
      return;
    }
    std::printf("| (d) scaling: cost per query and per rid | %s | linear in each regime | fitted "
                "lines over %s queries, %s rids and %s rids | | %s | %s |\n",
                text.c_str(), Sizes(concurrent_).c_str(), Sizes(below_).c_str(),
                Sizes(beyond_).c_str(), target.c_str(), Verdict(linear));
  }

  // This benchmark runs a fixed number of iterations, which is part of its name, so the count has
  // to be put in to find it.
  const Result* WriteBack() const {
    return collector_.Find(std::string(paths::kWriteBack) + "/iterations:" +
                           std::to_string(paths::kWriteBackIterations) + "/real_time");
  }

  void PrintWriteBack() {
    const Result* e = WriteBack();
    if (!e) return NotRun("(e) identical write-back", "0 changes");
    const double changes = Counter(e, "changes");
    const double commits = Counter(e, "commits");
    // Both counts must be exactly 0: a commit that changed no row fails the target too.
    std::printf("| (e) identical write-back | %.0f row changes, %.0f commits in %.0f write-backs | 0 "
                "| sqlite3_total_changes64 over every connection | | 0 changes | %s |\n",
                changes, commits, Counter(e, "writebacks"), Verdict(changes == 0 && commits == 0));
  }

  // (f): each size against the best pool of the floor, all sizes at once.
  void PrintConcurrent() {
    const std::string target = "≤ " + Number(kMaxConcurrentRatio, "%.2f") + " at each size";
    std::string measured, limits, ratios, pools;
    // With no sizes to run the row would otherwise pass without a single measurement.
    bool met = !options_.fSizes.empty();
    for (int size : options_.fSizes) {
      const Result* f =
          Find(std::string(paths::kConcurrentCached) + "/" + std::to_string(size));
      const std::string at = std::to_string(size) + ": ";
      const std::string sep = measured.empty() ? "" : ", ";
      if (!f) {
        // One missing size fails the whole row, but the loop goes on so that the sizes that did
        // run are still shown.
        met = false;
        measured += sep + at + "not run";
        continue;
      }
      int workers = 0;
      const auto times = PoolTimes(f, "floor_w");
      // The pool's time is for all queries at once, hence the division: 50 queries with a best of
      // 2000 µs make 40 µs each, and a path of 2400 µs makes 48 µs, a ratio of 1.20. With no pool
      // times Best gives -1 and the floor is negative.
      const double floor = Best(times, &workers) / size;
      const double path = Counter(f, "path_us") / size;
      // Testing the floor first matters: a path divided by a negative floor is below the limit and
      // would pass.
      met = met && floor > 0 && path / floor <= kMaxConcurrentRatio;
      measured += sep + at + Micros(path);
      limits += sep + at + Micros(floor) + " (" + std::to_string(workers) + " workers)";
      ratios += sep + Number(path / floor, "%.2f");
      // Overwritten at each size, so the row names the pools of the last size that ran.
      pools = PoolSizes(times);
    }
    std::printf("| (f) concurrent queries of 10 distinct cached rids, spread over a full 5000-entry "
                "cache, per query | %s | %s | 20 point reads on the file cache's tables and the "
                "parse of 10 records per query by pooled workers with a prepared connection each, "
                "memory statistics off (the best of %s workers) | %s | %s | %s |\n",
                measured.c_str(), limits.c_str(), pools.c_str(), ratios.c_str(), target.c_str(),
                Verdict(met));
  }

  // (g): the playlist open against the best pool of its floor.
  void PrintPlaylist() {
    const char* name = "(g) playlist open: concurrent queries of 10 distinct rids, 7 cached and 3 "
                       "new from the server";
    const std::string target = "≤ " + Number(kMaxPlaylistRatio, "%.2f");
    const int queries = options_.gQueries;
    // Both the number of queries and the fixed iterations are part of this benchmark's name;
    // PrintConcurrentDetails builds the same name for its table.
    const Result* g = Find(std::string(paths::kPlaylist) + "/" + std::to_string(queries) +
                           "/iterations:" + std::to_string(options_.gIterations));
    if (!g) return NotRun(name, target);
    int workers = 0;
    const auto times = PoolTimes(g, "floor_w");
    const double floor = Best(times, &workers) / queries;
    const double path = Counter(g, "path_us") / queries;
    // Without a usable floor the ratio is printed as 0 but the verdict is "NO", so a 0.00 here is
    // not a very fast path.
    std::printf("| %s | %d: %s per query | %s (%d workers) | per query 17 point reads (7 hits, 3 "
                "misses, 7 identical write-backs), one keep-alive GET of the 3 by pooled handles, "
                "inflate, the parse of 10 records, the 3 new records written in batched "
                "transactions by one writer, until committed (the best of %s workers) | %.2f | %s "
                "| %s |\n",
                name, queries, Micros(path).c_str(), Micros(floor).c_str(), workers,
                PoolSizes(times).c_str(), floor > 0 ? path / floor : 0, target.c_str(),
                Verdict(floor > 0 && path / floor <= kMaxPlaylistRatio));
  }

  // (h): the caller's own time against two write()s and a hand-off.
  void PrintCaller() {
    const char* name = "(h) the caller's own time in ASYN_QuerySong";
    const std::string target = "≤ " + Number(kMaxCallerRatio, "%.2f");
    const Result* h = Find(paths::kCaller);
    if (!h) return NotRun(name, target);
    const double path = Counter(h, "path_us");
    const double floor = Counter(h, "floor_us");
    // As in (g), a ratio of 0.00 with "NO" means that the floor was not above 0.
    std::printf("| %s | %s | %s | two log lines of one write() each and a hand-off to a parked "
                "worker | %.2f | %s | %s |\n",
                name, Micros(path).c_str(), Micros(floor).c_str(), floor > 0 ? path / floor : 0,
                target.c_str(), Verdict(floor > 0 && path / floor <= kMaxCallerRatio));
  }

  // Each block checks for its own results and leaves itself out when they are absent, so a partial
  // run still gives a readable report.
  void PrintDetails() {
    PrintConcurrentDetails();
    PrintFreshThread();
    PrintAlone();
    PrintHttpPair();
    PrintSeries();
    PrintPieces();
    const Result* e = WriteBack();
    if (e) {
      std::printf("\n(e) after the loop: the deferred recency of the 10 keys, written in one batch: "
                  "%.0f row changes; one changed write-back: %.0f row changes.\n",
                  Counter(e, "recency_changes"), Counter(e, "changed_write_changes"));
    }
  }

  // Goes through the sizes once for each block instead of once in all, so that the rows of the
  // table are not broken up by the sentences about each size.
  void PrintConcurrentDetails() {
    bool header = false;
    for (int size : options_.fSizes) {
      const Result* f = Find(std::string(paths::kConcurrentCached) + "/" + std::to_string(size));
      if (!f) continue;
      const auto times = PoolTimes(f, "floor_w");
      // The header waits for the first size that ran, because its pools give the columns. The rows
      // below line up only if each size was run with the same pools.
      if (!header) {
        std::printf("\n| concurrent queries of 10 distinct cached rids | all | per query |");
        for (const auto& time : times) {
          std::printf(" floor, %d worker%s |", time.first, time.first == 1 ? "" : "s");
        }
        std::printf(" ratio to the best |\n|---:|---:|---:|");
        for (std::size_t i = 0; i < times.size(); ++i) std::printf("---:|");
        std::printf("---:|\n");
        header = true;
      }
      int workers = 0;
      const double path = Counter(f, "path_us");
      std::printf("| %d | %s | %s |", size, Micros(path).c_str(), Micros(path / size).c_str());
      for (const auto& time : times) std::printf(" %s |", Micros(time.second / size).c_str());
      // Both times are for all queries together, so the size cancels out and the ratio equals the
      // one per query.
      std::printf(" %.2f |\n", path / Best(times, &workers));
    }
    std::string same;
    for (int size : options_.fSizes) {
      const Result* f = Find(std::string(paths::kConcurrentCached) + "/" + std::to_string(size));
      if (!f) continue;
      int workers = 0;
      const double floor = Best(PoolTimes(f, "same_floor_w"), &workers);
      const double path = Counter(f, "same_path_us");
      // Best gives -1 when there are no such counters; a size without a floor or a path is left
      // out instead of printing a meaningless ratio.
      if (floor <= 0 || path < 0) continue;
      same += std::string(same.empty() ? "" : "; ") + std::to_string(size) + ": " +
              Micros(path / size) + " per query against " + Micros(floor / size) + " (" +
              std::to_string(workers) + " workers), " + Number(path / floor, "%.2f");
    }
    if (!same.empty()) {
      std::printf("\nThe same ten rids in every query (informational), the path against the same "
                  "reads by the floor's best pool: %s.\n",
                  same.c_str());
    }
    for (int size : options_.fSizes) {
      const Result* f = Find(std::string(paths::kConcurrentCached) + "/" + std::to_string(size));
      // A negative thread count is taken as not measured, and then the whole sentence about
      // threads and heap is dropped.
      if (!f || Counter(f, "peak_threads") < 0) continue;
      // The wording follows sqlite_heap_counted, so that a heap figure with SQLite's allocations
      // is not mistaken for one without them.
      std::printf("\n(f) at %d concurrent queries: at most %.0f threads in the process (%.0f before "
                  "the queries), a peak heap of %s above what was held before (%s per query; %s); "
                  "rids answered by the server instead of the cache: %.0f.\n",
                  size, Counter(f, "peak_threads"), Counter(f, "threads_before"),
                  Number(Counter(f, "peak_bytes") / 1024, "%.0f KiB").c_str(),
                  Number(Counter(f, "peak_bytes") / 1024 / size, "%.1f KiB").c_str(),
                  Counter(f, "sqlite_heap_counted") > 0 ? "SQLite's allocations included"
                                                        : "without SQLite's allocations",
                  Counter(f, "server_rids"));
    }
    const int gQueries = options_.gQueries;
    const Result* g = Find(std::string(paths::kPlaylist) + "/" + std::to_string(gQueries) +
                           "/iterations:" + std::to_string(options_.gIterations));
    if (g) {
      const auto times = PoolTimes(g, "floor_w");
      std::printf("\n| playlist open, %d concurrent queries | all | per query |", gQueries);
      for (const auto& time : times) {
        std::printf(" floor, %d worker%s |", time.first, time.first == 1 ? "" : "s");
      }
      std::printf(" ratio to the best |\n|---:|---:|---:|");
      for (std::size_t i = 0; i < times.size(); ++i) std::printf("---:|");
      std::printf("---:|\n");
      int workers = 0;
      const double path = Counter(g, "path_us");
      std::printf("| %d | %s | %s |", gQueries, Micros(path).c_str(), Micros(path / gQueries).c_str());
      for (const auto& time : times) std::printf(" %s |", Micros(time.second / gQueries).c_str());
      std::printf(" %.2f |\n", path / Best(times, &workers));
      if (Counter(g, "peak_threads") >= 0) {
        // The server's share checks the setup: well above 3 per query means that rids meant to
        // come from the cache did not, and the time is not that of a playlist open.
        std::printf("\n(g) at %d concurrent queries: at most %.0f threads in the process (%.0f "
                    "before the queries), a peak heap of %s above what was held before (%s per "
                    "query); rids answered by the server: %.2f per query (3 when the 7 cached "
                    "ones were hits).\n",
                    gQueries, Counter(g, "peak_threads"), Counter(g, "threads_before"),
                    Number(Counter(g, "peak_bytes") / 1024, "%.0f KiB").c_str(),
                    Number(Counter(g, "peak_bytes") / 1024 / gQueries, "%.1f KiB").c_str(),
                    Counter(g, "server_rids_per_query"));
      }
    }
    // The table's figures are read from the first size alone; the test keeps fSizes[0] from being
    // read in an empty list.
    if (!options_.fSizes.empty()) {
      const Result* f =
          Find(std::string(paths::kConcurrentCached) + "/" + std::to_string(options_.fSizes[0]));
      if (f && Counter(f, "value_bytes") > 0) {
        std::printf("\nThe floors' table: %.0f entries, values of %.0f bytes on average, on the file "
                    "cache's tables in WAL mode, in a process of its own with SQLite's memory "
                    "statistics off.\n",
                    Counter(f, "entries"), Counter(f, "value_bytes"));
      }
    }
    const int queries = options_.fServerQueries;
    const Result* s = Find(std::string(paths::kConcurrentServer) + "/" + std::to_string(queries));
    if (s) {
      int workers = 0;
      const auto times = PoolTimes(s, "fetch_w");
      // Here the pools are fetching handles, not database workers, but the counters follow the
      // same naming, so PoolTimes and Best serve for both.
      const double fetches = Best(times, &workers);
      const double path = Counter(s, "path_us");
      std::printf("\n%d concurrent 10-rid queries answered by the local server: %s (%s per query); "
                  "%d bare libcurl fetches of the same reply by %d pooled handles (the best of %s): "
                  "%s (%s per fetch); ratio %.2f (informational).\n",
                  queries, Micros(path).c_str(), Micros(path / queries).c_str(), queries, workers,
                  PoolSizes(times).c_str(), Micros(fetches).c_str(),
                  Micros(fetches / queries).c_str(), path / fetches);
    }
  }

  // The same bare work as (a) on a new std::thread per query, as a job
  // runs it.
  void PrintFreshThread() {
    const Result* a = Find(paths::kCached);
    const Result* fresh = Find(paths::kFreshReads);
    // The result of (a) is needed for more than its path: without it PrintCached has not set
    // split_, and the limit below would lack the split.
    if (!a || !fresh) return;
    // The fresh-thread time covers the thread and the 20 reads only, so the split measured with
    // (a) is added to compare like with like.
    const double limit = fresh->us + split_;
    std::printf("\n(a) beside the bare blocks on a new thread per query (20 reads, then the "
                "split): %s against %s (%.2f).\n",
                Micros(Counter(a, "path_us")).c_str(), Micros(limit).c_str(),
                Counter(a, "path_us") / limit);
  }

  // The limits alone, each in a loop of its own at another moment of the
  // run: a check on the limits in turns (these move with the machine's
  // load between them).
  void PrintAlone() {
    const Result* thread = Find(paths::kAloneThread);
    const Result* read = Find(paths::kAloneRead);
    const Result* fetch = Find(paths::kAloneFetch);
    const Result* inflate = Find(paths::kAloneInflate);
    if (!thread || !read || !fetch || !inflate) return;
    std::printf("\nThe limits alone, each in a loop of its own: hand-off %s, read %s, fetch %s, inflate "
                "of 1000 records %s",
                Micros(thread->us).c_str(), Micros(read->us).c_str(), Micros(fetch->us).c_str(),
                Micros(inflate->us).c_str());
    const Result* a = Find(paths::kCached);
    if (a) {
      // The same sum as the limit of (a), but with the hand-off and the read from their own loops.
      // The split is still the one measured with (a).
      std::printf("; (a) against them: %.2f",
                  Counter(a, "path_us") / (thread->us + 20 * read->us + split_));
    }
    // Ends the sentence whether or not the part about (a) was added.
    std::printf(".\n");
  }

  void PrintHttpPair() {
    const Result* pair = Find(paths::kHttpPair);
    if (!pair) return;
    std::printf("\nThe HTTP manager's GET of the 10-rid reply alone: %s, the bare fetch in turns with "
                "it %s (%.2f).\n",
                Micros(Counter(pair, "manager_us")).c_str(),
                Micros(Counter(pair, "bare_us")).c_str(),
                Counter(pair, "manager_us") / Counter(pair, "bare_us"));
  }

  // The series behind (d) and the regimes' fitted lines.
  void PrintSeries() {
    const double capacity = options_.nameSpaceEntries;
    for (const Series* series : {&concurrent_, &many_}) {
      if (series->sizes.empty()) continue;
      // Only the rid series crosses the capacity, so only its table gets the regime column. The
      // column has to be added to the header, the separator line and each row alike.
      const bool rids = series == &many_;
      std::printf("\n| %s | time | per %s | peak heap | per %s |%s\n|---:|---:|---:|---:|---:|%s\n",
                  series->label.c_str(), series->unit.c_str(), series->unit.c_str(),
                  rids ? " regime |" : "", rids ? "---|" : "");
      for (std::size_t i = 0; i < series->sizes.size(); ++i) {
        // The same border as in PrintScaling: a size equal to the capacity still counts as up to
        // it.
        const char* regime = !rids ? ""
                             : series->sizes[i] <= capacity ? " up to the capacity |"
                                                            : " beyond: every write-back evicts |";
        // The figures per unit include the fixed share and so differ from the fitted slope: at
        // size 10, a fixed 100 µs plus 2 µs per unit shows as 12 µs per unit.
        std::printf("| %.0f | %s | %s | %s | %s |%s\n", series->sizes[i],
                    Micros(series->us[i]).c_str(), Micros(series->us[i] / series->sizes[i]).c_str(),
                    Number(series->bytes[i] / 1024, "%.0f KiB").c_str(),
                    Number(series->bytes[i] / series->sizes[i] / 1024, "%.1f KiB").c_str(), regime);
      }
    }
    // Same order as regimes_, since index i takes the sizes from here and the fitted line from
    // there.
    const Series* parts[] = {&concurrent_, &below_, &beyond_};
    bool header = false;
    for (int i = 0; i < 3; ++i) {
      const Regime& regime = regimes_[i];
      if (regime.points < 2) continue;
      // Printed with the first regime that has a line, so that no empty table appears when none
      // has.
      if (!header) {
        std::printf("\n| regime | sizes | fitted time per unit | fixed time | fitted heap per unit | "
                    "last step / step before: time, memory |\n|---|---|---:|---:|---:|---|\n");
        header = true;
      }
      // Two sizes give a line but a single step, and growth needs a step before it to compare
      // with.
      const std::string growth = regime.judged ? "×" + Number(regime.timeGrowth, "%.2f") + ", ×" +
                                                     Number(regime.memoryGrowth, "%.2f")
                                               : "one step only";
      std::printf("| %s | %s | %s | %s | %s | %s |\n", regime.label.c_str(),
                  Sizes(*parts[i]).c_str(), Micros(regime.slope).c_str(),
                  Micros(regime.intercept).c_str(),
                  Number(regime.bytesSlope / 1024, "%.2f KiB").c_str(), growth.c_str());
    }
  }

  // The pieces of (a), each alone: where a query's time goes.
  void PrintPieces() {
    const Result* a = Find(paths::kCached);
    const Result* e = WriteBack();
    const Result* zqthread = Find(paths::kPieceThread);
    const Result* reads = Find(paths::kPieceReads);
    const Result* parse = Find(paths::kPieceParse);
    const Result* logs = Find(paths::kPieceLog);
    // The sum at the end makes sense only with each piece present, so one missing result drops the
    // whole table.
    if (!a || !e || !zqthread || !reads || !parse || !logs) return;
    std::printf("\n| piece of (a), alone | time | its limit |\n|---|---:|---:|\n");
    std::printf("| ZqThread start until the runner runs | %s | %s (hand-off) |\n", Micros(zqthread->us).c_str(),
                Micros(thread_).c_str());
    std::printf("| 10 file cache reads | %s | %s |\n", Micros(reads->us).c_str(),
                Micros(10 * read_).c_str());
    // The limit is that of 10 reads because an identical write-back should change nothing, as (e)
    // checks. Together with the 10 cache reads this accounts for the 20 reads in the limit of (a).
    std::printf("| 10 identical write-backs | %s | %s |\n", Micros(e->us).c_str(),
                Micros(10 * read_).c_str());
    std::printf("| parsing 10 records | %s | %s |\n", Micros(parse->us).c_str(),
                Micros(split_).c_str());
    std::printf("| 2 log lines | %s | |\n", Micros(logs->us).c_str());
    // Set against the whole query, this shows how much of its time the pieces explain; the rest is
    // spent between them.
    const double sum = zqthread->us + reads->us + e->us + parse->us + logs->us;
    std::printf("| sum of the pieces / the whole query | %s / %s | %s |\n", Micros(sum).c_str(),
                Micros(Counter(a, "path_us")).c_str(),
                Micros(thread_ + 20 * read_ + split_).c_str());
  }

  const Collector& collector_;
  const ReportOptions& options_;
  int met_ = 0;
  double thread_ = 0, read_ = 0, split_ = 0;  // (a)'s limits, also the pieces'
  // Filled by PrintScaling; below_ and beyond_ are copies of the points of many_ on either side of
  // the capacity.
  Series concurrent_, many_, below_, beyond_;
  Regime regimes_[3];
};

}  // namespace

// Returns the number of targets met, from 0 to kTargets. The report lives only for this call, so
// the references it keeps to both arguments stay valid.
int PrintPathsReport(const Collector& collector, const ReportOptions& options) {
  return Report(collector, options).Print();
}

}  // namespace bench
