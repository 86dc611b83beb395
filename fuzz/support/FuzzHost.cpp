#include "FuzzHost.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "IFileCache.h"
#include "IHttpRequestMgr.h"
#include "IMessageManager.h"
#include "Variant.h"
#include "ZqLog.h"
#include "ZqThread.h"

namespace fuzzhost {

State& Host() {
  static State state;
  return state;
}

// Assigns a fresh State to the same object, so a reference from Host() outlives the reset, while
// pointers into its strings, vectors or map do not.
void Reset() { Host() = State(); }

}  // namespace fuzzhost

using fuzzhost::Host;

namespace {

// Measures first, then prints. The first vsnprintf uses up its va_list, so it works on a copy and
// args stays whole for the second. For "%s" with "abc" the length is 3, the buffer 4 to hold the
// terminating zero, and the resize cuts it back to 3. Empty output and a formatting error both
// give an empty string.
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// ---------------------------------------------------------------------------
class FileCache final : public IFileCache {
 public:
  int SetCacheDirectory(const std::string&) override { return 0; }
  int InitNameSpace(std::string, int, int, int, int, int) override {
    ++Host().initCalls;
    return 1;
  }
  int WriteData(std::string nameSpace, std::string key, const char* data, int length,
                int flags) override {
    fuzzhost::WriteCall call;
    call.nameSpace = nameSpace;
    call.key = key;
    // Copying the bytes before the cache entry is replaced matters if data points into that very
    // entry, as a pointer from ReadData does.
    if (length > 0) call.data.assign(data, static_cast<std::size_t>(length));
    call.flags = flags;
    Host().writes.push_back(call);
    // The write also lands in the cache, so a later ReadData of the same name space and key finds
    // it until Reset().
    Host().cache[{nameSpace, key}] = call.data;
    return 1;
  }
  int RemoveData(std::string, std::string) override { return 0; }
  int ClearNameSpace(std::string) override { return 0; }
  // The buffer handed out points into the map's own string: it holds until that key is written
  // again or the State is reset, and writes of other keys do not move it. An entry of size 0
  // returns 0, just as a miss does.
  int ReadData(std::string nameSpace, std::string key, const char** buffer) override {
    ++Host().reads;
    const auto found = Host().cache.find({nameSpace, key});
    if (found == Host().cache.end()) return 0;
    *buffer = found->second.data();
    return static_cast<int>(found->second.size());
  }
  int GetStats(const std::string&, FileCacheStats*) override { return 0; }
  int ListKeys(const std::string&, std::vector<std::string>*) override { return -1; }
  int Verify(std::string*) override { return 0; }
};

// ---------------------------------------------------------------------------
constexpr int kHandle = 7;

class HttpRequestMgr final : public IHttpRequestMgr {
 public:
  int OpenFile(std::string url, int, std::string, std::string, int* handle, int* errorCode,
               int) override {
    fuzzhost::HttpState& http = Host().http;
    http.openedUrls.push_back(url);
    // The URL is already in the list here, so the size is this call's 1-based number. It is at
    // least 1, and a failOpenAt of 0 therefore matches no call. A failed open leaves opened and
    // open as they were, so no close is expected for it.
    if (static_cast<int>(http.openedUrls.size()) == http.script.failOpenAt) {
      *errorCode = 404;
      return 0;
    }
    if (http.open) ++http.badHandleUses;  // the previous request was never closed
    http.open = true;
    // Each successful open starts again at the first byte, which is how the requests all get the
    // same body.
    http.offset = 0;
    ++http.opened;
    *handle = kHandle;
    return 1;
  }
  int GetContentLength(int, long long*) override { return 0; }
  int ReadFileData(int handle, void* buffer, int* count, int* errorCode) override {
    fuzzhost::HttpState& http = Host().http;
    if (handle != kHandle || !http.open) {
      ++http.badHandleUses;
      *errorCode = 1;
      return 0;
    }
    ++http.readsAsked;
    // Taken before the short-read halving, so it records what the caller asked for and not what it
    // got.
    if (*count > http.largestAsk) http.largestAsk = *count;
    const std::string& body = http.script.body;
    std::size_t wanted = *count < 0 ? 0 : static_cast<std::size_t>(*count);
    // An ask of 9 bytes gets 4, while an ask of 4 is served whole if the body still has them, so a
    // four-byte length is not split by this option.
    if (http.script.shortReads && wanted > 4) wanted = wanted / 2;
    const std::size_t left = body.size() - http.offset;
    const std::size_t given = wanted < left ? wanted : left;
    if (given > 0) std::memcpy(buffer, body.data() + http.offset, given);
    http.offset += given;
    *count = static_cast<int>(given);
    // Success means that at least one byte was delivered. At the end of the body, and for an ask
    // of zero or less, both the result and *count are 0.
    return given > 0 ? 1 : 0;
  }
  int GetStatusCode(int, int*) override { return 0; }
  int CloseFile(int handle) override {
    fuzzhost::HttpState& http = Host().http;
    // Closing twice ends up here, because the first close cleared open. It counts as a bad handle
    // use and leaves closed alone, so opened and closed can be compared as pairs.
    if (handle != kHandle || !http.open) {
      ++http.badHandleUses;
      return 0;
    }
    http.open = false;
    ++Host().http.closed;
    return 1;
  }
};

// ---------------------------------------------------------------------------
class MessageManager final : public IMessageManager {
 public:
  int AttachObserver(const std::string&, IMessageObserver*) override { return 0; }
  int DetachObserver(const std::string&, IMessageObserver*) override { return 0; }
  int DetachAll(IMessageObserver*) override { return 0; }
  int ObserverCount(const std::string&) override { return 0; }
  // Expects the cookie as the first value and the record vector as the second. A value of another
  // type leaves its flag false instead of failing here, so the target's own check reports it.
  int Notify(const std::string& topic, int param, std::vector<ZqLib::Variant>* params) override {
    fuzzhost::Message message;
    message.topic = topic;
    message.param = param;
    if (params != nullptr) {
      message.valueCount = static_cast<int>(params->size());
      if (params->size() >= 1) {
        if (const long* cookie = (*params)[0].get<long>()) {
          message.cookieIsLong = true;
          message.cookie = *cookie;
        }
      }
      if (params->size() >= 2) {
        if (const auto* records = (*params)[1].get<std::vector<CCacheSongInfo*>>()) {
          message.recordsAreVector = true;
          // The records die with the job right after this call.
          for (const CCacheSongInfo* record : *records) {
            // A null record is kept as a null entry, so that the positions still match the vector
            // that was sent.
            message.records.emplace_back(record == nullptr ? nullptr : record->Clone());
          }
        }
      }
    }
    Host().messages.push_back(std::move(message));
    return 1;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// ZqLog
namespace {

// The strings must not be null, as they are assigned to std::string. args is used up on return,
// and the caller still has to call va_end on it.
fuzzhost::LogLine MakeLine(const char* file, const char* operation, const char* format,
                           va_list args) {
  fuzzhost::LogLine line;
  line.file = file;
  line.operation = operation;
  line.format = format;
  line.message = Format(format, args);
  return line;
}

}  // namespace

void YL_Log(const char* logFile, int, const char* operation, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Host().log.push_back(MakeLine(logFile, operation, format, args));
  va_end(args);
}

std::string MakeHttpParam(const char* operation, int flags) {
  return std::string(operation) + "/" + std::to_string(flags);
}

void YL_SetLogDirectory(const char*) {}

void ZqHostLog(const char* operation, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Kept apart from the YL_Log lines, so a target can require that this list stays empty while it
  // counts the other.
  Host().hostLog.push_back(MakeLine(ZQ_HOST_LOG_FILE, operation, format, args));
  va_end(args);
}

// ---------------------------------------------------------------------------
// ZqLib: threads that run at once, on the caller's thread.
ZqThread::ZqThread(ThreadRunner* runner) : runner_(runner), state_(0), reserved_(0) {}

// Frees the runner only if Start was never called, since state_ is 0 only until then. Start frees
// it otherwise, so the runner is released once on either path.
ZqThread::~ZqThread() {
  if (state_ == 0 && runner_ != nullptr) {
    ::operator delete(static_cast<void*>(runner_));
    ++Host().runnersFreed;
  }
}

void ZqThread::Start() {
  if (state_ != 0) return;
  // Set before Run, because the runner may delete this object while it runs, and the destructor
  // must then leave the runner to Start. It also makes a second Start do nothing.
  state_ = 1;
  ThreadRunner* runner = runner_;
  ++Host().threadsStarted;
  // The runner may delete this ZqThread: nothing of it is touched after.
  runner->Run();
  ::operator delete(static_cast<void*>(runner));
  ++Host().runnersFreed;
}

int ZqThread::ActiveCount() { return 0; }

// There is nothing to wait for: Start returns only after its runner has finished.
bool ZqThread::WaitForIdle(int) { return true; }

// ---------------------------------------------------------------------------
IFileCache* AfxGetFileCache() {
  // One instance serves all callers and survives Reset(), which is harmless because its contents
  // live in the State.
  static FileCache cache;
  return &cache;
}

IHttpRequestMgr* AfxGetHttpRequestMgr() {
  static HttpRequestMgr manager;
  return &manager;
}

IMessageManager* AfxGetMessageManager() {
  static MessageManager manager;
  return &manager;
}
