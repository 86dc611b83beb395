// The host's HTTP request manager on libcurl.
//
// Each open handle is one transfer: a curl easy handle inside a multi
// handle of its own, driven on the calling thread. OpenFile drives it until
// the final response's headers are in; ReadFileData drives it until the
// bytes wanted are buffered. The body passes through a small buffer of
// fixed size: when it is full the transfer is paused (the write callback
// answers CURL_WRITEFUNC_PAUSE) and resumed once the reader has taken bytes
// out, so memory stays bounded whatever the size of the body. While the
// calling thread waits on the network or before a retry, it tells ZqLib's
// thread pool that it blocks (ZqBlocking.h).
//
// Finished transfers go back to a small pool with their multi handle,
// whose connection cache keeps the keep-alive connection; the next request
// to the same origin takes that slot and reuses the connection. A slot also
// keeps its body buffer and the options its easy handle was set up with:
// a GET after a GET that finished with the same settings sets only what
// differs per request (URL, time-outs, the transfer's own pointers), and
// touches no more of the buffer than the body needs.
//
// Error codes (*errorCode): an HTTP status (100-599) when the server
// answered with a status other than 2xx, or kTransportErrorBase plus the
// CURLcode when no usable response came (10007: connection refused,
// 10028: time-out, 10052: nothing received, 10001: scheme not allowed,
// 10047: too many redirects, 10043: unknown handle). See docs/http-manager.md
// for the settings.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "IConfigManager.h"
#include "IHttpRequestMgr.h"
#include "ZqBlocking.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"
#include "ZqMutex.h"
#include "ZqObserverSlot.h"

namespace httpmgr {
namespace {

constexpr int kTransportErrorBase = 10000;
constexpr std::size_t kBodyBufferSize = 64 * 1024;
constexpr std::size_t kMaxIdleSlots = 16;
constexpr int kMaxRetries = 2;
// A retry is made only when at least this much of the time-out is left
// after the wait.
constexpr long long kMinAttemptMs = 200;

using Clock = std::chrono::steady_clock;

struct Settings {
  int connectTimeoutMs = 5000;
  int transferTimeoutMs = 15000;
  int lowSpeedBytesPerSec = 1;
  int lowSpeedTimeMs = 5000;
  int maxRedirects = 3;
  int maxRetries = kMaxRetries;
  int retryAfterCapMs = 3000;
  int retryDelayMs = 250;
  std::string caFile;  // PEM file of the trusted certificates; empty: libcurl's own
};

int ReadInt(IConfigManager* config, const char* key, int fallback, int low, int high) {
  int value = fallback;
  config->GetConfigInt("Http", key, fallback, &value);
  return std::clamp(value, low, high);
}

Settings ReadSettings() {
  IConfigManager* config = AfxGetConfigManager();
  Settings s;
  constexpr int kHour = 3600 * 1000;
  s.connectTimeoutMs = ReadInt(config, "ConnectTimeoutMs", s.connectTimeoutMs, 1, kHour);
  s.transferTimeoutMs = ReadInt(config, "TransferTimeoutMs", s.transferTimeoutMs, 1, kHour);
  s.lowSpeedBytesPerSec =
      ReadInt(config, "LowSpeedBytesPerSec", s.lowSpeedBytesPerSec, 0, 1 << 30);
  s.lowSpeedTimeMs = ReadInt(config, "LowSpeedTimeMs", s.lowSpeedTimeMs, 0, kHour);
  s.maxRedirects = ReadInt(config, "MaxRedirects", s.maxRedirects, 0, 20);
  s.maxRetries = ReadInt(config, "MaxRetries", s.maxRetries, 0, kMaxRetries);
  s.retryAfterCapMs = ReadInt(config, "RetryAfterCapMs", s.retryAfterCapMs, 0, 60000);
  s.retryDelayMs = ReadInt(config, "RetryDelayMs", s.retryDelayMs, 0, 60000);
  config->GetConfigString("Http", "CaFile", std::string(), s.caFile);
  return s;
}

long long MsUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// The URL without credentials (user:password@), for the log.
std::string LoggableUrl(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// zqhttp::SetFailureObserver's. Never destroyed: query threads may still
// fail requests while the process exits.
using FailureSlot = zq::ObserverSlot<const zqhttp::RequestFailure&>;
FailureSlot& Failures() {
  static FailureSlot* slot = new FailureSlot;
  return *slot;
}

void ReportFailure(const std::string& loggableUrl, int errorCode, bool whileReading) {
  FailureSlot& failures = Failures();
  if (!failures.IsSet()) return;
  const zqhttp::RequestFailure failure{loggableUrl.c_str(), errorCode, whileReading};
  failures.Notify(failure);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// scheme://host:port of a URL, in lower case and without credentials: the
// key under which idle slots (and their connections) are kept.
std::string Origin(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string();
  const std::size_t start = scheme + 3;
  std::size_t end = start;
  std::size_t host = start;  // after the authority's last '@'
  for (; end < url.size(); ++end) {
    const char c = url[end];
    if (c == '/' || c == '?' || c == '#') break;
    if (c == '@') host = end + 1;
  }
  std::string origin;
  origin.reserve(start + (end - host));
  origin.append(url.data(), start);
  origin.append(url.data() + host, end - host);
  for (char& c : origin) c = AsciiLower(c);
  return origin;
}

bool StartsWithNoCase(const char* data, std::size_t size, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (size < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (AsciiLower(data[i]) != AsciiLower(prefix[i])) {
      return false;
    }
  }
  return true;
}

// The options of a request that stay the same from one request to the
// next while the settings do.
struct HandleOptions {
  bool secure = false;
  int maxRedirects = 0;
  int lowSpeedBytesPerSec = 0;
  int lowSpeedTimeMs = 0;
  std::string caFile;

  bool operator==(const HandleOptions& other) const {
    return secure == other.secure && maxRedirects == other.maxRedirects &&
           lowSpeedBytesPerSec == other.lowSpeedBytesPerSec &&
           lowSpeedTimeMs == other.lowSpeedTimeMs && caFile == other.caFile;
  }
};

// An easy handle and the multi handle that drives it; the multi handle's
// connection cache keeps the slot's keep-alive connections.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;
  // True when the easy handle holds exactly `options` and the constant
  // options of a GET, as the last request (a GET that finished well) left
  // it; otherwise the handle has been reset, and the next request sets
  // every option.
  bool reusable = false;
  HandleOptions options;
  // The body buffer of the slot's transfers, of kBodyBufferSize bytes (more
  // only while a single larger chunk is held). Not cleared: a transfer
  // touches only what its body fills.
  std::unique_ptr<char[]> body;
  std::size_t bodySize = 0;

  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// One request, from OpenFile to CloseFile. Used by one thread at a time.
class Transfer {
 public:
  explicit Transfer(std::unique_ptr<Slot> slot) : slot_(std::move(slot)) {
    if (!slot_->body || slot_->bodySize != kBodyBufferSize) {
      slot_->body.reset(new char[kBodyBufferSize]);
      slot_->bodySize = kBodyBufferSize;
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the request up and adds it to the multi handle; origin is
  // Origin(url).
  bool Start(const std::string& url, const std::string& origin, const std::string& postData,
             const Settings& settings, long long remainingMs) {
    CURL* easy = slot_->easy;
    origin_ = origin;
    HandleOptions options;
    options.secure = StartsWithNoCase(url.data(), url.size(), "https://");
    options.maxRedirects = settings.maxRedirects;
    if (settings.lowSpeedBytesPerSec > 0 && settings.lowSpeedTimeMs > 0) {
      options.lowSpeedBytesPerSec = settings.lowSpeedBytesPerSec;
      options.lowSpeedTimeMs = settings.lowSpeedTimeMs;
    }
    options.caFile = settings.caFile;
    if (!slot_->reusable || !postData.empty() || !(slot_->options == options)) {
      curl_easy_reset(easy);
      SetConstantOptions(easy, options);
      slot_->options = std::move(options);
    }
    // Set again at the end of a GET that finished with these options.
    slot_->reusable = false;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(settings.connectTimeoutMs, remainingMs)));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remainingMs));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    post_ = !postData.empty();
    if (post_) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postData.size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, postData.c_str());
    }
    if (curl_multi_add_handle(slot_->multi, easy) != CURLM_OK) {
      finished_ = true;
      result_ = CURLE_FAILED_INIT;
      return false;
    }
    added_ = true;
    return true;
  }

  // Drives the transfer until the final response's headers are in or it
  // ends. True when a response status is known.
  bool WaitForHeaders() {
    Drive([this] { return headersDone_; });
    return headersDone_;
  }

  // Copies up to *count body bytes into buffer; see IHttpRequestMgr.
  int Read(char* buffer, int* count, int* errorCode) {
    std::size_t wanted = static_cast<std::size_t>(*count);
    std::size_t delivered = 0;
    while (delivered < wanted) {
      std::size_t available = tail_ - head_;
      if (available > 0) {
        std::size_t n = std::min(available, wanted - delivered);
        std::memcpy(buffer + delivered, slot_->body.get() + head_, n);
        head_ += n;
        delivered += n;
        continue;
      }
      if (finished_) break;
      Resume();
      if (tail_ > head_) continue;
      Drive([this] { return tail_ > head_; });
    }
    *count = static_cast<int>(delivered);
    if (delivered < wanted && result_ != CURLE_OK) {
      *errorCode = kTransportErrorBase + result_;
      return 0;
    }
    *errorCode = 0;
    return 1;
  }

  // Lets a transfer whose body has all arrived finish, so that its
  // connection can be kept.
  void Settle() {
    if (finished_ || paused_ || tail_ > head_) return;
    int running = 0;
    curl_multi_perform(slot_->multi, &running);
    CollectMessages();
  }

  // Takes the easy handle out of the multi handle and gives the slot back.
  // A transfer that did not finish loses its connection.
  std::unique_ptr<Slot> Release() {
    if (added_) {
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      added_ = false;
    }
    // The origin the slot's connection now belongs to: the request's, or
    // after a redirect the one it was redirected to.
    long redirects = -1;
    char* effective = nullptr;
    if (curl_easy_getinfo(slot_->easy, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK &&
        redirects == 0) {
      slot_->origin = std::move(origin_);
    } else if (curl_easy_getinfo(slot_->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
               effective) {
      slot_->origin = Origin(effective);
    }
    // The idle handle keeps no pointer into this transfer, nor (after any
    // other request than a GET that went well) its options.
    slot_->reusable = finished_ && result_ == CURLE_OK && !post_ && !paused_;
    if (slot_->reusable) {
      curl_easy_setopt(slot_->easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      curl_easy_setopt(slot_->easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
      curl_easy_setopt(slot_->easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    } else {
      curl_easy_reset(slot_->easy);
    }
    if (slot_->bodySize != kBodyBufferSize) slot_->body.reset();  // held a larger chunk
    return std::move(slot_);
  }

  // The URL that a failure of this transfer's reads is reported with: the
  // one noted at open, else the one it ended at.
  void NoteUrl(std::string loggableUrl) { url_ = std::move(loggableUrl); }
  std::string ReportedUrl() const {
    if (!url_.empty()) return url_;
    char* effective = nullptr;
    if (curl_easy_getinfo(slot_->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective) {
      return LoggableUrl(effective);
    }
    return std::string();
  }

  long status() const { return status_; }
  bool headersDone() const { return headersDone_; }
  bool finished() const { return finished_; }
  CURLcode result() const { return result_; }
  const std::string& retryAfter() const { return retryAfter_; }
  const char* ErrorText() const {
    return errorText_[0] ? errorText_ : curl_easy_strerror(result_);
  }
  long long ContentLength() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      return -1;
    }
    return length < 0 ? -1 : static_cast<long long>(length);
  }

 private:
  // Drives the transfer until done() or its end. From its first wait on
  // the network on, the calling thread tells ZqLib's thread pool that it
  // blocks (ZqBlocking.h), so that a pool runner waiting here lets another
  // runner have its core.
  template <typename Done>
  void Drive(Done done) {
    std::optional<ZqBlockingScope> blocking;
    while (!done() && !finished_) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot_->multi, &running);
      if (mc != CURLM_OK) {
        finished_ = true;
        result_ = CURLE_FAILED_INIT;
        break;
      }
      CollectMessages();
      if (done() || finished_ || paused_) break;
      if (!blocking) blocking.emplace();
      curl_multi_poll(slot_->multi, nullptr, 0, 1000, nullptr);
    }
  }

  void CollectMessages() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
  }

  void Resume() {
    if (!paused_) return;
    paused_ = false;
    curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
  }

  static size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* self = static_cast<Transfer*>(user);
    Slot& slot = *self->slot_;
    std::size_t n = size * nmemb;
    if (n == 0) return 0;
    if (self->head_ == self->tail_) {
      self->head_ = self->tail_ = 0;
    } else if (self->head_ > 0 && slot.bodySize - self->tail_ < n) {
      std::memmove(slot.body.get(), slot.body.get() + self->head_, self->tail_ - self->head_);
      self->tail_ -= self->head_;
      self->head_ = 0;
    }
    if (slot.bodySize - self->tail_ < n) {
      if (self->tail_ > 0) {
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // A single chunk larger than the buffer.
      char* larger = new (std::nothrow) char[n];
      if (!larger) return 0;  // the transfer fails with a write error
      slot.body.reset(larger);
      slot.bodySize = n;
    }
    std::memcpy(slot.body.get() + self->tail_, data, n);
    self->tail_ += n;
    return n;
  }

  // The options that stay while the settings do; see Slot::reusable.
  static void SetConstantOptions(CURL* easy, const HandleOptions& options) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects go to http and https only, never to file:, ftp: or any
    // other scheme; a request made over https stays on https (a redirect
    // to plain http fails as a scheme not allowed, 10001).
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, options.secure ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (options.lowSpeedBytesPerSec > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.lowSpeedBytesPerSec));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>((options.lowSpeedTimeMs + 999) / 1000));
    }
    if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    // Loopback never goes through a proxy that the environment names.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  }

  static size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * nmemb;
    if (StartsWithNoCase(data, n, "HTTP/")) {
      self->retryAfter_.clear();
      self->hasLocation_ = false;
    } else if (StartsWithNoCase(data, n, "Retry-After:")) {
      std::string value(data + 12, n - 12);
      std::size_t first = value.find_first_not_of(" \t");
      std::size_t last = value.find_last_not_of(" \t\r\n");
      self->retryAfter_ = first == std::string::npos ? std::string()
                                                     : value.substr(first, last - first + 1);
    } else if (StartsWithNoCase(data, n, "Location:")) {
      self->hasLocation_ = true;
    } else if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
      long code = 0;
      curl_easy_getinfo(self->slot_->easy, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code >= 100 && code < 200;
      bool followed = self->hasLocation_ &&
                      (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
      if (!interim && !followed) {
        self->status_ = code;
        self->headersDone_ = true;
      }
    }
    return n;
  }

  std::unique_ptr<Slot> slot_;
  // body bytes in slot_->body's [head_, tail_)
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool paused_ = false;
  bool post_ = false;
  std::string origin_;  // of the request's URL
  bool added_ = false;
  bool headersDone_ = false;
  bool hasLocation_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  std::string retryAfter_;
  std::string url_;  // NoteUrl's
  char errorText_[CURL_ERROR_SIZE] = {};
};

class HttpRequestMgr final : public IHttpRequestMgr {
 public:
  HttpRequestMgr() {
    // libcurl's global set-up initialises OpenSSL, which keeps state of the
    // thread that does it until that thread ends. The first caller is
    // usually a query thread, whose end may race with OpenSSL's clean-up at
    // process exit (which frees the exiting thread's state only), and the
    // state would be lost. On a thread of its own, joined here, that state
    // is freed before the first request.
    try {
      std::thread([] { curl_global_init(CURL_GLOBAL_DEFAULT); }).join();
    } catch (const std::system_error&) {
      curl_global_init(CURL_GLOBAL_DEFAULT);
    }
  }

  int OpenFile(std::string url, int /*flags*/, std::string postData, std::string param,
               int* handle, int* errorCode, int /*reserved*/) override {
    if (handle) *handle = 0;
    if (errorCode) *errorCode = 0;
    if (!handle || !errorCode) return 0;
    Settings settings = ReadSettings();
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings.transferTimeoutMs);
    const std::string origin = Origin(url);
    for (int attempt = 0;; ++attempt) {
      long long remaining = MsUntil(deadline);
      if (remaining <= 0) remaining = 1;
      std::unique_ptr<Slot> slot = TakeSlot(origin);
      if (!slot) {
        *errorCode = kTransportErrorBase + CURLE_OUT_OF_MEMORY;
        ZqHostLog("HttpRequestMgr::OpenFile", "%s %s: out of memory", param.c_str(),
                  LoggableUrl(url).c_str());
        ReportFailure(LoggableUrl(url), *errorCode, false);
        return 0;
      }
      auto transfer = std::make_shared<Transfer>(std::move(slot));
      if (transfer->Start(url, origin, postData, settings, remaining)) transfer->WaitForHeaders();

      if (transfer->headersDone() && transfer->status() >= 200 && transfer->status() < 300) {
        int id = Register(transfer);
        if (id == 0) {
          GiveBack(transfer->Release());
          *errorCode = kTransportErrorBase + CURLE_OUT_OF_MEMORY;
          ReportFailure(LoggableUrl(url), *errorCode, false);
          return 0;
        }
        if (Failures().IsSet()) transfer->NoteUrl(LoggableUrl(url));
        *handle = id;
        return 1;
      }

      int code;
      bool retryable;
      long long waitMs = 0;
      std::string reason;
      if (transfer->headersDone()) {
        code = static_cast<int>(transfer->status());
        retryable = code == 503 || code == 429;
        waitMs = RetryWaitMs(transfer->retryAfter(), settings);
        reason = "HTTP status " + std::to_string(code);
      } else {
        CURLcode result = transfer->result() == CURLE_OK ? CURLE_GOT_NOTHING : transfer->result();
        code = kTransportErrorBase + result;
        retryable = result == CURLE_GOT_NOTHING;
        reason = "transport error " + std::to_string(code) + " (" + transfer->ErrorText() + ")";
      }
      GiveBack(transfer->Release());
      transfer.reset();

      const std::string loggable = LoggableUrl(url);
      if (retryable && attempt < settings.maxRetries &&
          MsUntil(deadline) - waitMs >= kMinAttemptMs) {
        ZqHostLog("HttpRequestMgr::OpenFile", "%s %s: %s, retrying in %lld ms", param.c_str(),
                  loggable.c_str(), reason.c_str(), waitMs);
        if (waitMs > 0) {
          ZqBlockingScope blocking;
          std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        }
        continue;
      }
      ZqHostLog("HttpRequestMgr::OpenFile", "%s %s: %s after %d request(s)", param.c_str(),
                loggable.c_str(), reason.c_str(), attempt + 1);
      *errorCode = code;
      ReportFailure(loggable, code, false);
      return 0;
    }
  }

  int GetContentLength(int handle, long long* length) override {
    std::shared_ptr<Transfer> transfer = Find(handle);
    if (!transfer || !length) return 0;
    *length = transfer->ContentLength();
    return 1;
  }

  int ReadFileData(int handle, void* buffer, int* count, int* errorCode) override {
    int ignored = 0;
    if (!errorCode) errorCode = &ignored;
    std::shared_ptr<Transfer> transfer = Find(handle);
    if (!transfer || !count || *count < 0 || (*count > 0 && !buffer)) {
      if (count) *count = 0;
      *errorCode = kTransportErrorBase + CURLE_BAD_FUNCTION_ARGUMENT;
      return 0;
    }
    int result = transfer->Read(static_cast<char*>(buffer), count, errorCode);
    if (!result) {
      ZqHostLog("HttpRequestMgr::ReadFileData", "handle %d: transport error %d (%s)", handle,
                *errorCode, transfer->ErrorText());
      if (Failures().IsSet()) ReportFailure(transfer->ReportedUrl(), *errorCode, true);
    }
    return result;
  }

  int GetStatusCode(int handle, int* status) override {
    std::shared_ptr<Transfer> transfer = Find(handle);
    if (!transfer || !status) return 0;
    *status = static_cast<int>(transfer->status());
    return 1;
  }

  int CloseFile(int handle) override {
    std::shared_ptr<Transfer> transfer;
    {
      zq::MutexLock lock(&mutex_);
      auto found = open_.find(handle);
      if (found == open_.end()) return 0;
      transfer = std::move(found->second);
      open_.erase(found);
    }
    transfer->Settle();
    GiveBack(transfer->Release());
    return 1;
  }

 private:
  static long long RetryWaitMs(const std::string& retryAfter, const Settings& settings) {
    long long waitMs = settings.retryDelayMs;
    if (!retryAfter.empty() &&
        std::all_of(retryAfter.begin(), retryAfter.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      // Delta seconds; a date form keeps the default delay.
      waitMs = retryAfter.size() > 6 ? settings.retryAfterCapMs
                                     : std::atoll(retryAfter.c_str()) * 1000;
    }
    return std::min<long long>(waitMs, settings.retryAfterCapMs);
  }

  std::unique_ptr<Slot> TakeSlot(const std::string& origin) {
    {
      zq::MutexLock lock(&poolMutex_);
      if (!idle_.empty()) {
        auto match = std::find_if(idle_.rbegin(), idle_.rend(),
                                  [&origin](const std::unique_ptr<Slot>& slot) {
                                    return slot->origin == origin;
                                  });
        auto chosen = match != idle_.rend() ? std::prev(match.base()) : std::prev(idle_.end());
        std::unique_ptr<Slot> slot = std::move(*chosen);
        idle_.erase(chosen);
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  void GiveBack(std::unique_ptr<Slot> slot) {
    if (!slot) return;
    zq::MutexLock lock(&poolMutex_);
    idle_.push_back(std::move(slot));
    if (idle_.size() > kMaxIdleSlots) idle_.erase(idle_.begin());
  }

  int Register(const std::shared_ptr<Transfer>& transfer) {
    zq::MutexLock lock(&mutex_);
    for (int tries = 0; tries < 1000; ++tries) {
      int id = nextHandle_;
      nextHandle_ = nextHandle_ == 0x7fffffff ? 1 : nextHandle_ + 1;
      if (open_.emplace(id, transfer).second) return id;
    }
    return 0;
  }

  std::shared_ptr<Transfer> Find(int handle) {
    zq::MutexLock lock(&mutex_);
    auto found = open_.find(handle);
    return found == open_.end() ? nullptr : found->second;
  }

  zq::Mutex mutex_;
  std::map<int, std::shared_ptr<Transfer>> open_ ZQ_GUARDED_BY(mutex_);
  int nextHandle_ ZQ_GUARDED_BY(mutex_) = 1;

  zq::Mutex poolMutex_;  // never held with mutex_
  std::vector<std::unique_ptr<Slot>> idle_ ZQ_GUARDED_BY(poolMutex_);
};

}  // namespace
}  // namespace httpmgr

void zqhttp::SetFailureObserver(FailureObserver observer, void* context) {
  httpmgr::Failures().Set(observer, context);
}

IHttpRequestMgr* AfxGetHttpRequestMgr() {
  // Never destroyed: query threads may still use it while the process exits.
  static httpmgr::HttpRequestMgr* instance = new httpmgr::HttpRequestMgr;
  return instance;
}
