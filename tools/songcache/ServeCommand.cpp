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
    "  --catalog FILE         the catalog (default: the installed sample catalog,\n"
    "                         share/zqsongcache/sample-catalog.txt beside the program,\n"
    "                         else " ZQ_SAMPLE_CATALOG ")\n"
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
// own, which stops the server. Make it after the server and before the
// server's threads; it is joined before the server is destroyed.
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
      if (sigwait(&signals_, &signal) != 0 || finishing_) return;
      std::cerr << "serve: stopping on signal " << signal << "\n";
      server->Stop();
    });
  }
  ~StopOnSignals() {
    if (!watcher_.joinable()) return;
    // Wakes the watcher if no signal came (the server ended on its own).
    finishing_ = true;
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
  }

 private:
  sigset_t signals_;
  std::atomic<bool> finishing_{false};
  std::thread watcher_;
};

#endif

}  // namespace

// The sample catalog of an installed songcache (PREFIX/bin/songcache and
// PREFIX/share/zqsongcache/sample-catalog.txt), else the source tree's.
static std::string DefaultCatalogPath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path installed =
        program.parent_path().parent_path() / "share" / "zqsongcache" / "sample-catalog.txt";
    if (std::filesystem::is_regular_file(installed, error)) return installed.string();
  }
  return ZQ_SAMPLE_CATALOG;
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

  const Catalog catalog = Catalog::Load(catalogPath);
  SearchServer server(catalog, recordsPerFrame, std::cerr);
  // Before the server starts its threads, so that they inherit the mask.
  StopOnSignals signals;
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
