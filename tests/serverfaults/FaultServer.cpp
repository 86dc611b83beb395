/*
 * Runs a loopback HTTP server whose answers, and ways of failing to answer, come from a script.
 * One thread accepts connections and gives each its own handler thread, which reads a request
 * head, records its target and hands the connection to the current script. The mutex guards the
 * script, targets, count and handler list. Two pipes carry stop signals: one ends the accept loop,
 * the other wakes the handlers' waits so that EndRow can join them.
 */
#include "FaultServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace serverfaults {
namespace {

// How long a connection may take to send its request head.
constexpr int kHeadTimeoutMs = 10000;
// Checked before each read of up to 4096 bytes, so the buffer can end slightly above this, and a
// head completed by that last read still counts.
constexpr std::size_t kMaxHead = 64 * 1024;
// How long a reset waits for the peer to acknowledge what was sent.
constexpr int kAckTimeoutMs = 5000;

// Takes the descriptor by reference and leaves -1 in it, so closing twice cannot hit a number the
// system has since reused.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The request target of a head "GET /path?query HTTP/1.1\r\n...".
std::string TargetOf(const std::string& head) {
  std::size_t first = head.find(' ');
  if (first == std::string::npos) return std::string();
  std::size_t second = head.find(' ', first + 1);
  std::size_t lineEnd = head.find("\r\n");
  // Both spaces must lie in the request line; a space found in a later header gives an empty
  // target.
  if (second == std::string::npos || second > lineEnd) return std::string();
  return head.substr(first + 1, second - first - 1);
}

}  // namespace

Connection::Connection(FaultServer* server, int fd) : server_(server), fd_(fd) {}

// Takes one head off the front of received_ and leaves any bytes after it for the next call, so
// requests sent back to back are not lost. The deadline covers the whole head: a client sending
// slowly does not extend it.
bool Connection::ReadHead() {
  target_.clear();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
  std::size_t end = received_.find("\r\n\r\n");
  while (fd_ >= 0 && end == std::string::npos && received_.size() < kMaxHead) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || server_->WaitForStopOr(fd_, static_cast<int>(left)) != 2) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    end = received_.find("\r\n\r\n");
  }
  if (end == std::string::npos) return false;
  // Keeps the first of the two final line breaks, because TargetOf needs one even without headers:
  // "GET /a HTTP/1.1" has its spaces at 3 and 6, which gives "/a".
  target_ = TargetOf(received_.substr(0, end + 2));
  received_.erase(0, end + 4);
  return true;
}

Connection::~Connection() { Close(); }

// True means the kernel took all the bytes, not that the peer has read them.
bool Connection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // Waits for room rather than blocking in send(), so that a client that
    // stops reading cannot keep EndRow from ending the row.
    if (server_->WaitForStopOr(fd_, -1, POLLOUT) != 2) return false;
    ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

void Connection::Trickle(const std::string& bytes, int intervalMs) {
  for (char byte : bytes) {
    if (!Send(std::string(1, byte))) return;
    // Passing no descriptor makes this a pure pause, which only the stop signal cuts short; input
    // from the client does not.
    if (server_->WaitForStopOr(-1, intervalMs) == 1) return;
  }
}

// Sends whole chunks, so the total rounds up: a maxBytes of 100000 sends 131072 bytes.
void Connection::Flood(std::size_t maxBytes) {
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < maxBytes; sent += chunk.size()) {
    if (server_->WaitForStopOr(-1, 0) == 1 || !Send(chunk)) return;
  }
}

// Reads and discards input, since unread data would make every poll return at once and would hide
// the peer's close.
void Connection::HoldSilent() {
  char scratch[4096];
  while (fd_ >= 0 && server_->WaitForStopOr(fd_, -1) == 2) {
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer closed
  }
}

void Connection::Close() { CloseFd(fd_); }

void Connection::Reset() {
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckTimeoutMs);
  int unacknowledged = 0;
  // The close below drops whatever is still queued, so this polls every 2 ms until the peer has
  // acknowledged everything sent before the reset.
  while (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    if (server_->WaitForStopOr(-1, 2) == 1) break;
  }
  // Lingering for zero seconds makes close send a reset instead of the normal end of stream.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  CloseFd(fd_);
}

FaultServer::FaultServer() {
  if (::pipe(acceptWake_) != 0 || ::pipe(rowStop_) != 0) return;
  Listen();
}

FaultServer::~FaultServer() {
  // Accepting ends first so that no handler can start after EndRow has joined them; the pipes
  // close last because both kinds of thread poll them.
  StopAccepting();
  EndRow();
  CloseFd(acceptWake_[0]);
  CloseFd(acceptWake_[1]);
  CloseFd(rowStop_[0]);
  CloseFd(rowStop_[1]);
}

bool FaultServer::Listen() {
  if (listenFd_ >= 0) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  // Keeping the port that was bound lets a Listen after StopListening come back on the same one.
  port_ = ntohs(address.sin_port);
  listenFd_ = fd;
  acceptor_ = std::thread(&FaultServer::AcceptLoop, this);
  return true;
}

void FaultServer::StopListening() {
  // A listening socket that is shut down refuses connections from this
  // moment on; the accept loop sees it and ends.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  StopAccepting();
}

void FaultServer::StopAccepting() {
  if (acceptor_.joinable()) {
    char byte = 1;
    if (::write(acceptWake_[1], &byte, 1) != 1) {
      // The loop also ends when the listening socket is shut down.
      if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    }
    acceptor_.join();
    // Empties the pipe, or the accept loop of the next Listen would end at once.
    pollfd wake{acceptWake_[0], POLLIN, 0};
    while (::poll(&wake, 1, 0) > 0 && ::read(acceptWake_[0], &byte, 1) == 1) {
    }
  }
  // Closed only after the join, as the loop still polls this descriptor.
  CloseFd(listenFd_);
}

void FaultServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {acceptWake_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
    handlers_.emplace_back(&FaultServer::Serve, this, fd);
  }
}

void FaultServer::Serve(int fd) {
  Connection connection(this, fd);
  while (connection.ReadHead()) {
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(connection.target());
      // Copied so that it runs without the lock; SetScript therefore affects the next request, not
      // one in progress.
      script = script_;
    }
    // Cleared before each request: a script must set it every time to keep the connection open.
    connection.keepAlive_ = false;
    if (script) script(connection);
    if (!connection.keepAlive_) return;
  }
}

void FaultServer::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

// The stop byte stays unread until all handlers are joined, so one byte wakes every one of them.
void FaultServer::EndRow() {
  char byte = 1;
  const bool signalled = rowStop_[1] >= 0 && ::write(rowStop_[1], &byte, 1) == 1;
  for (;;) {
    std::vector<std::thread> handlers;
    {
      // Swapped out and joined without the lock, which Serve needs to finish. The loop repeats
      // because the acceptor may add handlers meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      handlers.swap(handlers_);
    }
    if (handlers.empty()) break;
    for (std::thread& handler : handlers) handler.join();
  }
  if (signalled && ::read(rowStop_[0], &byte, 1) != 1) {
    // Nothing to drain: the byte written above is the only one.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.clear();
  connections_ = 0;
}

std::vector<std::string> FaultServer::Targets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

int FaultServer::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// Returns 0 on time-out or poll failure, 1 on stop and 2 when fd has an event, which includes
// errors and hang-ups. Stop wins if both are ready. A negative ms waits without limit.
int FaultServer::WaitForStopOr(int fd, int ms, short events) {
  pollfd fds[2] = {{rowStop_[0], POLLIN, 0}, {fd, events, 0}};
  const nfds_t count = fd >= 0 ? 2 : 1;
  for (;;) {
    int ready = ::poll(fds, count, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    if ((fds[0].revents & POLLIN) != 0) return 1;
    return 2;
  }
}

}  // namespace serverfaults
