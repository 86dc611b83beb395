// The report that ends bench_paths: each path against its limit, the
// verdict on each target and the tables behind them, from the results of
// one run. What the benchmarks measure is described in bench_paths.cpp and
// docs/PERFORMANCE.md; this file only reads their results.
#ifndef ZQ_BENCH_PATHSREPORT_H_
#define ZQ_BENCH_PATHSREPORT_H_

#include <vector>

#include "Results.h"

namespace bench {

// The names under which bench_paths registers its benchmarks.
namespace paths {
inline constexpr char kCached[] = "a/query_10_cached_turns";
inline constexpr char kServer[] = "b/query_10_server_turns";
inline constexpr char kDecode[] = "c/decode_parse_1000_records_turns";
inline constexpr char kConcurrent[] = "d/concurrent_queries";
inline constexpr char kManyRids[] = "d/one_query_rids";
inline constexpr char kWriteBack[] = "e/identical_writeback_10";
inline constexpr int kWriteBackIterations = 200;
inline constexpr char kConcurrentCached[] = "f/concurrent_cached_turns";
inline constexpr char kConcurrentServer[] = "f/concurrent_server_turns";
inline constexpr char kPlaylist[] = "g/playlist_open_turns";
inline constexpr char kCaller[] = "h/caller_turns";
inline constexpr char kAloneThread[] = "alone/parked_worker_handoff";
inline constexpr char kAloneRead[] = "alone/sqlite_point_read";
inline constexpr char kAloneFetch[] = "alone/curl_get_10_records";
inline constexpr char kAloneInflate[] = "alone/inflate_1000_records";
inline constexpr char kFreshReads[] = "fresh/thread_then_20_reads";
inline constexpr char kPieceThread[] = "a.piece/zqthread_start";
inline constexpr char kPieceReads[] = "a.piece/filecache_read_10";
inline constexpr char kPieceParse[] = "a.piece/parse_10_records";
inline constexpr char kPieceLog[] = "a.piece/log_2_lines";
inline constexpr char kHttpPair[] = "b.piece/httpmgr_get_10_pair";
}  // namespace paths

struct ReportOptions {
  std::vector<int> ridSizes;         // the sizes of kManyRids
  std::vector<int> concurrentSizes;  // the sizes of kConcurrent
  std::vector<int> fSizes;           // the sizes of kConcurrentCached
  int fServerQueries = 0;            // the size of kConcurrentServer
  int gQueries = 0;                  // the size of kPlaylist
  int gIterations = 0;               // its fixed count of iterations
  int nameSpaceEntries = 0;          // the song records' namespace capacity
};

// Prints the tables, ending with "targets met: K of 8"; returns K.
int PrintPathsReport(const Collector& collector, const ReportOptions& options);

}  // namespace bench

#endif  // ZQ_BENCH_PATHSREPORT_H_
