// songcache serve: the local search server, until SIGINT or SIGTERM.
#include <atomic>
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
#endif

#ifndef ZQ_SAMPLE_CATALOG
#define ZQ_SAMPLE_CATALOG "data/sample-catalog.txt"
#endif

namespace songcache {

const char kServeUsage[] =
    "usage: songcache serve [--catalog FILE] [--bind ADDR] [--port N]\n"
    "                       [--records-per-frame N]\n"
    "\n"
    "Runs the local search server: GET /r.s?stype=musicinfo&itemset=music_2014&ids=...\n"
    "answers with the catalog's records of the ids, in zlib frames. Prints\n"
    "\"listening on ADDR:PORT\" as the first line of standard output, logs one line\n"
    "per request to standard error, and stops cleanly on SIGINT or SIGTERM.\n"
    "\n"
    "  --catalog FILE         the catalog (default " ZQ_SAMPLE_CATALOG ")\n"
    "  --bind ADDR            the address to listen on (default 127.0.0.1)\n"
    "  --port N               the port (default: the library's built-in one;\n"
    "                         0 picks a free port)\n"
    "  --records-per-frame N  records per frame (default 4)\n";

namespace {

#if defined(_WIN32)

SearchServer* volatile runningServer = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  SearchServer* server = runningServer;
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

// The server that SIGINT and SIGTERM stop, while one runs.
std::atomic<SearchServer*> runningServer{nullptr};
sigset_t stopSignals;

// Blocks SIGINT and SIGTERM in this thread and every thread started after
// it (the server's threads included) and takes them on a thread of its
// own, which stops the server.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  }
  void Watch(SearchServer* server) {
    runningServer = server;
    std::thread([] {
      int signal = 0;
      if (sigwait(&stopSignals, &signal) != 0) return;
      std::cerr << "serve: stopping on signal " << signal << "\n";
      SearchServer* server = runningServer.load();
      if (server != nullptr) server->Stop();
    }).detach();
  }
  ~StopOnSignals() { runningServer = nullptr; }
};

#endif

}  // namespace

int ServeCommand(const GlobalOptions& /*global*/, const Args& args) {
  std::string catalogPath = ZQ_SAMPLE_CATALOG;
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

  const Catalog catalog = Catalog::Load(catalogPath);
  // Before the server starts its threads, so that they inherit the mask.
  StopOnSignals signals;
  SearchServer server(catalog, recordsPerFrame, std::cerr);
  const int bound = server.Bind(address, port);
  if (bound < 0) {
    throw CommandError("cannot listen on " + address + ":" + std::to_string(port));
  }
  std::cerr << "serve: " << catalog.records().size() << " records from " << catalogPath << "\n";
  std::cout << "listening on " << address << ":" << bound << std::endl;
  signals.Watch(&server);
  if (!server.Run()) throw CommandError("the server stopped with an error");
  std::cerr << "serve: stopped\n";
  return 0;
}

}  // namespace songcache
