// The local search server: answers the library's search requests
//   GET /r.s?stype=musicinfo&itemset=music_2014&ids=RID,RID,...
// from a catalog, with the catalog's blocks of the asked rids in the order
// asked, packed into zlib frames.
#ifndef SEARCHSERVER_SEARCHSERVER_H_
#define SEARCHSERVER_SEARCHSERVER_H_

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Catalog.h"

namespace songcache {

// The path of the search requests that the server answers.
extern const char kServedSearchPath[];  // "/r.s"

// "%XX" (two hex digits) as its byte; anything else, "+" and a lone "%"
// included, as it is.
std::string PercentDecode(const std::string& text);

// The ids of a raw (still percent-encoded) ids value: split at the literal
// ",", then each piece percent-decoded.
std::vector<std::string> SplitIds(const std::string& rawIds);

struct SearchAnswer {
  int status = 200;
  std::string body;         // the frames, or a short text for an error
  std::string rawIds;       // the ids value as it came
  std::size_t asked = 0;    // ids asked
  std::size_t known = 0;    // ids the catalog holds
  int frames = 0;
};

// Answers the query of a search request (the part of its target after
// "?", undecoded): 400 without an ids key or with a search type or item set
// other than the library's; otherwise 200 with the blocks of the known ids
// (none for an unknown id) in frames of recordsPerFrame records.
SearchAnswer AnswerSearch(const Catalog& catalog, const std::string& query, int recordsPerFrame);

// The server around AnswerSearch. Logs one line per request to log:
//   request GET /r.s ids=A,B status=200 known=2/2 frames=1 bytes=312 time_ms=0.21
//     client=127.0.0.1:40312 at=2026-01-02T03:04:05.678Z
// (on one line; method and path "-" for a request refused before they
// were read). Each line is written before the response goes out. Other
// methods than GET get 405 at once; a connection may carry any number of
// requests.
class SearchServer {
 public:
  SearchServer(const Catalog& catalog, int recordsPerFrame, std::ostream& log);
  ~SearchServer();

  // Binds address:port (port 0: any free port) with SO_REUSEADDR alone, so
  // that a port another server listens on is refused. Returns the port, or
  // -1 with the reason (the system's error text) in *error when given.
  int Bind(const std::string& address, int port, std::string* error = nullptr);
  // Serves until Stop(). Returns false when the server could not run.
  bool Run();
  // Ends Run(); safe from any thread. Run() returns once every connection
  // is closed, an idle keep-alive one after its time-out.
  void Stop();
  // Waits until no request is being answered, at most timeoutMs; false
  // when one still is.
  bool WaitForRequests(int timeoutMs);

 private:
  SearchServer(const SearchServer&) = delete;
  SearchServer& operator=(const SearchServer&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace songcache

#endif  // SEARCHSERVER_SEARCHSERVER_H_
