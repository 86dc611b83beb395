// A server on 127.0.0.1 that accepts every connection and never answers
// (POSIX), for tests of what waits on a search server that has hung.
#ifndef ZQ_TESTS_SUPPORT_SILENTSERVER_H_
#define ZQ_TESTS_SUPPORT_SILENTSERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

// Accepts every connection and never answers, until Release(); port()
// is 0 when it could not listen.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1024) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_) {
          close(connection);
        } else {
          connections_.push_back(connection);
        }
      }
    });
  }
  ~SilentServer() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    Release();
    if (listener_ >= 0) close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // Ends the connections accepted so far (their clients read the end);
  // later ones are kept again until this or Release().
  void CloseAccepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int connection : connections_) close(connection);
    connections_.clear();
  }
  // Ends every connection, and from now on each one once it is accepted:
  // their clients read the end.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    for (int connection : connections_) close(connection);
    connections_.clear();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  bool released_ = false;
};

}  // namespace testsupport

#endif  // ZQ_TESTS_SUPPORT_SILENTSERVER_H_
