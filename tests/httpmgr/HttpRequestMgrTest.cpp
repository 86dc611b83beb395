// The libcurl HTTP request manager against servers on 127.0.0.1: cpp-httplib
// for ordinary replies, and a raw socket server for what a real server
// does badly (closing before a reply, stalling, very long bodies).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HttpMgrTestSupport.h"
#include "IConfigManager.h"
#include "IHttpRequestMgr.h"
#include "ZqHttpRequestMgrControl.h"
#include "ZqLog.h"
#include "ZqLogControl.h"

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a compiled library built without ThreadSanitizer,
// which therefore misreads the hand-overs inside the test servers; the
// manager under test is not in it.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  // A suppression line is a kind and a pattern: a race report is dropped when a frame of its
  // stacks matches the library's name. Races whose stacks lie wholly in other modules are still
  // reported.
  return "race:libcpp-httplib.so\n";
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

// HTTP statuses are reported as they are, so the offset keeps the two kinds of error apart: 404 is
// a reply from a server, 10007 is CURLcode 7, a connection that could not be made.
constexpr int kTransport = 10000;  // transport errors: 10000 + CURLcode

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A cpp-httplib server on 127.0.0.1 and a port of its own.
class HttpServer {
 public:
  HttpServer() {
    // Enough workers for every connection the tests hold open at once, and
    // a short keep-alive so that stopping does not wait long for idle ones.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_keep_alive_timeout(1);
    // The port is bound here rather than in Start, so Url gives a usable address as soon as the
    // constructor returns, and handlers can be registered before anything is served.
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() {
    // Stopping makes listen_after_bind return, which lets the join finish. A server that was not
    // started has no thread, hence the joinable test.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& routes() { return server_; }
  // Starts serving; the socket already listens, so requests may come at once.
  void Start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// A server that treats each connection with the next of a list of
// behaviours (the last one repeats), on raw sockets.
class RawServer {
 public:
  using Behaviour = std::function<void(int fd, RawServer& server)>;

  // The script must hold at least one behaviour: AcceptLoop clamps its index to size() - 1, which
  // for an empty vector wraps to a huge number and would index out of range.
  explicit RawServer(std::vector<Behaviour> script) : script_(std::move(script)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one it chose,
    // for Url.
    addr.sin_port = 0;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 64);
    socklen_t length = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, in the constructor's body and not in its initialiser list, because
    // AcceptLoop uses the listening socket and also members declared after acceptor_ (the mutex,
    // the set and the workers), which must be constructed by then.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer() {
    {
      // The order of the shutdown matters. The flag goes up first, under the lock, and the open
      // connections are shut down so that workers blocked in recv or send return. Then the stalled
      // workers are woken and the blocked accept is ended. The acceptor is joined before workers_
      // is walked, because it is the thread that adds to it.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // The sockets are shut down, not closed: the worker still uses its descriptor and closes it
      // itself when its behaviour returns.
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    // The mutex must not be held here, since each worker takes it to remove its descriptor before
    // it ends; holding it would deadlock the join.
    for (std::thread& t : workers_) t.join();
    close(listen_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Connections are counted when they are accepted, before their behaviour runs. For behaviours
  // that serve one request per connection the count is also the number of requests made, which is
  // how the tests count retries.
  int connections() const { return connections_.load(); }

  // Behaviours.
  static void ReadRequest(int fd) {
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the headers, which may arrive in several pieces, so the
    // search runs over all that was gathered. A request body is not waited for. When the client
    // closes early the function just returns, and the caller's sends then fail.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }
  static Behaviour CloseAfterRequest() {
    // The worker closes the socket once this returns, so the client sees a close without one byte
    // of reply. The request is read first because closing a socket with unread data makes TCP send
    // a reset, which the client would report as another error.
    return [](int fd, RawServer&) { ReadRequest(fd); };
  }
  static Behaviour Reply(std::string bytes) {
    // The bytes go out just as given and the connection is closed after them. A Content-Length
    // larger than the body therefore makes a truncated reply, which the failure observer test
    // relies on.
    return [bytes](int fd, RawServer&) {
      ReadRequest(fd);
      SendAll(fd, bytes.data(), bytes.size());
    };
  }
  // Sends bytes, then holds the connection without a word until the server
  // stops.
  static Behaviour ReplyThenStall(std::string bytes) {
    return [bytes](int fd, RawServer& server) {
      ReadRequest(fd);
      SendAll(fd, bytes.data(), bytes.size());
      std::unique_lock<std::mutex> lock(server.mutex_);
      // The predicate reads stopping_ under the mutex the destructor sets it under, so a stop that
      // comes before the wait is not missed. Waiting releases the mutex, which lets the acceptor
      // and the other workers go on meanwhile.
      server.stopped_.wait(lock, [&server] { return server.stopping_; });
    };
  }
  // Answers every request on the connection with bytes, until the client
  // closes it.
  static Behaviour KeepAliveReplies(std::string bytes) {
    return [bytes](int fd, RawServer&) {
      std::string pending;
      char buffer[4096];
      for (;;) {
        // One blank line counts as one request, and bytes after it stay in pending for the next
        // round, so requests that arrive together each get their reply. This fits requests without
        // a body only: body bytes would be taken for the start of the next request.
        const std::size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
          pending.erase(0, end + 4);
          if (!SendAll(fd, bytes.data(), bytes.size())) return;
          continue;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
    };
  }
  // A 200 reply of length bytes: block repeated.
  static Behaviour LongBody(long long length, const std::string* block) {
    // The block is held by pointer and not copied, so it must outlive the server's workers.
    return [length, block](int fd, RawServer&) {
      ReadRequest(fd);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                         "\r\nConnection: close\r\n\r\n";
      if (!SendAll(fd, head.data(), head.size())) return;
      // Sends whole blocks and then the rest. For 192 MiB (201326592 bytes) and a block of 65553
      // bytes that is 3071 whole blocks and a last piece of 13329 bytes. A client that closes
      // early makes SendAll fail, which ends the loop.
      for (long long sent = 0; sent < length;) {
        std::size_t n = static_cast<std::size_t>(
            std::min<long long>(length - sent, static_cast<long long>(block->size())));
        if (!SendAll(fd, block->data(), n)) return;
        sent += static_cast<long long>(n);
      }
    };
  }

 private:
  static bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the client has closed into an error return; without it SIGPIPE would end the
      // whole test process. An empty reply sends nothing and counts as success.
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void AcceptLoop() {
    for (int index = 0;; ++index) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      // A connection can be accepted after the destructor has shut down the sockets in open_ and
      // before it ends the accept. Nothing would shut that one down later, and its worker could
      // block the join, so it is closed here without a worker.
      if (stopping_) {
        close(fd);
        return;
      }
      ++connections_;
      open_.insert(fd);
      // The index of the connection is clamped to the last entry: with a script of three,
      // connections 0, 1 and 2 take their own entries and connection 5 takes entry 2 again.
      Behaviour behaviour = script_[std::min<std::size_t>(static_cast<std::size_t>(index), script_.size() - 1)];
      // The behaviour is captured by value and runs without the mutex, so that connections are
      // served side by side and a stalled one does not hold up the acceptor.
      workers_.emplace_back([this, fd, behaviour] {
        behaviour(fd, *this);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The descriptor leaves the set before it is closed. After the close the kernel may give
          // the same number to a new socket, which this erase would then take out of the set, or
          // which the destructor would shut down by mistake.
          open_.erase(fd);
        }
        close(fd);
      });
    }
  }

  std::vector<Behaviour> script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

// Contents that can be computed again from size and seed. Byte i is (131 i + 7 seed) mod 251, so
// seed 1 begins 7, 138, 18. As 251 is prime the pattern repeats only every 251 bytes, and a body
// shifted by a smaller distance or made from another nearby seed does not compare equal.
std::string Body(std::size_t size, int seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7) % 251);
  return body;
}

// Settings stay with the configuration manager after a test ends. SetUp restores the four it names
// before each test; a test that changes another one, such as MaxRedirects or MaxRetries, has to
// put it back itself.
class HttpRequestMgrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is set once for the suite, so the tests run in one process share one log.
    // Checks on the log therefore look for text that carries the test's own URL, whose port
    // belongs to its own server, where they can.
    YL_SetLogDirectory((httpmgrtest::ScratchDirectory() + "/log").c_str());
  }

  void SetUp() override {
    // Short waits before a retry keep the tests quick; the rest are the
    // defaults.
    Set("ConnectTimeoutMs", "5000");
    Set("TransferTimeoutMs", "15000");
    Set("RetryDelayMs", "20");
    Set("RetryAfterCapMs", "3000");
  }

  static void Set(const char* key, const std::string& value) {
    AfxGetConfigManager()->SetConfigString("Http", key, value);
  }

  IHttpRequestMgr* http() { return AfxGetHttpRequestMgr(); }

  // OpenFile as the library calls it, with a POST body when given.
  int Open(const std::string& url, int* handle, int* error, const std::string& post = "") {
    *handle = -1;
    *error = -1;
    // Both results start at -1, which differs from the handle 0 of a failed open and from the
    // error 0 of a good one, so a test can tell when the manager has left one unwritten.
    return http()->OpenFile(url, 0, post, MakeHttpParam("HttpRequestMgrTest", 0), handle, error, 0);
  }

  // Reads to the end of the body in reads of chunk bytes; the sizes of
  // the reads in *reads when given.
  std::string ReadAll(int handle, int chunk, std::vector<int>* reads = nullptr) {
    std::string body;
    std::vector<char> buffer(static_cast<std::size_t>(chunk));
    for (;;) {
      // The count goes both ways: the bytes wanted on the way in, the bytes delivered on the way
      // out. It has to be set afresh for each read.
      int count = chunk;
      int error = -1;
      if (!http()->ReadFileData(handle, buffer.data(), &count, &error)) {
        // ADD_FAILURE marks the test as failed but does not leave it, so the caller still gets the
        // part of the body read so far and can close the handle.
        ADD_FAILURE() << "read failed with " << error;
        break;
      }
      EXPECT_EQ(0, error);
      if (reads) reads->push_back(count);
      body.append(buffer.data(), static_cast<std::size_t>(count));
      // Only a read shorter than asked for marks the end. A body whose length is a multiple of the
      // chunk takes one more read, which delivers 0: 8192 bytes in chunks of 4096 come as 4096,
      // 4096, 0.
      if (count < chunk) break;
    }
    return body;
  }

  // Opens, reads and closes; the body, or "error N".
  std::string Fetch(const std::string& url, int chunk = 1000) {
    int handle = 0;
    int error = 0;
    // Giving failures back as text lets a table of cases hold "finally" and "error 503" in one
    // column and compare both with the same check. There is nothing to close here, as a failed
    // open sets the handle to 0.
    if (!Open(url, &handle, &error) || error != 0) return "error " + std::to_string(error);
    std::string body = ReadAll(handle, chunk);
    EXPECT_EQ(1, http()->CloseFile(handle));
    return body;
  }

  static std::string HostLog() {
    zqlog::CloseFiles();
    return httpmgrtest::ReadFile(httpmgrtest::ScratchDirectory() + "/log/" + ZQ_HOST_LOG_FILE);
  }
};

TEST_F(HttpRequestMgrTest, StreamsTheBodyInExactChunks) {
  const std::string body = Body(10000, 1);
  HttpServer server;
  server.routes().Get("/fixed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       // The provider is called again with the offset moved on by
                                       // what was written. In pieces of 777 the 10000 bytes take
                                       // 13 writes, the last of 676 bytes, and the call at offset
                                       // 10000 ends the body. No piece is as large as the reader's
                                       // 4096, so one read has to gather several.
                                       if (offset < body.size()) {
                                         sink.write(body.data() + offset,
                                                    std::min<size_t>(777, body.size() - offset));
                                       } else {
                                         sink.done();
                                       }
                                       return true;
                                     });
  });
  server.Start();

  struct Case {
    const char* path;
    long long contentLength;
  };
  // The same body is sent with and without a Content-Length. Without one the length is unknown and
  // is reported as -1; the reads must come out the same either way.
  for (const Case& c : {Case{"/fixed", 10000}, Case{"/chunked", -1}}) {
    SCOPED_TRACE(c.path);
    int handle = 0;
    int error = -1;
    ASSERT_NE(0, Open(server.Url(c.path), &handle, &error));
    EXPECT_EQ(0, error);
    EXPECT_NE(0, handle);
    int status = 0;
    EXPECT_NE(0, http()->GetStatusCode(handle, &status));
    EXPECT_EQ(200, status);
    long long length = 0;
    EXPECT_NE(0, http()->GetContentLength(handle, &length));
    EXPECT_EQ(c.contentLength, length);

    std::vector<int> reads;
    EXPECT_EQ(body, ReadAll(handle, 4096, &reads));
    // 10000 is 2 x 4096 + 1808: each read is filled before it returns, however small the pieces
    // that arrive, and only the last one is short.
    EXPECT_EQ((std::vector<int>{4096, 4096, 1808}), reads);
    // After the end every read delivers nothing.
    char byte;
    int count = 1;
    int readError = -1;
    EXPECT_NE(0, http()->ReadFileData(handle, &byte, &count, &readError));
    EXPECT_EQ(0, count);
    EXPECT_EQ(1, http()->CloseFile(handle));
    // The first close ends the handle's life, so a second close is refused with 0 and so is the
    // read after it.
    EXPECT_EQ(0, http()->CloseFile(handle));
    count = 1;
    EXPECT_EQ(0, http()->ReadFileData(handle, &byte, &count, &readError));
  }
}

TEST_F(HttpRequestMgrTest, LongBodyIsStreamedWithBoundedMemory) {
  constexpr long long kLength = 192LL * 1024 * 1024;
  // Static because LongBody keeps only a pointer to it.
  static const std::string block = Body(65536 + 17, 3);  // odd size: reads straddle blocks
  RawServer server({RawServer::LongBody(kLength, &block)});
  // The time-out covers the reading of the body as well as the open, so a transfer this long gets
  // more than the usual 15 seconds.
  Set("TransferTimeoutMs", "120000");

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  int handle = 0;
  int error = -1;
  ASSERT_NE(0, Open(server.Url("/long"), &handle, &error));
  std::vector<char> buffer(100000);
  long long total = 0;
  bool same = true;
  for (;;) {
    int count = static_cast<int>(buffer.size());
    ASSERT_NE(0, http()->ReadFileData(handle, buffer.data(), &count, &error)) << error;
    // Checks every 997th byte of the read to stay quick. total + i is the position in the body,
    // and its remainder by the block's size the position in the block: with total 100000 and i 0
    // that is byte 34447 of the 65553. After a first mismatch no more bytes are compared, but the
    // body is still read to its end.
    for (int i = 0; i < count && same; i += 997) {
      same = buffer[static_cast<std::size_t>(i)] ==
             block[static_cast<std::size_t>((total + i) % static_cast<long long>(block.size()))];
    }
    total += count;
    // 201326592 bytes in reads of 100000 leave 26592 for the last one, which is short and ends the
    // loop.
    if (count < static_cast<int>(buffer.size())) break;
  }
  http()->CloseFile(handle);
  rusage after{};
  // ru_maxrss is the highest use of memory so far and does not fall again, so the difference tells
  // how far this transfer raised the peak, even if the memory was given back before this call.
  getrusage(RUSAGE_SELF, &after);

  EXPECT_EQ(kLength, total);
  EXPECT_TRUE(same) << "the body came back altered";
  // ru_maxrss is in KiB. Buffering the body would take 192 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024);
}

TEST_F(HttpRequestMgrTest, StatusOtherThan2xxFailsTheOpenWithoutRetry) {
  HttpServer server;
  std::atomic<int> requests{0};
  server.routes().Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    res.status = std::stoi(req.matches[1]);
    res.set_content("no", "text/plain");
  });
  server.Start();

  // 500 is among them to show that not every server error is retried: 503 and 429 are, as the
  // retry tests check. One request per status proves that no second attempt was made.
  for (int status : {404, 500, 403}) {
    SCOPED_TRACE(status);
    requests = 0;
    int handle = -1;
    int error = -1;
    EXPECT_EQ(0, Open(server.Url("/status/" + std::to_string(status)), &handle, &error));
    EXPECT_EQ(status, error);
    EXPECT_EQ(0, handle);
    EXPECT_EQ(1, requests.load());
  }
  std::string log = HostLog();
  EXPECT_NE(std::string::npos, log.find(server.Url("/status/404"))) << log;
  EXPECT_NE(std::string::npos, log.find("HTTP status 404")) << log;
  EXPECT_NE(std::string::npos, log.find("caller=HttpRequestMgrTest")) << log;
}

TEST_F(HttpRequestMgrTest, CredentialsInTheUrlStayOutOfTheLog) {
  HttpServer server;
  server.routes().Get("/private", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
  });
  server.Start();
  std::string url = server.Url("/private");
  url.insert(std::string("http://").size(), "user:s3cret@");
  int handle = -1;
  int error = -1;
  EXPECT_EQ(0, Open(url, &handle, &error));
  EXPECT_EQ(401, error);
  std::string log = HostLog();
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  // The address without its credentials must be there, so the check above cannot pass merely
  // because nothing was logged.
  EXPECT_NE(std::string::npos, log.find(server.Url("/private"))) << log;
}

TEST_F(HttpRequestMgrTest, RefusedConnectionIsATransportErrorWithoutRetry) {
  int port;
  {
    // A port that nothing listens on: bound, never listened to.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket stays bound until the open has returned. That keeps another process from taking
    // the port and listening on it, while the kernel refuses connections because nobody listens.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    int handle = -1;
    int error = -1;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/refused";
    EXPECT_EQ(0, Open(url, &handle, &error));
    close(fd);
    EXPECT_EQ(kTransport + 7, error);  // CURLE_COULDNT_CONNECT
    EXPECT_EQ(0, handle);
    std::string log = HostLog();
    EXPECT_NE(std::string::npos, log.find(url + ": transport error 10007")) << log;
    EXPECT_NE(std::string::npos, log.find("after 1 request(s)")) << log;
    EXPECT_EQ(std::string::npos, log.find("retrying")) << log;
  }
}

// A server that answers the first `failures` requests with status (and
// Retry-After when given), then 200 "finally".
struct FlakyServer {
  FlakyServer(int failures, int status, std::string retryAfter) {
    // The handler copies the three parameters and reaches mutex and times through this, so the
    // object must stay where it was built. The server is started from the constructor's body, when
    // both members already exist.
    server.routes().Get("/flaky", [=](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      times.push_back(Clock::now());
      // The request has been added to times before the test, so the size is its number counted
      // from 1: with failures 2, requests 1 and 2 fail and request 3 succeeds.
      if (static_cast<int>(times.size()) <= failures) {
        res.status = status;
        if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
        res.set_content("busy", "text/plain");
      } else {
        res.set_content("finally", "text/plain");
      }
    });
    server.Start();
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(times.size());
  }
  // The time between request i and the next one. times must hold at least i + 2 entries, so a test
  // checks requests() first.
  long long GapMs(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]).count();
  }

  HttpServer server;
  std::mutex mutex;
  std::vector<Clock::time_point> times;
};

TEST_F(HttpRequestMgrTest, RetriesTransientRepliesAtMostTwice) {
  struct Case {
    int failures;
    int status;
    std::string expected;
    int requests;
  };
  // One request and at most two retries make three. Two failures are therefore survived, while
  // three or more end in the status of the last reply.
  const Case cases[] = {
      {2, 503, "finally", 3},
      {3, 503, "error 503", 3},
      {1, 429, "finally", 2},
      {5, 429, "error 429", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " x " + std::to_string(c.status));
    FlakyServer flaky(c.failures, c.status, "");
    EXPECT_EQ(c.expected, Fetch(flaky.server.Url("/flaky")));
    EXPECT_EQ(c.requests, flaky.requests());
  }
}

TEST_F(HttpRequestMgrTest, RetryHonoursRetryAfterWithinTheTimeOut) {
  {
    FlakyServer flaky(1, 429, "1");
    EXPECT_EQ("finally", Fetch(flaky.server.Url("/flaky")));
    ASSERT_EQ(2, flaky.requests());
    // The gap is measured between the arrivals at the server. The bound lies a little below the
    // full second asked for, to allow for inexact timing.
    EXPECT_GE(flaky.GapMs(0), 900);
  }
  {
    // A longer wait than is asked for is capped.
    Set("RetryAfterCapMs", "100");
    FlakyServer flaky(1, 503, "120");
    auto start = Clock::now();
    EXPECT_EQ("finally", Fetch(flaky.server.Url("/flaky")));
    // The server asks for 120 seconds and the cap makes that 100 ms; a wait of the full length
    // would miss this bound by far.
    EXPECT_LT(MsSince(start), 10000);
  }
  {
    // No retry when its wait would outlast the time-out.
    Set("RetryAfterCapMs", "3000");
    Set("TransferTimeoutMs", "1500");
    FlakyServer flaky(1, 503, "2");
    // The two seconds asked for are within the cap of 3000 ms but longer than the whole time-out
    // of 1500 ms, so it is the time-out that rules the retry out, and the status of the only reply
    // is returned.
    EXPECT_EQ("error 503", Fetch(flaky.server.Url("/flaky")));
    EXPECT_EQ(1, flaky.requests());
  }
}

TEST_F(HttpRequestMgrTest, ConnectionClosedBeforeAnyByteIsRetried) {
  {
    RawServer server({RawServer::CloseAfterRequest(), RawServer::CloseAfterRequest(),
                      RawServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")});
    EXPECT_EQ("hello", Fetch(server.Url("/closing")));
    EXPECT_EQ(3, server.connections());
  }
  {
    RawServer server({RawServer::CloseAfterRequest()});
    // CURLcode 52 is CURLE_GOT_NOTHING. The script's single entry repeats, so the first request
    // and both retries meet the same close, which makes three connections.
    EXPECT_EQ("error " + std::to_string(kTransport + 52), Fetch(server.Url("/closing")));
    EXPECT_EQ(3, server.connections());
  }
}

TEST_F(HttpRequestMgrTest, SilentServerTimesOutWithinTheConfiguredBound) {
  Set("TransferTimeoutMs", "1000");
  {
    // Not a byte after the request: the open fails, after one request.
    RawServer server({RawServer::ReplyThenStall("")});
    auto start = Clock::now();
    // CURLcode 28 is CURLE_OPERATION_TIMEDOUT. The lower bound below shows that the manager really
    // waited for the server, and the single connection that a time-out is not retried.
    EXPECT_EQ("error " + std::to_string(kTransport + 28), Fetch(server.Url("/silent")));
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 8000);
    EXPECT_EQ(1, server.connections());
  }
  {
    // Headers and part of the body, then silence: the read fails.
    RawServer server({RawServer::ReplyThenStall(
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes")});
    int handle = 0;
    int error = -1;
    auto start = Clock::now();
    ASSERT_NE(0, Open(server.Url("/stalls"), &handle, &error));
    char buffer[1000];
    int count = 5;
    ASSERT_NE(0, http()->ReadFileData(handle, buffer, &count, &error));
    EXPECT_EQ("first", std::string(buffer, 5));
    // Of the 11 bytes sent, 6 are left. The read can neither be filled nor reach the end of the
    // announced 1000 bytes, so it waits until the time-out and fails. The handle stays open after
    // that and still has to be closed.
    count = 995;
    EXPECT_EQ(0, http()->ReadFileData(handle, buffer, &count, &error));
    EXPECT_EQ(kTransport + 28, error);
    EXPECT_LT(MsSince(start), 8000);
    EXPECT_EQ(1, http()->CloseFile(handle));
  }
}

TEST_F(HttpRequestMgrTest, KeepAliveConnectionIsReused) {
  HttpServer server;
  std::mutex mutex;
  std::vector<int> clientPorts;
  server.routes().Get("/again", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    // The client's port stands for the connection: two requests with the same remote port came
    // over the same one. The count of requests also seeds the body, so the second fetch cannot
    // pass with the first one's bytes.
    clientPorts.push_back(req.remote_port);
    res.set_content(Body(3000, static_cast<int>(clientPorts.size())), "text/plain");
  });
  server.Start();
  EXPECT_EQ(Body(3000, 1), Fetch(server.Url("/again"), 4096));
  EXPECT_EQ(Body(3000, 2), Fetch(server.Url("/again"), 4096));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(2u, clientPorts.size());
  EXPECT_EQ(clientPorts[0], clientPorts[1]) << "the second request came on a new connection";
}

// /hop/N redirects to /hop/N-1; /hop/0 answers "arrived".
void AddHopRoute(HttpServer* server) {
  server->routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
}

// Requests to one origin share a kept connection and its handle: each still
// gets the settings of its own time, and one closed half-read leaves
// nothing behind for the next.
TEST_F(HttpRequestMgrTest, RequestsOnAKeptConnectionStandAlone) {
  const std::string big = Body(300000, 5);
  HttpServer server;
  AddHopRoute(&server);
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.routes().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("small", "text/plain");
  });
  server.Start();

  struct Step {
    const char* maxRedirects;
    std::string expected;
  };
  // /hop/3 takes three redirects, so a limit of 3 arrives and limits of 2 and 0 fail with CURLcode
  // 47, CURLE_TOO_MANY_REDIRECTS. Going up and down shows that a kept handle does not hold on to
  // the limit of an earlier request.
  const Step steps[] = {
      {"3", "arrived"},
      {"2", "error " + std::to_string(kTransport + 47)},
      {"3", "arrived"},
      {"0", "error " + std::to_string(kTransport + 47)},
  };
  for (const Step& step : steps) {
    Set("MaxRedirects", step.maxRedirects);
    EXPECT_EQ(step.expected, Fetch(server.Url("/hop/3"))) << "MaxRedirects " << step.maxRedirects;
  }
  Set("MaxRedirects", "3");

  // Closed while the body is still coming (the transfer waits for the
  // reader), then the next requests.
  int handle = 0;
  int error = -1;
  ASSERT_NE(0, Open(server.Url("/big"), &handle, &error));
  char buffer[10];
  int count = 10;
  ASSERT_NE(0, http()->ReadFileData(handle, buffer, &count, &error));
  EXPECT_EQ(big.substr(0, 10), std::string(buffer, 10));
  // Only 10 of the 300000 bytes have been read. The fetches that follow must get their own
  // replies, not the rest of this one, and /big must come whole again.
  EXPECT_EQ(1, http()->CloseFile(handle));
  EXPECT_EQ("small", Fetch(server.Url("/small")));
  EXPECT_EQ(big, Fetch(server.Url("/big"), 4096));
  EXPECT_EQ("small", Fetch(server.Url("/small")));
}

TEST_F(HttpRequestMgrTest, OnlyHttpSchemesAndFewRedirects) {
  HttpServer server;
  AddHopRoute(&server);
  server.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  server.Start();

  struct Case {
    std::string url;
    std::string expected;
  };
  // CURLcode 1 is CURLE_UNSUPPORTED_PROTOCOL. It shows that the scheme itself was turned down, in
  // the URL given and in the target of a redirect alike; an attempt to connect to a port where
  // nothing listens would give 7 instead.
  const Case cases[] = {
      {server.Url("/hop/3"), "arrived"},  // three redirects are followed
      {server.Url("/hop/4"), "error " + std::to_string(kTransport + 47)},  // too many
      {server.Url("/to-file"), "error " + std::to_string(kTransport + 1)},
      {"file:///etc/hostname", "error " + std::to_string(kTransport + 1)},
      {"ftp://127.0.0.1:1/file", "error " + std::to_string(kTransport + 1)},
      {"gopher://127.0.0.1:1/", "error " + std::to_string(kTransport + 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Fetch(c.url)) << c.url;
}

TEST_F(HttpRequestMgrTest, PostDataMakesAPost) {
  HttpServer server;
  server.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("posted " + req.body, "text/plain");
  });
  server.routes().Get("/echo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("got", "text/plain");
  });
  server.Start();
  int handle = 0;
  int error = -1;
  // The length is given because the data holds a zero byte, at which a plain C string would end:
  // six characters, the zero and z make 8. With the seven of "posted " in front the reply has 15.
  ASSERT_NE(0, Open(server.Url("/echo"), &handle, &error, std::string("a=1&b=\0z", 8)));
  EXPECT_EQ(std::string("posted a=1&b=\0z", 15), ReadAll(handle, 100));
  http()->CloseFile(handle);
  // The same path without post data must reach the GET route, so nothing of the POST before it may
  // carry over.
  EXPECT_EQ("got", Fetch(server.Url("/echo")));
}

TEST_F(HttpRequestMgrTest, ManyHandlesOnManyThreads) {
  HttpServer server;
  server.routes().Get(R"(/item/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.set_content(Body(static_cast<std::size_t>(n * 97 % 50000), n), "application/octet-stream");
  });
  server.Start();

  constexpr int kThreads = 12;
  constexpr int kRounds = 6;
  constexpr int kOpenAtOnce = 3;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Several handles open at once, read in turns.
        int handles[kOpenAtOnce];
        std::string bodies[kOpenAtOnce];
        bool done[kOpenAtOnce] = {};
        int ids[kOpenAtOnce];
        for (int h = 0; h < kOpenAtOnce; ++h) {
          // Each thread has a range of 100 numbers and uses 18 of them, so no two requests of the
          // test ask for the same item. Thread 2, round 5, h 1 gives 217, whose body has 217 x 97
          // = 21049 bytes.
          ids[h] = 1 + t * 100 + round * kOpenAtOnce + h;
          int error = 0;
          if (!http()->OpenFile(server.Url("/item/" + std::to_string(ids[h])), 0, "", "threads",
                                &handles[h], &error, 0)) {
            // Failures are counted in an atomic and checked once after the threads are joined. A
            // failed open is marked done, so that its handle is neither read nor closed.
            ++wrong;
            done[h] = true;
          }
        }
        for (int left = kOpenAtOnce; left > 0;) {
          for (int h = 0; h < kOpenAtOnce; ++h) {
            if (done[h]) continue;
            char buffer[1500];
            // Reads of 1000, 1250 and 1500 bytes, the largest of which just fits the buffer, keep
            // the handles at different places in their bodies while they take turns.
            int count = 1000 + h * 250;
            int error = 0;
            if (!http()->ReadFileData(handles[h], buffer, &count, &error)) {
              ++wrong;
              // A count of 0 makes the failed read look like the end of the body, so the handle is
              // still closed below and the loop goes on to the others.
              count = 0;
            }
            bodies[h].append(buffer, static_cast<std::size_t>(count));
            if (count < 1000 + h * 250) {
              done[h] = true;
              http()->CloseFile(handles[h]);
              if (bodies[h] != Body(static_cast<std::size_t>(ids[h] * 97 % 50000), ids[h])) ++wrong;
              --left;
            }
          }
          // left is not lowered for a handle whose open failed, so it would not reach 0 in that
          // case. This test ends the loop once all handles are done.
          if (std::all_of(std::begin(done), std::end(done), [](bool d) { return d; })) break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// What the failure observer was told, in order.
struct NotedFailures {
  static void Note(void* context, const zqhttp::RequestFailure& failure) {
    auto* self = static_cast<NotedFailures*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->noted.push_back(std::string(failure.whileReading ? "read " : "open ") + failure.url +
                          " " + std::to_string(failure.errorCode));
  }
  std::vector<std::string> Taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return noted;
  }
  std::mutex mutex;
  std::vector<std::string> noted;
};

TEST_F(HttpRequestMgrTest, FailureObserverHearsOfEachFailedOpenAndReadOnce) {
  // A port of 127.0.0.1 that nothing listens on: bound, never listened to.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/refused";
  std::string withCredentials = refused;
  withCredentials.insert(std::string("http://").size(), "user:s3cret@");
  // A body that ends before its Content-Length.
  RawServer server({RawServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort")});

  NotedFailures failures;
  // The manager is given a bare pointer to a local object, so the observer has to be taken off
  // again before the test returns.
  zqhttp::SetFailureObserver(&NotedFailures::Note, &failures);
  int handle = -1;
  int error = -1;
  EXPECT_EQ(0, Open(withCredentials, &handle, &error));
  EXPECT_EQ(kTransport + 7, error);
  ASSERT_NE(0, Open(server.Url("/short"), &handle, &error));
  char buffer[1000];
  int count = static_cast<int>(sizeof buffer);
  EXPECT_EQ(0, http()->ReadFileData(handle, buffer, &count, &error));
  // Kept aside because the calls below write to error again. The observer must have been told the
  // same code as the caller.
  const int readError = error;
  EXPECT_NE(0, readError);
  EXPECT_EQ(1, http()->CloseFile(handle));
  // Calls that make no request are no failures of one.
  EXPECT_EQ(0, http()->OpenFile(refused, 0, "", "", nullptr, &error, 0));
  count = 1;
  EXPECT_EQ(0, http()->ReadFileData(987654, buffer, &count, &error));
  zqhttp::SetFailureObserver(nullptr, nullptr);
  // This open fails like the first one but comes after the observer was removed, so it must leave
  // no entry in the list below.
  EXPECT_EQ(0, Open(refused, &handle, &error));
  close(fd);

  // The first open was made with the credentials in its URL, yet the observer is expected to see
  // the URL without them.
  EXPECT_EQ((std::vector<std::string>{"open " + refused + " " + std::to_string(kTransport + 7),
                                      "read " + server.Url("/short") + " " +
                                          std::to_string(readError)}),
            failures.Taken());
}

// At most 16 ended transfers keep their connections for later requests:
// of 17 closed at once, one connection is lost.
TEST_F(HttpRequestMgrTest, SixteenIdleConnectionsAreKept) {
  RawServer server({RawServer::KeepAliveReplies("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  const std::string url = server.Url("/idle");
  auto openAllThenCloseAll = [&](int count) {
    std::vector<int> handles;
    for (int i = 0; i < count; ++i) {
      int handle = 0;
      int error = -1;
      EXPECT_NE(0, Open(url, &handle, &error)) << error;
      // The reply is read to its end, so that the transfer is over and its connection fit to be
      // kept. The handle stays open until all have been opened, so none of them can take over
      // another's connection.
      EXPECT_EQ("ok", ReadAll(handle, 100));
      handles.push_back(handle);
    }
    for (int handle : handles) EXPECT_EQ(1, http()->CloseFile(handle));
  };
  openAllThenCloseAll(17);
  ASSERT_EQ(17, server.connections());
  openAllThenCloseAll(17);
  // The first round made 17 connections, of which 16 were kept. The second takes those 16 and
  // makes one more, 17 + 1 = 18. Its closes leave 16 again, enough for the last round to need no
  // new one.
  EXPECT_EQ(18, server.connections()) << "16 connections reused, one made anew";
  openAllThenCloseAll(16);
  EXPECT_EQ(18, server.connections());
}

// Each count setting on both sides of its range's edges: values beyond
// the range are clamped, a value that is not an integer selects the
// default.
TEST_F(HttpRequestMgrTest, RedirectAndRetryCountsAtTheEdgesOfTheirRanges) {
  HttpServer server;
  AddHopRoute(&server);
  server.Start();
  struct RedirectCase {
    const char* maxRedirects;
    int followed;  // hops that arrive; one more fails
  } const redirects[] = {
      {"0", 0}, {"-1", 0}, {"1", 1}, {"3", 3}, {"not a number", 3}, {"20", 20}, {"21", 20},
      {"2147483647", 20},
  };
  for (const RedirectCase& c : redirects) {
    SCOPED_TRACE(std::string("MaxRedirects ") + c.maxRedirects);
    Set("MaxRedirects", c.maxRedirects);
    // Each row is checked on both sides of its limit: for "21", clamped to 20, /hop/20 arrives and
    // /hop/21 fails.
    EXPECT_EQ("arrived", Fetch(server.Url("/hop/" + std::to_string(c.followed))));
    EXPECT_EQ("error " + std::to_string(kTransport + 47),
              Fetch(server.Url("/hop/" + std::to_string(c.followed + 1))));
  }
  Set("MaxRedirects", "3");

  struct RetryCase {
    const char* maxRetries;
    int requests;  // against a server that answers 503 every time
  } const retries[] = {
      {"0", 1}, {"-1", 1}, {"1", 2}, {"2", 3}, {"3", 3}, {"not a number", 3},
  };
  // The rows make 13 requests in all, far fewer than 1000, so every one of them is answered with
  // 503.
  FlakyServer flaky(1000, 503, "");
  for (const RetryCase& c : retries) {
    SCOPED_TRACE(std::string("MaxRetries ") + c.maxRetries);
    Set("MaxRetries", c.maxRetries);
    // One server serves all rows and its count runs on, so each row is judged by the difference:
    // one request plus the retries allowed, which "3" does not raise above two.
    const int before = flaky.requests();
    EXPECT_EQ("error 503", Fetch(flaky.server.Url("/flaky")));
    EXPECT_EQ(c.requests, flaky.requests() - before);
  }
  Set("MaxRetries", "2");
}

// A retry is made only when at least 200 ms of the time-out are left after
// its wait: a wait that leaves some 900 ms less the first request's time is
// made, one that leaves some 150 ms less that is not (the request fails at
// once, without the wait).
TEST_F(HttpRequestMgrTest, RetryOnlyWhenItsWaitLeavesEnoughOfTheTimeOut) {
  Set("TransferTimeoutMs", "1500");
  struct Case {
    const char* retryDelayMs;
    std::string expected;
    int requests;
  } const cases[] = {{"600", "finally", 2}, {"1350", "error 503", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("RetryDelayMs ") + c.retryDelayMs);
    Set("RetryDelayMs", c.retryDelayMs);
    FlakyServer flaky(1, 503, "");
    const auto start = Clock::now();
    EXPECT_EQ(c.expected, Fetch(flaky.server.Url("/flaky")));
    EXPECT_EQ(c.requests, flaky.requests());
    if (c.requests == 1) {
      // The bound is below the delay of 1350 ms, so a manager that waited and only then gave up
      // would be noticed.
      EXPECT_LT(MsSince(start), 1200) << "waited for a retry it did not make";
    }
  }
}

// Reads around the size of the body buffer (64 KiB) deliver every byte
// asked for until the body ends.
TEST_F(HttpRequestMgrTest, ReadsAroundTheBodyBufferSizeDeliverAllTheyAskFor) {
  // 262149 bytes. The first three reads are one byte short of the buffer's size, equal to it and
  // one byte over, together 3 x 65536; the fourth takes 65536 more and leaves 5 for the last.
  const std::string body = Body(4 * 65536 + 5, 9);
  HttpServer server;
  server.routes().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.Start();
  int handle = 0;
  int error = -1;
  ASSERT_NE(0, Open(server.Url("/body"), &handle, &error));
  std::string got;
  std::vector<char> buffer(3 * 65536);
  const std::vector<int> wanted = {65535, 65536, 65537, 65536, 65536};
  const std::vector<int> delivered = {65535, 65536, 65537, 65536, 5};
  std::vector<int> counts;
  for (int want : wanted) {
    int count = want;
    ASSERT_NE(0, http()->ReadFileData(handle, buffer.data(), &count, &error)) << error;
    counts.push_back(count);
    got.append(buffer.data(), static_cast<std::size_t>(count));
  }
  EXPECT_EQ(delivered, counts);
  EXPECT_EQ(body, got);
  EXPECT_EQ(1, http()->CloseFile(handle));
}

// The callers' mistakes that IHttpRequestMgr.h says it survives: null
// pointers, negative counts, unknown or closed handles. Each fails without
// a request and without touching the open handle.
TEST_F(HttpRequestMgrTest, CallersMistakesFailWithoutARequest) {
  HttpServer server;
  std::atomic<int> requests{0};
  server.routes().Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("0123456789", "text/plain");
  });
  server.Start();
  const std::string url = server.Url("/ok");
  int handle = -1;
  int error = -1;
  EXPECT_EQ(0, http()->OpenFile(url, 0, "", "", nullptr, &error, 0));
  // The handle went in as -1, so the 0 checked next was written by the call itself, although it
  // failed for want of a place for the error.
  EXPECT_EQ(0, http()->OpenFile(url, 0, "", "", &handle, nullptr, 0));
  EXPECT_EQ(0, handle) << "the handle is set to 0";
  EXPECT_EQ(0, http()->OpenFile(url, 0, "", "", nullptr, nullptr, 0));
  EXPECT_EQ(0, requests.load());

  ASSERT_NE(0, Open(url, &handle, &error));
  ASSERT_EQ(1, requests.load());
  char buffer[16];
  struct ReadCase {
    const char* name;
    int handle;
    char* buffer;
    int count;
  } const reads[] = {
      {"unknown handle", handle + 1000, buffer, 4},
      {"handle 0", 0, buffer, 4},
      {"negative handle", -1, buffer, 4},
      {"negative count", handle, buffer, -1},
      {"most negative count", handle, buffer, INT_MIN},
      {"null buffer with a count", handle, nullptr, 4},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.name);
    // The call sets the count to 0 when it fails, so it works on a copy and the table stays
    // constant. The error is reset as well, or the code left by the row before could pass for this
    // one's.
    int count = c.count;
    error = -1;
    EXPECT_EQ(0, http()->ReadFileData(c.handle, c.buffer, &count, &error));
    // CURLcode 43 is CURLE_BAD_FUNCTION_ARGUMENT, reported here by the manager for a mistake found
    // before any transfer is touched.
    EXPECT_EQ(kTransport + 43, error);
    EXPECT_EQ(0, count);
  }
  error = -1;
  EXPECT_EQ(0, http()->ReadFileData(handle, buffer, nullptr, &error));
  EXPECT_EQ(kTransport + 43, error);
  int count = 4;
  EXPECT_EQ(0, http()->ReadFileData(handle + 1000, buffer, &count, nullptr));
  long long length = 0;
  int status = 0;
  EXPECT_EQ(0, http()->GetContentLength(handle, nullptr));
  EXPECT_EQ(0, http()->GetContentLength(handle + 1000, &length));
  EXPECT_EQ(0, http()->GetStatusCode(handle, nullptr));
  EXPECT_EQ(0, http()->GetStatusCode(handle + 1000, &status));
  for (int other : {0, -1, handle + 1000}) EXPECT_EQ(0, http()->CloseFile(other)) << other;

  // The handle is as it was: a read of nothing, then the whole body.
  count = 0;
  // A null buffer is accepted when no bytes are asked for; the same pointer with a count of 4 was
  // refused above.
  EXPECT_NE(0, http()->ReadFileData(handle, nullptr, &count, &error));
  EXPECT_EQ(0, count);
  // Getting all ten digits shows that none of the refused reads took anything from the body.
  EXPECT_EQ("0123456789", ReadAll(handle, 100));
  EXPECT_EQ(1, http()->CloseFile(handle));
  EXPECT_EQ(0, http()->CloseFile(handle));
  EXPECT_EQ(1, requests.load());
}

}  // namespace
