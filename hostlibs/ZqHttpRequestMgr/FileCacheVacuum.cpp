// zqfilecache::Vacuum: the cache database rebuilt on a connection of its
// own, apart from the file cache's pool, so that it runs while the pool's
// connections are idle and leaves their state alone.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "IConfigManager.h"
#include "ZqHttpRequestMgrControl.h"

namespace zqfilecache {

namespace {

constexpr int kDefaultBusyTimeoutMs = 10000;

int BusyTimeoutMs() {
  int value = kDefaultBusyTimeoutMs;
  AfxGetConfigManager()->GetConfigInt("FileCache", "BusyTimeoutMs", kDefaultBusyTimeoutMs, &value);
  return value < 0 ? kDefaultBusyTimeoutMs : value;
}

}  // namespace

int Vacuum(std::string* reason) {
  const std::string path = DatabasePath();
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return 1;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BusyTimeoutMs());
    rc = sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    // The rebuilt pages go through the write-ahead log: copy them into the
    // file, which then has its new size, and empty the log.
    rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK && reason != nullptr) {
    *reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  }
  sqlite3_close_v2(db);
  return rc == SQLITE_OK ? 1 : 0;
}

}  // namespace zqfilecache
