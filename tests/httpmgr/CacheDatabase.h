// A connection of a test's own to a cache database, to look at it or
// change it as another process would: query it, move entries back in time
// ("stored" in milliseconds, "used" the recency stamp), set a namespace's
// age limit.
#ifndef ZQ_TESTS_HTTPMGR_CACHEDATABASE_H_
#define ZQ_TESTS_HTTPMGR_CACHEDATABASE_H_

#include <sqlite3.h>

#include <string>

#include "HttpMgrTestSupport.h"

namespace httpmgrtest {

class CacheDatabase {
 public:
  explicit CacheDatabase(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, kWaitMs);
  }
  CacheDatabase(const CacheDatabase&) = delete;
  CacheDatabase& operator=(const CacheDatabase&) = delete;
  ~CacheDatabase() { sqlite3_close(db_); }

  // The first column of the rows of sql, joined by "\n".
  std::string Query(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db_);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += "\n";
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Runs sql with ?1 bound to the blob bytes; the number of rows changed.
  int ExecWithBlob(const char* sql, const std::string& bytes) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_blob(stmt, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? sqlite3_changes(db_) : -1;
  }

  long long DataVersion() { return std::stoll(Query("PRAGMA data_version")); }

  // Makes every entry of the namespace look last used ms milliseconds
  // earlier than it was, keeping their order (recency stamps count
  // microseconds).
  void AgeUses(const std::string& nameSpace, long long ms = 2 * 60 * 1000) {
    Exec("UPDATE entries SET used = used - ?3 WHERE ns = ?1 AND ?2 = ?2", nameSpace, "",
         ms * 1000);
  }
  // Makes the entry's last use lie ms milliseconds earlier; the rows changed.
  int AgeUse(const std::string& ns, const std::string& key, long long ms) {
    return Exec("UPDATE entries SET used = used - ?3 WHERE ns = ?1 AND key = ?2", ns, key,
                ms * 1000);
  }
  // Makes the entry's bytes ms milliseconds older; the rows changed.
  int AgeStored(const std::string& ns, const std::string& key, long long ms) {
    return Exec("UPDATE entries SET stored = stored - ?3 WHERE ns = ?1 AND key = ?2", ns, key, ms);
  }
  // Sets the namespace's age limit as another process would store it.
  int SetMaxAge(const std::string& ns, long long days) {
    return Exec("UPDATE namespaces SET max_age_days = ?3 WHERE name = ?1 AND ?2 = ?2", ns, "",
                days);
  }

 private:
  int Exec(const char* sql, const std::string& ns, const std::string& key, long long number) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_blob(stmt, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, number);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? sqlite3_changes(db_) : -1;
  }

  sqlite3* db_ = nullptr;
};

}  // namespace httpmgrtest

#endif  // ZQ_TESTS_HTTPMGR_CACHEDATABASE_H_
