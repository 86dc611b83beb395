#include "HostProbe.h"

#include <map>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "IFileCache.h"
#include "IHttpRequestMgr.h"
#include "ZqLog.h"

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace songcache {

namespace {

// The song records' namespace (Host.h's kNameSpace, here without a link to
// it so that the probe stands alone).
const char kSongNameSpace[] = "Zq_Song_Cache";

// The HTTP manager's error codes above this are libcurl's codes plus it.
constexpr int kTransportErrorBase = 10000;

struct ProbeState {
  std::mutex mutex;
  ProbeReport report;
};

ProbeState& State() {
  static ProbeState* state = new ProbeState;  // used until exit, also by late threads
  return *state;
}

void NoteActive() {
  ProbeState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.report.active = true;
}

#if defined(__linux__)
// The real accessor of ZqHttpRequestMgr: the next definition after this
// executable's. The names are the accessors' C++ names as g++ and clang
// give them on Linux.
template <typename Service>
Service* RealAccessor(const char* mangledName) {
  using Accessor = Service* (*)();
  void* symbol = dlsym(RTLD_NEXT, mangledName);
  return symbol != nullptr ? reinterpret_cast<Accessor>(symbol)() : nullptr;
}
#endif

class HttpProbe final : public IHttpRequestMgr {
 public:
  explicit HttpProbe(IHttpRequestMgr* real) : real_(real) {}

  int OpenFile(std::string url, int flags, std::string postData, std::string param, int* handle,
               int* errorCode, int reserved) override {
    const int opened = real_->OpenFile(url, flags, postData, param, handle, errorCode, reserved);
    ProbeState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.report.active = true;
    ++state.report.requests;
    if (opened == 0 || (errorCode != nullptr && *errorCode != 0)) {
      state.report.failures.push_back({url, errorCode != nullptr ? *errorCode : 0, false});
    } else if (handle != nullptr) {
      std::lock_guard<std::mutex> urls(urlsMutex_);
      open_[*handle] = url;
    }
    return opened;
  }
  int GetContentLength(int handle, long long* length) override {
    return real_->GetContentLength(handle, length);
  }
  int ReadFileData(int handle, void* buffer, int* count, int* errorCode) override {
    const int result = real_->ReadFileData(handle, buffer, count, errorCode);
    if (result == 0) {
      std::string url;
      {
        std::lock_guard<std::mutex> urls(urlsMutex_);
        url = open_[handle];
      }
      ProbeState& state = State();
      std::lock_guard<std::mutex> lock(state.mutex);
      state.report.failures.push_back({url, errorCode != nullptr ? *errorCode : 0, true});
    }
    return result;
  }
  int GetStatusCode(int handle, int* status) override {
    return real_->GetStatusCode(handle, status);
  }
  int CloseFile(int handle) override {
    {
      std::lock_guard<std::mutex> urls(urlsMutex_);
      open_.erase(handle);
    }
    return real_->CloseFile(handle);
  }

 private:
  IHttpRequestMgr* real_;
  std::mutex urlsMutex_;
  std::map<int, std::string> open_;  // the URL of each open handle
};

class CacheProbe final : public IFileCache {
 public:
  explicit CacheProbe(IFileCache* real) : real_(real) {}

  int SetCacheDirectory(const std::string& directory) override {
    return real_->SetCacheDirectory(directory);
  }
  int InitNameSpace(std::string nameSpace, int version, int maxAgeDays, int maxEntries,
                    int maxBytes, int flags) override {
    return real_->InitNameSpace(nameSpace, version, maxAgeDays, maxEntries, maxBytes, flags);
  }
  int WriteData(std::string nameSpace, std::string key, const char* data, int length,
                int flags) override {
    return real_->WriteData(nameSpace, key, data, length, flags);
  }
  int RemoveData(std::string nameSpace, std::string key) override {
    return real_->RemoveData(nameSpace, key);
  }
  int ClearNameSpace(std::string nameSpace) override { return real_->ClearNameSpace(nameSpace); }
  int ReadData(std::string nameSpace, std::string key, const char** buffer) override {
    const int length = real_->ReadData(nameSpace, key, buffer);
    NoteActive();
    if (length > 0 && nameSpace == kSongNameSpace) {
      ProbeState& state = State();
      std::lock_guard<std::mutex> lock(state.mutex);
      state.report.cacheHits.insert(key);
    }
    return length;
  }
  int GetStats(const std::string& nameSpace, FileCacheStats* stats) override {
    return real_->GetStats(nameSpace, stats);
  }
  int ListKeys(const std::string& nameSpace, std::vector<std::string>* keys) override {
    return real_->ListKeys(nameSpace, keys);
  }
  int Verify(std::string* report) override { return real_->Verify(report); }

 private:
  IFileCache* real_;
};

}  // namespace

ProbeReport ProbeSnapshot() {
  ProbeState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.report;
}

std::vector<std::string> HostLogMessages(const std::string& operation) {
  std::vector<std::string> messages;
  for (const HostLogLine& line : ProbeSnapshot().hostLog) {
    if (line.operation == operation) messages.push_back(line.message);
  }
  return messages;
}

std::string DescribeHttpError(int errorCode) {
  if (errorCode >= 100 && errorCode < 600) return "HTTP status " + std::to_string(errorCode);
  if (errorCode > kTransportErrorBase) {
    // libcurl's codes, by number.
    switch (errorCode - kTransportErrorBase) {
      case 1: return "scheme not allowed";
      case 3: return "malformed URL";
      case 5: return "proxy name not resolved";
      case 6: return "host name not resolved";
      case 7: return "connection refused or host unreachable";
      case 28: return "timed out";
      case 35: return "TLS handshake failed";
      case 47: return "too many redirects";
      case 52: return "the server sent nothing";
      case 55: return "sending failed";
      case 56: return "receiving failed";
      case 60: return "server certificate not trusted";
      default: break;
    }
    return "transport error " + std::to_string(errorCode);
  }
  return "error " + std::to_string(errorCode);
}

}  // namespace songcache

#if defined(__linux__)

// The accessors the library binds to in songcache (see HostProbe.h). Each
// wraps the real service once; the wrappers live until the process ends.
IHttpRequestMgr* AfxGetHttpRequestMgr() {
  static IHttpRequestMgr* probe = [] () -> IHttpRequestMgr* {
    IHttpRequestMgr* real = songcache::RealAccessor<IHttpRequestMgr>("_Z20AfxGetHttpRequestMgrv");
    return real != nullptr ? new songcache::HttpProbe(real) : nullptr;
  }();
  return probe;
}

void ZqHostLog(const char* operation, const char* format, ...) {
  using RealLog = void (*)(const char*, const char*, ...);
  static const RealLog real =
      reinterpret_cast<RealLog>(dlsym(RTLD_NEXT, "_Z9ZqHostLogPKcS0_z"));
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string message;
  if (length >= 0) {
    message.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&message[0], message.size(), format, again);
    message.resize(static_cast<std::size_t>(length));
  } else {
    message = format;
  }
  va_end(again);
  va_end(args);
  {
    songcache::ProbeState& state = songcache::State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.report.hostLog.size() < songcache::kMaxHostLogLines) {
      state.report.hostLog.push_back({operation != nullptr ? operation : "", message});
    }
  }
  if (real != nullptr) real(operation, "%s", message.c_str());
}

IFileCache* AfxGetFileCache() {
  static IFileCache* probe = [] () -> IFileCache* {
    IFileCache* real = songcache::RealAccessor<IFileCache>("_Z15AfxGetFileCachev");
    return real != nullptr ? new songcache::CacheProbe(real) : nullptr;
  }();
  return probe;
}

#endif
