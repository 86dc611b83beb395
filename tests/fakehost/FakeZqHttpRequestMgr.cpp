// Fake ZqHttpRequestMgr: a file cache in memory and a scripted HTTP
// request manager, both recording every call. Their fallible calls can be
// made to fail one at a time (FakeHost.h, faults).
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "FakeHost.h"
#include "IFileCache.h"
#include "IHttpRequestMgr.h"

namespace {

using fakehost::faults::Call;
using fakehost::faults::Fails;

// The real manager's error codes above this are transport errors
// (transport error 7: the connection failed).
constexpr int kTransportErrorBase = 10000;
// Comes to 10007. OpenFile and ReadFileData report it when the fault counter picks the call to
// fail.
constexpr int kConnectFailed = kTransportErrorBase + 7;

// ----------------------------------------------------------------- file cache

struct CacheState {
  // Guards the fields below and isn't recursive, so code that holds it must not call Put, Get or
  // another function that locks it. Fails takes its own mutex while this one is held, so the order
  // is this lock first, then that one.
  std::mutex mutex;
  // Keyed by name space and key together, so the same key in two name spaces gives two entries.
  std::map<std::pair<std::string, std::string>, std::string> entries;
  // Keyed by the key alone: a mode set for a key applies in whichever name space it is read. A key
  // without a mode reads as kHit.
  std::map<std::string, fakehost::filecache::ReadMode> readModes;
  // Every buffer handed out by ReadData, kept until Reset so that it stays
  // valid for as long as any caller may read it.
  std::deque<std::string> handedOut;
  std::vector<fakehost::filecache::InitCall> initCalls;
  std::vector<fakehost::filecache::WriteCall> writeCalls;
  std::vector<fakehost::filecache::ReadCall> readCalls;
  // Calls to the methods that only count; they go into totalCalls as well.
  int otherCalls = 0;
  int totalCalls = 0;
};

// Created on first use and never deleted, so a thread still running while the process exits can go
// on using it.
CacheState& Cache() {
  static CacheState* state = new CacheState;
  return *state;
}

class FakeFileCache : public IFileCache {
 public:
  int SetCacheDirectory(const std::string&) override { return Other(); }

  // The limits are recorded but not applied, and WriteData doesn't ask whether the name space was
  // initialised. Returns 1, or 0 when told to fail.
  int InitNameSpace(std::string nameSpace, int version, int maxAgeDays, int maxEntries,
                    int maxBytes, int flags) override {
    CacheState& state = Cache();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.totalCalls;
    // Asked before nameSpace is moved into the record below, which leaves the string unspecified.
    const bool fails = Fails(Call::kInitNameSpace, nameSpace);
    state.initCalls.push_back(fakehost::filecache::InitCall{
        std::move(nameSpace), version, maxAgeDays, maxEntries, maxBytes, flags});
    return fails ? 0 : 1;
  }

  int WriteData(std::string nameSpace, std::string key, const char* data, int length,
                int flags) override {
    CacheState& state = Cache();
    fakehost::filecache::WriteCall call;
    call.nameSpace = nameSpace;
    call.key = key;
    // Null data or a length of zero or less is recorded as empty data, while call.length keeps
    // what the caller passed: length -3 gives data "" and length -3.
    if (data != nullptr && length > 0) call.data.assign(data, static_cast<std::size_t>(length));
    call.length = length;
    call.flags = flags;
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.totalCalls;
    const bool fails = Fails(Call::kWriteData, key);
    // A failed write leaves an earlier entry as it was but is still recorded below. The data is
    // copied here because call itself is moved away afterwards.
    if (!fails) state.entries[std::make_pair(std::move(nameSpace), std::move(key))] = call.data;
    state.writeCalls.push_back(std::move(call));
    return fails ? 0 : 1;
  }

  int RemoveData(std::string, std::string) override { return Other(); }
  int ClearNameSpace(std::string) override { return Other(); }

  // Returns the byte count and points *buffer at a copy of the entry. For a missing entry the
  // result is 0 and *buffer is left untouched, so the caller sees whatever it put there.
  int ReadData(std::string nameSpace, std::string key, const char** buffer) override {
    using fakehost::filecache::ReadMode;
    CacheState& state = Cache();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.totalCalls;
    fakehost::filecache::ReadCall call;
    call.nameSpace = nameSpace;
    call.key = key;
    // True only when a pointer was passed and it held null; a null buffer argument records false.
    call.bufferWasNull = buffer != nullptr && *buffer == nullptr;
    int result = 0;
    const auto entry = state.entries.find(std::make_pair(nameSpace, key));
    if (Fails(Call::kReadData, key)) {
      // A read error of the real cache: -1, the buffer null.
      if (buffer != nullptr) *buffer = nullptr;
      result = -1;
    } else if (buffer != nullptr && entry != state.entries.end()) {
      const auto mode = state.readModes.find(key);
      const ReadMode readMode = mode != state.readModes.end() ? mode->second : ReadMode::kHit;
      // Hands out a copy, so a later write to the same entry doesn't change bytes a caller is
      // reading. push_back on a deque leaves the existing elements in place; in a vector, growth
      // could move short strings and invalidate earlier pointers.
      state.handedOut.push_back(entry->second);
      const char* bytes = state.handedOut.back().data();
      const int length = static_cast<int>(entry->second.size());
      // For a 5-byte entry: kHit gives the bytes and 5, kZeroCount the bytes and 0, kNegativeCount
      // the bytes and -1, kNullBuffer a null buffer and 5.
      switch (readMode) {
        case ReadMode::kHit:
          *buffer = bytes;
          result = length;
          break;
        case ReadMode::kZeroCount:
          *buffer = bytes;
          result = 0;
          break;
        case ReadMode::kNegativeCount:
          *buffer = bytes;
          result = -1;
          break;
        case ReadMode::kNullBuffer:
          *buffer = nullptr;
          // An empty entry reports 1, so that the count is positive beside the null buffer in this
          // mode.
          result = length > 0 ? length : 1;
          break;
      }
    }
    call.result = result;
    state.readCalls.push_back(std::move(call));
    return result;
  }

  int GetStats(const std::string&, FileCacheStats*) override { return Other(); }
  int ListKeys(const std::string&, std::vector<std::string>*) override { return Other(); }
  int Verify(std::string*) override { return Other(); }

 private:
  static int Other() {
    CacheState& state = Cache();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.totalCalls;
    ++state.otherCalls;
    return 0;
  }
};

// ----------------------------------------------------------------------- HTTP

struct OpenRequest {
  std::string url;
  // A copy made at open time: changing the scripted replies later doesn't affect a handle that is
  // already open.
  fakehost::http::Reply reply;
  // Bytes of the body delivered so far; never more than the body's size.
  std::size_t position = 0;
  int reads = 0;
};

struct HttpState {
  std::mutex mutex;
  std::map<std::string, fakehost::http::Reply> byUrl;
  std::deque<fakehost::http::Reply> queued;
  fakehost::http::Responder responder;
  fakehost::http::Reply defaultReply;
  std::map<int, OpenRequest> open;
  // Starts at 1, so 0 is never a valid handle.
  int nextHandle = 1;
  std::vector<fakehost::http::OpenCall> openCalls;
  std::vector<fakehost::http::ReadCall> readCalls;
  std::vector<int> closeCalls;
  int badHandleUses = 0;
  int otherCalls = 0;
};

HttpState& Http() {
  static HttpState* state = new HttpState;
  return *state;
}

class FakeHttpRequestMgr : public IHttpRequestMgr {
 public:
  // Picks the reply in a fixed order: the one set for this URL, then the front of the queue, then
  // the responder, then the default. The reply's open mode decides what the caller sees, and only
  // kOk creates a handle; the other paths leave *handle untouched.
  int OpenFile(std::string url, int flags, std::string postData, std::string param,
               int* handle, int* errorCode, int reserved) override {
    using fakehost::http::OpenMode;
    HttpState& state = Http();
    std::lock_guard<std::mutex> lock(state.mutex);
    fakehost::http::OpenCall call;
    call.url = url;
    call.flags = flags;
    call.postData = std::move(postData);
    call.param = std::move(param);
    call.handleWasZero = handle != nullptr && *handle == 0;
    call.errorCodeWasZero = errorCode != nullptr && *errorCode == 0;
    call.reserved = reserved;

    if (Fails(Call::kOpenFile, url)) {
      // As the real manager fails to connect: 0 and a transport error;
      // no reply is taken.
      if (errorCode != nullptr) *errorCode = kConnectFailed;
      call.result = 0;
      state.openCalls.push_back(call);
      return 0;
    }

    fakehost::http::Reply reply;
    const auto own = state.byUrl.find(url);
    if (own != state.byUrl.end()) {
      // A reply set for the URL is not used up: each open of that URL gets it again, and the queue
      // keeps its replies for other URLs.
      reply = own->second;
    } else if (!state.queued.empty()) {
      reply = state.queued.front();
      state.queued.pop_front();
    } else if (state.responder) {
      // Runs with the state's mutex held, so a responder must not call back into the functions of
      // fakehost::http or the manager, which lock the same mutex.
      reply = state.responder(url);
    } else {
      reply = state.defaultReply;
    }

    switch (reply.open) {
      case OpenMode::kOk: {
        const int h = state.nextHandle++;
        OpenRequest request;
        request.url = url;
        request.reply = reply;
        state.open[h] = std::move(request);
        if (handle != nullptr) *handle = h;
        if (errorCode != nullptr) *errorCode = 0;
        call.result = 1;
        call.handle = h;
        break;
      }
      // Failure shown by the result alone: 0, with an error code of 0.
      case OpenMode::kResultZero:
        if (errorCode != nullptr) *errorCode = 0;
        call.result = 0;
        break;
      // Failure shown by the error code alone: the result is 1, yet no handle was opened.
      case OpenMode::kErrorCode:
        if (errorCode != nullptr) *errorCode = 404;
        call.result = 1;
        break;
    }
    state.openCalls.push_back(call);
    return call.result;
  }

  int GetContentLength(int, long long*) override { return Other(); }

  // Delivers the next piece of the body and sets *count to the bytes copied. The end of the body
  // is a success with a count of 0: a 10-byte body read 4 bytes at a time gives 4, 4, 2, 0.
  int ReadFileData(int handle, void* buffer, int* count, int* errorCode) override {
    HttpState& state = Http();
    std::lock_guard<std::mutex> lock(state.mutex);
    fakehost::http::ReadCall call;
    call.handle = handle;
    call.asked = count != nullptr ? *count : -1;
    const auto found = state.open.find(handle);
    // Null pointers and negative counts are added to badHandleUses too, not just unknown handles.
    // This test comes before the read is numbered, so such a call doesn't shift the index of later
    // reads.
    if (found == state.open.end() || count == nullptr || buffer == nullptr || *count < 0) {
      ++state.badHandleUses;
      if (count != nullptr) *count = 0;
      if (errorCode != nullptr) *errorCode = 9;
      state.readCalls.push_back(call);
      return 0;
    }
    OpenRequest& request = found->second;
    // Counts from 1 for each handle and includes failed reads, so failAtRead 2 means the second
    // read of this handle and 0 matches none.
    const int index = ++request.reads;
    int result = 1;
    std::size_t deliver = 0;
    if (Fails(Call::kReadFileData, request.url, index)) {
      result = 0;
      if (errorCode != nullptr) *errorCode = kConnectFailed;
    } else if (index == request.reply.failAtRead) {
      result = 0;
      if (errorCode != nullptr) *errorCode = 5;
    } else {
      // Can't wrap below zero, because position only grows by deliver, which is at most what was
      // left.
      const std::size_t left = request.reply.body.size() - request.position;
      deliver = std::min(left, static_cast<std::size_t>(*count));
      if (index == request.reply.shortAtRead) {
        // Held at 0 or above before the cast, since a negative shortBytes would turn into a huge
        // size. With 10 bytes left, *count 4 and shortBytes 2, this read delivers 2 and the other
        // 8 remain for later reads.
        deliver = std::min(deliver, static_cast<std::size_t>(std::max(request.reply.shortBytes, 0)));
      }
      if (deliver > 0) {
        std::memcpy(buffer, request.reply.body.data() + request.position, deliver);
      }
      request.position += deliver;
      if (errorCode != nullptr) *errorCode = 0;
    }
    *count = static_cast<int>(deliver);
    call.delivered = *count;
    call.result = result;
    state.readCalls.push_back(call);
    return result;
  }

  int GetStatusCode(int, int*) override { return Other(); }

  int CloseFile(int handle) override {
    HttpState& state = Http();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Recorded before the handle is looked up, so closing a handle twice shows up twice here and
    // once in badHandleUses.
    state.closeCalls.push_back(handle);
    if (state.open.erase(handle) == 0) {
      ++state.badHandleUses;
      return 0;
    }
    return 1;
  }

 private:
  static int Other() {
    HttpState& state = Http();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.otherCalls;
    return 0;
  }
};

}  // namespace

// Returns the same object each time; the fake keeps it, so callers must not delete it.
IFileCache* AfxGetFileCache() {
  static FakeFileCache* cache = new FakeFileCache;
  return cache;
}

IHttpRequestMgr* AfxGetHttpRequestMgr() {
  static FakeHttpRequestMgr* manager = new FakeHttpRequestMgr;
  return manager;
}

namespace fakehost {
namespace filecache {

// Stores an entry directly: it is not recorded as a write and does not raise totalCalls.
void Put(const std::string& nameSpace, const std::string& key, const std::string& data) {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  Cache().entries[std::make_pair(nameSpace, key)] = data;
}

// Looks at the entry without counting a read or applying a read mode. With null data it only tells
// whether the entry exists.
bool Get(const std::string& nameSpace, const std::string& key, std::string* data) {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  const auto entry = Cache().entries.find(std::make_pair(nameSpace, key));
  if (entry == Cache().entries.end()) return false;
  if (data != nullptr) *data = entry->second;
  return true;
}

void SetReadMode(const std::string& key, ReadMode mode) {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  Cache().readModes[key] = mode;
}

std::vector<InitCall> InitCalls() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  return Cache().initCalls;
}

std::vector<WriteCall> WriteCalls() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  return Cache().writeCalls;
}

std::vector<ReadCall> ReadCalls() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  return Cache().readCalls;
}

int OtherCalls() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  return Cache().otherCalls;
}

int TotalCalls() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  return Cache().totalCalls;
}

// Also frees the buffers ReadData handed out, so no caller may still be reading one.
void Reset() {
  CacheState& state = Cache();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.entries.clear();
  state.readModes.clear();
  state.handedOut.clear();
  state.initCalls.clear();
  state.writeCalls.clear();
  state.readCalls.clear();
  state.otherCalls = 0;
  state.totalCalls = 0;
}

}  // namespace filecache

namespace http {

void SetReply(const std::string& url, const Reply& reply) {
  std::lock_guard<std::mutex> lock(Http().mutex);
  Http().byUrl[url] = reply;
}

// Each queued reply serves one open, in order, and only for a URL without a reply of its own.
void QueueReply(const Reply& reply) {
  std::lock_guard<std::mutex> lock(Http().mutex);
  Http().queued.push_back(reply);
}

void SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(Http().mutex);
  Http().responder = std::move(responder);
}

void SetDefaultReply(const Reply& reply) {
  std::lock_guard<std::mutex> lock(Http().mutex);
  Http().defaultReply = reply;
}

std::vector<OpenCall> OpenCalls() {
  std::lock_guard<std::mutex> lock(Http().mutex);
  return Http().openCalls;
}

// Includes opens that failed, in the order they were made.
std::vector<std::string> OpenedUrls() {
  std::vector<std::string> urls;
  std::lock_guard<std::mutex> lock(Http().mutex);
  for (const OpenCall& call : Http().openCalls) urls.push_back(call.url);
  return urls;
}

std::vector<ReadCall> ReadCalls() {
  std::lock_guard<std::mutex> lock(Http().mutex);
  return Http().readCalls;
}

std::vector<int> CloseCalls() {
  std::lock_guard<std::mutex> lock(Http().mutex);
  return Http().closeCalls;
}

// Handles opened and not yet closed; above 0 once the work is done means a CloseFile is missing.
int OpenHandleCount() {
  std::lock_guard<std::mutex> lock(Http().mutex);
  return static_cast<int>(Http().open.size());
}

int BadHandleUses() {
  std::lock_guard<std::mutex> lock(Http().mutex);
  return Http().badHandleUses;
}

int OtherCalls() {
  std::lock_guard<std::mutex> lock(Http().mutex);
  return Http().otherCalls;
}

// Drops open requests and numbers handles from 1 again, so a handle kept from before could name a
// new request. Work that still uses handles has to end first.
void Reset() {
  HttpState& state = Http();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.byUrl.clear();
  state.queued.clear();
  state.responder = nullptr;
  state.defaultReply = Reply();
  state.open.clear();
  state.nextHandle = 1;
  state.openCalls.clear();
  state.readCalls.clear();
  state.closeCalls.clear();
  state.badHandleUses = 0;
  state.otherCalls = 0;
}

}  // namespace http
}  // namespace fakehost
