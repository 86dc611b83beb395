// The rids of many concurrent queries, each of distinct rids and each
// different from the others, as a player's playlist or library view asks
// them: consecutive slices of shuffles of a set of rids, a new shuffle
// whenever the one before runs out.
#ifndef ZQ_BENCH_RIDQUERIES_H_
#define ZQ_BENCH_RIDQUERIES_H_

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace bench {

using RidQuery = std::vector<std::string>;

// queries queries of perQuery rids of keys (at least perQuery of them):
// within a query no rid repeats; keys are used up, in a shuffled order,
// before any is asked again.
inline std::vector<RidQuery> DistinctQueries(const std::vector<std::string>& keys, int queries,
                                             std::size_t perQuery, std::mt19937* random) {
  std::vector<std::string> order = keys;
  std::size_t next = order.size();
  std::vector<RidQuery> out(static_cast<std::size_t>(queries));
  for (RidQuery& query : out) {
    if (next + perQuery > order.size()) {
      std::shuffle(order.begin(), order.end(), *random);
      next = 0;
    }
    query.assign(order.begin() + static_cast<std::ptrdiff_t>(next),
                 order.begin() + static_cast<std::ptrdiff_t>(next + perQuery));
    next += perQuery;
  }
  return out;
}

}  // namespace bench

#endif  // ZQ_BENCH_RIDQUERIES_H_
