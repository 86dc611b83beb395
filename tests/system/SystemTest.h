// Fixture of the end-to-end tests: every test gets a directory of its own
// with the file cache, the log files and an INI file, and drives the
// songcache binary (and its search server) as child processes.
#ifndef SONGCACHE_TESTS_SYSTEM_SYSTEMTEST_H_
#define SONGCACHE_TESTS_SYSTEM_SYSTEMTEST_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Subprocess.h"

struct sqlite3;

namespace systemtest {

// The songcache binary (from the environment that the build gives the
// tests) and the sample catalog.
std::string SongcachePath();
std::string SampleCatalogPath();

// The GBK bytes of the library's request log line's start, "异步请求 rid: ".
extern const char kRequestLinePrefix[];

// `songcache serve` on a free port of 127.0.0.1.
class SearchServerProcess {
 public:
  SearchServerProcess(const std::string& catalog, const std::string& dir,
                      const std::vector<std::string>& extraArgs = {});

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Its request log (standard error so far).
  std::string Log() const;
  // The log's lines for the search path, in order.
  std::vector<std::string> SearchRequests() const;
  // Stops it with SIGTERM; returns its exit status.
  int Stop();

 private:
  std::string logPath_;
  std::unique_ptr<Process> process_;
  int port_ = -1;
};

// A socket on 127.0.0.1 that listens and never accepts: connections are
// made, requests are never answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// An exclusive transaction on an SQLite database, as another process's
// writer holds it, for as long as this object lives.
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::string& path);
  ~DatabaseLock();

 private:
  ::sqlite3* db_ = nullptr;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the INI file with the HTTP manager's time-outs.
  void WriteConfig(int connectTimeoutMs, int transferTimeoutMs);

  // The songcache command line with this test's cache, log and
  // configuration, then --server server when given, then args.
  std::vector<std::string> Command(const std::vector<std::string>& args,
                                   const std::string& server = std::string()) const;
  RunResult Songcache(const std::vector<std::string>& args,
                      const std::string& server = std::string(),
                      const std::string& stdinPath = std::string());

  std::string SongCacheLog() const;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::string cacheDir_;
  std::string logDir_;
  std::string configPath_;
};

// How often needle occurs in text.
int Count(const std::string& text, const std::string& needle);

// The rids of the records of a JSON answer, in order (the format entries'
// rids are left out).
std::vector<std::string> RecordRids(const std::string& json);

// MUSIC_<first> ... MUSIC_<first + count - 1>.
std::vector<std::string> Rids(long long first, int count);

}  // namespace systemtest

#endif  // SONGCACHE_TESTS_SYSTEM_SYSTEMTEST_H_
