// songcache serve: the local search server, until SIGINT or SIGTERM.
#include <atomic>
#include <filesystem>
#include <system_error>
#include <iostream>
#include <thread>

#include "Args.h"
#include "Catalog.h"
#include "Commands.h"
#include "SearchServer.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#endif

namespace songcache {

const char kServeUsage[] =
    "usage: songcache serve [--catalog FILE] [--bind ADDR] [--port N]\n"
    "                       [--records-per-frame N]\n"
    "\n"
    "Runs the local search server: GET /r.s?stype=musicinfo&itemset=music_2014&ids=...\n"
    "answers with the catalog's records of the ids, in zlib frames; other\n"
    "methods get 405. Prints \"listening on ADDR:PORT\" (the port it got; an IPv6\n"
    "address in brackets), which --server takes as it is, as the first line of\n"
    "standard output, and logs one line per request to standard error, with the\n"
    "client and the time. SIGINT or SIGTERM stops it once the requests under way\n"
    "are answered; a second signal ends it at once. A port in use, an address\n"
    "that cannot be bound and a catalog that cannot be read are errors (exit\n"
    "status 1); an empty catalog gets a warning.\n"
    "\n"
    "  --catalog FILE         the catalog (default: the sample catalog,\n"
    "                         ../share/zqsongcache/sample-catalog.txt from the\n"
    "                         program's directory)\n"
    "  --bind ADDR            the address to listen on (default 127.0.0.1)\n"
    "  --port N               the port (default: the library's built-in one;\n"
    "                         0 picks a free port)\n"
    "  --records-per-frame N  records per frame (default 4)\n";

namespace {

#if defined(_WIN32)

std::atomic<SearchServer*> runningServer{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD) {
  SearchServer* server = runningServer.load();
  if (server != nullptr) server->Stop();
  return TRUE;
}

// Stops the server on Ctrl+C and the other console events.
class StopOnSignals {
 public:
  StopOnSignals() {}
  void Watch(SearchServer* server) {
    runningServer = server;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }
  ~StopOnSignals() {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    runningServer = nullptr;
  }
};

#else

// Blocks SIGINT and SIGTERM in this thread and every thread started after
// it (the server's threads included) and takes them on a thread of its
// own. The first one stops the server: it takes no new connection, the
// requests under way are answered, and then the process ends, also while
// idle keep-alive connections would hold the server's threads for their
// time-out. A second signal ends the process at once. Make it after the
// server and before the server's threads; it is joined before the server
// is destroyed.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void Watch(SearchServer* server) {
    watcher_ = std::thread([this, server] {
      int signal = 0;
      const bool got = sigwait(&signals_, &signal) == 0;
      signalled_ = true;
      if (!got || finishing_) return;
      // From now on a signal takes its default action on this thread.
      std::signal(SIGINT, SIG_DFL);
      std::signal(SIGTERM, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
      std::cerr << "serve: stopping on signal " << signal << "\n";
      server->Stop();
      const bool answered = server->WaitForRequests(kRequestGraceMs);
      // Run() returns on its own unless an idle connection holds a thread.
      for (int i = 0; i < kIdleGraceMs / 5 && !finishing_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (finishing_) return;
      std::cerr << (answered ? "serve: stopped, idle connections closed\n"
                             : "serve: stopped, requests still under way were dropped\n")
                << std::flush;
      std::cout.flush();
      std::_Exit(0);
    });
  }
  ~StopOnSignals() {
    if (!watcher_.joinable()) return;
    // Wakes the watcher if no signal came (the server ended on its own).
    finishing_ = true;
    if (!signalled_) pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
  }

 private:
  static constexpr int kRequestGraceMs = 10000;
  static constexpr int kIdleGraceMs = 100;
  sigset_t signals_;
  std::atomic<bool> finishing_{false};
  std::atomic<bool> signalled_{false};
  std::thread watcher_;
};

#endif

}  // namespace

// The sample catalog beside the program: PREFIX/share/zqsongcache for
// PREFIX/bin/songcache, installed or in the build tree. Empty when the
// program's path is unknown.
static std::string DefaultCatalogPath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string();
  return (program.parent_path().parent_path() / "share" / "zqsongcache" / "sample-catalog.txt")
      .string();
}

int ServeCommand(const GlobalOptions& /*global*/, const Args& args) {
  std::string catalogPath = DefaultCatalogPath();
  std::string address = "127.0.0.1";
  int port = DefaultServePort();
  int recordsPerFrame = 4;
  const ParsedArgs parsed = ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (name == "--catalog") {
      catalogPath = value.Value();
    } else if (name == "--bind") {
      address = value.Value();
    } else if (name == "--port") {
      port = static_cast<int>(value.Integer(0, 65535));
    } else if (name == "--records-per-frame") {
      recordsPerFrame = static_cast<int>(value.Integer(1, 1000000));
    } else {
      UnknownOption(name);
    }
  });
  if (parsed.help) {
    std::cout << kServeUsage;
    return 0;
  }
  if (!parsed.operands.empty()) throw UsageError("serve takes no operands");
#if !ZQ_HAVE_HTTPLIB
  throw CommandError("this songcache was built without the search server");
#endif

  if (catalogPath.empty()) {
    throw CommandError("the program's directory is unknown, so is the sample catalog: give --catalog");
  }
  const Catalog catalog = Catalog::Load(catalogPath);
  if (catalog.records().empty()) {
    std::cerr << "serve: warning: the catalog " << catalogPath
              << " holds no record: every rid is answered with no record\n";
  }
  SearchServer server(catalog, recordsPerFrame, std::cerr);
  // Before the server starts its threads, so that they inherit the mask.
  StopOnSignals signals;
  std::string why;
  const int bound = server.Bind(address, port, &why);
  if (bound < 0) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    throw CommandError("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  std::cerr << "serve: " << catalog.records().size()
            << (catalog.records().size() == 1 ? " record" : " records") << " from " << catalogPath
            << "\n";
  // As a URL takes it, for --server: an IPv6 address in brackets.
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::cout << "listening on " << host << ":" << bound << std::endl;
  signals.Watch(&server);
  if (!server.Run()) throw CommandError("the server stopped with an error");
  std::cerr << "serve: stopped\n";
  return 0;
}

}  // namespace songcache
