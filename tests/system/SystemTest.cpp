#include "SystemTest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace systemtest {

namespace {

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set (run the tests through ctest)");
  }
  return value;
}

constexpr int kStartMs = 30000;
constexpr int kStopMs = 30000;

std::atomic<int> serverCounter{0};

}  // namespace

const char kRequestLinePrefix[] = "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3 rid: ";

std::string SongcachePath() { return FromEnvironment("SONGCACHE"); }
std::string SampleCatalogPath() { return ZQ_SAMPLE_CATALOG; }

SearchServerProcess::SearchServerProcess(const std::string& catalog, const std::string& dir,
                                         const std::vector<std::string>& extraArgs) {
  logPath_ = dir + "/server" + std::to_string(++serverCounter) + ".log";
  ProcessOptions options;
  options.args = {SongcachePath(), "serve", "--catalog", catalog, "--port", "0"};
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  options.stderrPath = logPath_;
  process_.reset(new Process(options));
  std::string line;
  if (!process_->ReadLine(&line, kStartMs)) {
    throw std::runtime_error("the search server did not start: " + Log());
  }
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.compare(0, prefix.size(), prefix) != 0) {
    throw std::runtime_error("unexpected first line of the search server: " + line);
  }
  port_ = std::stoi(line.substr(prefix.size()));
}

std::string SearchServerProcess::Log() const { return ReadFile(logPath_); }

std::vector<std::string> SearchServerProcess::SearchRequests() const {
  std::vector<std::string> lines;
  std::istringstream log(Log());
  std::string line;
  while (std::getline(log, line)) {
    static const std::string kSearch = "request GET /r.s ";
    if (line.compare(0, kSearch.size(), kSearch) == 0) lines.push_back(line);
  }
  return lines;
}

int SearchServerProcess::Stop() {
  process_->Signal(SIGTERM);
  int status = -1;
  if (!process_->Wait(kStopMs, &status)) return -1;
  return status;
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

DatabaseLock::DatabaseLock(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot lock " + path + ": " + sqlite3_errmsg(db_));
  }
}

DatabaseLock::~DatabaseLock() {
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

void SystemTest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/songcache-system-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  ASSERT_NE(mkdtemp(buffer.data()), nullptr);
  dir_ = buffer.data();
  cacheDir_ = dir_ + "/cache";
  logDir_ = dir_ + "/log";
  configPath_ = dir_ + "/songcache.ini";
  WriteConfig(5000, 10000);
  // songcache's defaults from the environment and the user's configuration
  // file stay out of the tests (a test that wants them sets them).
  for (const char* name : {"SONGCACHE_CONFIG", "SONGCACHE_SERVER", "SONGCACHE_CACHE_DIR",
                           "SONGCACHE_LOG_DIR"}) {
    unsetenv(name);
  }
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
}

void SystemTest::TearDown() {
  if (HasFailure()) {
    std::cerr << "kept the failed test's files in " << dir_ << "\n";
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void SystemTest::WriteConfig(int connectTimeoutMs, int transferTimeoutMs) {
  WriteFile(configPath_, "[Http]\nConnectTimeoutMs=" + std::to_string(connectTimeoutMs) +
                             "\nTransferTimeoutMs=" + std::to_string(transferTimeoutMs) + "\n");
}

std::vector<std::string> SystemTest::Command(const std::vector<std::string>& args,
                                             const std::string& server) const {
  std::vector<std::string> command = {SongcachePath(), "--cache-dir", cacheDir_, "--log-dir",
                                      logDir_, "--config", configPath_};
  if (!server.empty()) {
    command.push_back("--server");
    command.push_back(server);
  }
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

RunResult SystemTest::Songcache(const std::vector<std::string>& args, const std::string& server,
                                const std::string& stdinPath) {
  return RunProgram(Command(args, server), dir_, stdinPath);
}

std::string SystemTest::SongCacheLog() const { return ReadFile(logDir_ + "/SongCacheLog.txt"); }

int Count(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::vector<std::string> RecordRids(const std::string& json) {
  static const std::regex kRecordRid("\\{\"rid\": \"((?:[^\"\\\\]|\\\\.)*)\", \"tag\"");
  std::vector<std::string> rids;
  for (std::sregex_iterator it(json.begin(), json.end(), kRecordRid), end; it != end; ++it) {
    rids.push_back((*it)[1]);
  }
  return rids;
}

std::vector<std::string> Rids(long long first, int count) {
  std::vector<std::string> rids;
  for (int i = 0; i < count; ++i) rids.push_back("MUSIC_" + std::to_string(first + i));
  return rids;
}

}  // namespace systemtest
