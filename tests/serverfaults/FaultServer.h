// A misbehaving HTTP server on raw sockets, bound to 127.0.0.1 on an
// ephemeral port. Every connection gets a thread that reads the request's
// head and hands the connection to the current script, which writes
// whatever bytes it likes, slowly or not at all, and ends the connection
// with a FIN or a reset, or keeps it for the next request.
#ifndef ZQ_TESTS_SERVERFAULTS_FAULTSERVER_H_
#define ZQ_TESTS_SERVERFAULTS_FAULTSERVER_H_

#include <poll.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serverfaults {

class FaultServer;

// One accepted connection, as a script sees it. Every call is safe after
// the connection has ended (it then does nothing).
class Connection {
 public:
  Connection(FaultServer* server, int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The request target ("/r.s?...&ids=A,B"), empty when no whole request
  // head came.
  const std::string& target() const { return target_; }

  // Writes all the bytes; false when the peer is gone.
  bool Send(const std::string& bytes);
  // Writes the bytes one at a time, intervalMs apart, until all are out,
  // the peer is gone or the server stops.
  void Trickle(const std::string& bytes, int intervalMs);
  // Writes filler bytes until the peer is gone, the server stops or
  // maxBytes are out.
  void Flood(std::size_t maxBytes);
  // Says nothing until the peer closes or the server stops.
  void HoldSilent();
  // Ends the connection with a FIN.
  void Close();
  // Once the script returns, the next request on this connection goes to
  // the script too (keep-alive).
  void KeepAlive() { keepAlive_ = true; }
  // Ends the connection with a reset (RST): SO_LINGER of 0, then close.
  // A reset drops what the peer has not acknowledged yet, so it waits
  // first (up to a few seconds) until the peer has acknowledged every
  // byte sent: those stay readable for it before the reset is seen.
  void Reset();

  FaultServer& server() { return *server_; }

 private:
  friend class FaultServer;
  // Reads the next request head; false when none came whole.
  bool ReadHead();

  FaultServer* server_;
  int fd_;
  std::string target_;
  std::string received_;  // bytes after the last head
  bool keepAlive_ = false;
};

using Script = std::function<void(Connection&)>;

class FaultServer {
 public:
  // Binds 127.0.0.1:0 and starts accepting. port() is 0 when that failed.
  FaultServer();
  // Stops: held connections are released, every thread is joined.
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }

  // The script for connections accepted from now on.
  void SetScript(Script script);

  // Ends the connections of the current row: wakes every script that
  // waits, joins their threads, and forgets the targets and counts.
  void EndRow();

  // Stops listening at once: later connections are refused. Listen()
  // starts again on the same port.
  void StopListening();
  bool Listen();

  // Request targets in the order their heads arrived.
  std::vector<std::string> Targets();
  // Connections accepted, with or without a request.
  int Connections();

  // Waits up to ms milliseconds (-1: without limit) for EndRow or the
  // destructor to ask the scripts to finish, or for fd (when not -1) to be
  // ready for events (POLLIN: readable, or closed by the peer). Returns 1
  // when asked to finish, 2 when fd is ready, 0 when the time ran out.
  int WaitForStopOr(int fd, int ms, short events = POLLIN);

 private:
  void AcceptLoop();
  void Serve(int fd);
  void StopAccepting();

  int port_ = 0;
  int listenFd_ = -1;
  // A byte in acceptWake_ ends the accept loop; a byte in rowStop_ (left
  // there until EndRow has joined every script) ends every wait of the
  // scripts.
  int acceptWake_[2] = {-1, -1};
  int rowStop_[2] = {-1, -1};
  std::thread acceptor_;

  std::mutex mutex_;
  Script script_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> targets_;
  int connections_ = 0;
};

}  // namespace serverfaults

#endif  // ZQ_TESTS_SERVERFAULTS_FAULTSERVER_H_
