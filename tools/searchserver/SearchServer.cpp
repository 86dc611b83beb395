#include "SearchServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "Printable.h"
#include "ReplyWriter.h"

#if ZQ_HAVE_HTTPLIB
#include <httplib.h>
#if !defined(_WIN32)
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif
#endif

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a compiled library built without ThreadSanitizer,
// which therefore misreads the hand-overs between its own worker threads.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

namespace songcache {

const char kServedSearchPath[] = "/r.s";

namespace {

// httplib gives each connection a worker thread for as long as it stays
// open, also while it idles between requests (up to its keep-alive time-out
// of 5 s). The HTTP manager of a player keeps up to 16 idle connections for
// later requests, so with fewer workers (httplib's own number is the
// processor count less one, at least 8) those idle connections could hold
// every worker while a new connection waited unserved until the client
// gave it up.
constexpr std::size_t kMinWorkers = 64;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw value of key in query ("a=1&b=2"); false when key is missing.
bool QueryValue(const std::string& query, const std::string& key, std::string* value) {
  std::size_t position = 0;
  while (position <= query.size()) {
    std::size_t end = query.find('&', position);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(position, end - position);
    const std::size_t equals = pair.find('=');
    if (PercentDecode(pair.substr(0, equals)) == key) {
      *value = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
      return true;
    }
    position = end + 1;
  }
  return false;
}

SearchAnswer BadRequest(const std::string& why) {
  SearchAnswer answer;
  answer.status = 400;
  answer.body = why + "\n";
  return answer;
}

}  // namespace

std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> SplitIds(const std::string& rawIds) {
  std::vector<std::string> ids;
  std::size_t position = 0;
  for (;;) {
    const std::size_t comma = rawIds.find(',', position);
    ids.push_back(PercentDecode(rawIds.substr(position, comma - position)));
    if (comma == std::string::npos) break;
    position = comma + 1;
  }
  return ids;
}

SearchAnswer AnswerSearch(const Catalog& catalog, const std::string& query, int recordsPerFrame) {
  std::string value;
  if (!QueryValue(query, "stype", &value) || value != "musicinfo") {
    return BadRequest("stype must be musicinfo");
  }
  if (!QueryValue(query, "itemset", &value) || value != "music_2014") {
    return BadRequest("itemset must be music_2014");
  }
  SearchAnswer answer;
  if (!QueryValue(query, "ids", &answer.rawIds)) return BadRequest("no ids");
  std::vector<const std::string*> blocks;
  const std::vector<std::string> ids = SplitIds(answer.rawIds);
  answer.asked = ids.size();
  for (const std::string& id : ids) {
    const CatalogRecord* record = catalog.Find(id);
    if (record != nullptr) blocks.push_back(&record->block);
  }
  answer.known = blocks.size();
  answer.body = PackReply(blocks, recordsPerFrame, &answer.frames);
  return answer;
}

#if ZQ_HAVE_HTTPLIB

namespace {

using Clock = std::chrono::steady_clock;

// The request being handled on this thread: each request is handled on one
// of the server's threads from routing to response.
struct RequestState {
  Clock::time_point start;
  bool started = false;  // routed: counted among the requests under way
  bool logged = false;
};
thread_local RequestState currentRequest;

// The wall clock time as "2026-01-02T03:04:05.678Z".
std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc = {};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

// address:port as a URL takes it: an IPv6 address in brackets.
std::string HostAndPort(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The pattern that matches path exactly (httplib routes by regular
// expression).
std::string PathPattern(const std::string& path) {
  std::string pattern;
  for (const char c : path) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Why address:port cannot be bound, as the system says, tried with a
// socket of the same options as the server's.
std::string BindFailure(const std::string& address, int port) {
#if defined(_WIN32)
  (void)address;
  (void)port;
  return "the address cannot be bound";
#else
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) return gai_strerror(resolved);
  std::string reason = "the address cannot be bound";
  const int sock = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (sock < 0) {
    reason = std::strerror(errno);
  } else {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock, found->ai_addr, found->ai_addrlen) != 0 || ::listen(sock, 1) != 0) {
      reason = std::strerror(errno);
    }
    ::close(sock);
  }
  freeaddrinfo(found);
  return reason;
#endif
}

}  // namespace

struct SearchServer::Impl {
  Impl(const Catalog& catalog, int recordsPerFrame, std::ostream& log)
      : catalog(catalog), recordsPerFrame(recordsPerFrame), log(log) {}

  void Log(const httplib::Request& request, int status, std::size_t bytes,
           const SearchAnswer* answer) {
    // A request that httplib refused before routing has no start of its own.
    const double ms =
        currentRequest.started
            ? std::chrono::duration<double, std::milli>(Clock::now() - currentRequest.start).count()
            : 0.0;
    char time[32];
    std::snprintf(time, sizeof time, "%.2f", ms);
    std::string line = "request " + (request.method.empty() ? std::string("-") : Printable(request.method)) +
                       " " + (request.path.empty() ? std::string("-") : Printable(request.path));
    if (answer != nullptr && status == 200) {
      line += " ids=" + Printable(answer->rawIds) + " status=200 known=" +
              std::to_string(answer->known) + "/" + std::to_string(answer->asked) +
              " frames=" + std::to_string(answer->frames);
    } else {
      line += " status=" + std::to_string(status);
    }
    line += " bytes=" + std::to_string(bytes) + " time_ms=" + time +
            " client=" + HostAndPort(request.remote_addr, request.remote_port) + " at=" + UtcNow() +
            "\n";
    {
      std::lock_guard<std::mutex> lock(logMutex);
      log << line << std::flush;
    }
    currentRequest.logged = true;
    if (currentRequest.started) {
      currentRequest.started = false;
      --active;
    }
  }

  // Requests routed and not yet answered.
  std::atomic<int> active{0};

  const Catalog& catalog;
  const int recordsPerFrame;
  std::ostream& log;
  std::mutex logMutex;

  // httplib's stop() does nothing before the server runs, so a Stop() that
  // comes early is kept for Run(), and one that comes while Run() starts
  // waits until the server runs.
  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool stopRequested = false;
  bool entered = false;  // Run() went on into httplib
  bool running = false;  // httplib runs: its stop() works
  bool done = false;     // Run() returned

  httplib::Server server;
  // The listening socket, once bound.
  socket_t socket = INVALID_SOCKET;
};

SearchServer::SearchServer(const Catalog& catalog, int recordsPerFrame, std::ostream& log)
    : impl_(new Impl(catalog, recordsPerFrame, log)) {
  Impl* impl = impl_.get();
  impl->server.set_tcp_nodelay(true);
  // httplib's default options add SO_REUSEPORT, with which a second
  // server on a port in use binds and the kernel splits the connections
  // between the two.
  impl->server.set_socket_options([impl](socket_t sock) {
#if !defined(_WIN32)
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    impl->socket = sock;
  });
  // httplib makes its task queue once it runs, after which stop() works.
  impl->server.new_task_queue = [impl]() -> httplib::TaskQueue* {
    {
      std::lock_guard<std::mutex> lock(impl->stateMutex);
      impl->running = true;
    }
    impl->stateChanged.notify_all();
    return new httplib::ThreadPool(std::max<std::size_t>(CPPHTTPLIB_THREAD_POOL_COUNT, kMinWorkers));
  };
  // Many requests on one connection, as a player's HTTP manager sends
  // them (httplib's own limit is 5).
  impl->server.set_keep_alive_max_count(100000);
  impl->server.set_pre_routing_handler([impl](const httplib::Request&, httplib::Response&) {
    currentRequest.start = Clock::now();
    currentRequest.logged = false;
    if (!currentRequest.started) {
      currentRequest.started = true;
      ++impl->active;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Other methods: 405 at once, without waiting for a body, and the
  // connection closed since its body is left unread.
  const httplib::Server::HandlerWithContentReader refuse =
      [impl](const httplib::Request& request, httplib::Response& response,
             const httplib::ContentReader&) {
        response.status = 405;
        response.set_header("Allow", "GET");
        response.set_header("Connection", "close");
        impl->Log(request, 405, 0, nullptr);
      };
  impl->server.Post(".*", refuse);
  impl->server.Put(".*", refuse);
  impl->server.Patch(".*", refuse);
  impl->server.Delete(".*", refuse);
  impl->server.Get(PathPattern(kServedSearchPath), [impl](const httplib::Request& request,
                                      httplib::Response& response) {
    const std::size_t mark = request.target.find('?');
    const std::string query = mark == std::string::npos ? std::string()
                                                        : request.target.substr(mark + 1);
    const SearchAnswer answer = AnswerSearch(impl->catalog, query, impl->recordsPerFrame);
    response.status = answer.status;
    response.set_content(answer.body,
                         answer.status == 200 ? "application/octet-stream" : "text/plain");
    impl->Log(request, answer.status, answer.body.size(), &answer);
  });
  const httplib::Server::HandlerWithResponse onError =
      [impl](const httplib::Request& request, httplib::Response& response) {
        if (!currentRequest.logged) {
          impl->Log(request, response.status, response.body.size(), nullptr);
        }
        return httplib::Server::HandlerResponse::Unhandled;
      };
  impl->server.set_error_handler(onError);
}

SearchServer::~SearchServer() {}

int SearchServer::Bind(const std::string& address, int port, std::string* error) {
  const int bound = port == 0 ? impl_->server.bind_to_any_port(address)
                              : (impl_->server.bind_to_port(address, port) ? port : -1);
  if (bound < 0) {
    if (error != nullptr) *error = BindFailure(address, port);
    return -1;
  }
#if !defined(_WIN32)
  // httplib listens with a backlog of 5: a burst of clients (a player's
  // many query jobs) overflows it, and the dropped connection attempts
  // wait a second or more for the kernel to retry. Listening again sets a
  // full backlog.
  if (bound > 0 && impl_->socket != INVALID_SOCKET) ::listen(impl_->socket, SOMAXCONN);
#endif
  return bound;
}

bool SearchServer::Run() {
  {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    if (impl_->stopRequested) return true;
    impl_->entered = true;
  }
  const bool ok = impl_->server.listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    impl_->done = true;
  }
  impl_->stateChanged.notify_all();
  return ok;
}

bool SearchServer::WaitForRequests(int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (impl_->active.load() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void SearchServer::Stop() {
  {
    std::unique_lock<std::mutex> lock(impl_->stateMutex);
    impl_->stopRequested = true;
    if (!impl_->entered) return;
    impl_->stateChanged.wait(lock, [this] { return impl_->running || impl_->done; });
    if (impl_->done) return;
  }
  impl_->server.stop();
}

#else

struct SearchServer::Impl {};

SearchServer::SearchServer(const Catalog&, int, std::ostream&) {}
SearchServer::~SearchServer() {}
int SearchServer::Bind(const std::string&, int, std::string* error) {
  if (error != nullptr) *error = "built without the search server";
  return -1;
}
bool SearchServer::Run() { return false; }
bool SearchServer::WaitForRequests(int) { return true; }
void SearchServer::Stop() {}

#endif

}  // namespace songcache
