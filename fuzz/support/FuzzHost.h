// A tiny host for the fuzz targets, linked into them in place of the host
// libraries: it records every call the library makes and answers from a
// script, all on the calling thread.
//
// ZqThread::Start runs its runner at once, on the calling thread, so that a
// whole ASYN_QuerySong (cache lookup, server fetch, record parser,
// completion message) has finished when it returns. The string utilities
// and the decompressor are ZqLib's own sources, compiled in.
#ifndef ZQ_FUZZ_FUZZHOST_H_
#define ZQ_FUZZ_FUZZHOST_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CacheSongInfo.h"

namespace fuzzhost {

struct LogLine {
  std::string file;
  std::string operation;
  std::string format;
  std::string message;
};

// What the HTTP manager serves: the same body to every request.
struct HttpScript {
  std::string body;
  // 1-based index of the OpenFile call that fails (result 0); 0: none.
  int failOpenAt = 0;
  // When set, a read of more than 4 bytes delivers only half of what it
  // asks (at least one byte), though more of the body is left.
  bool shortReads = false;
};

struct HttpState {
  HttpScript script;
  std::vector<std::string> openedUrls;  // every OpenFile, failed ones included
  int opened = 0;                       // successful opens
  int closed = 0;
  int badHandleUses = 0;  // reads or closes of a handle not open
  int readsAsked = 0;
  long long largestAsk = 0;
  bool open = false;       // a request is open
  std::size_t offset = 0;  // of the open request's next byte
};

struct WriteCall {
  std::string nameSpace;
  std::string key;
  std::string data;
  int flags = 0;
};

struct Message {
  std::string topic;
  int param = 0;
  bool cookieIsLong = false;
  long cookie = 0;
  bool recordsAreVector = false;
  int valueCount = 0;
  std::vector<std::unique_ptr<ICacheSongInfo>> records;  // clones
};

struct State {
  std::vector<LogLine> log;
  std::vector<LogLine> hostLog;
  HttpState http;
  std::map<std::pair<std::string, std::string>, std::string> cache;
  std::vector<WriteCall> writes;
  int reads = 0;
  int initCalls = 0;
  std::vector<Message> messages;
  int threadsStarted = 0;
  int runnersFreed = 0;
};

// The host's state; Reset() empties it (the cache included).
State& Host();
void Reset();

}  // namespace fuzzhost

#endif  // ZQ_FUZZ_FUZZHOST_H_
