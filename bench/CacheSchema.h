// The file cache's tables, made with the host library's own schema
// (ZqHttpRequestMgr's FileCacheSql.h): namespaces with their totals,
// entries by (namespace, key) with the indexes of eviction and expiry, the
// data in a table of its own, and the triggers that keep the totals. The
// floors of (f) and (g) read and write these tables with the fewest
// statements a point read and a new record need, on connections of their
// own.
#ifndef ZQ_BENCH_CACHESCHEMA_H_
#define ZQ_BENCH_CACHESCHEMA_H_

#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "FileCacheSql.h"

namespace bench {


inline constexpr char kCacheAddNamespace[] =
    "INSERT OR IGNORE INTO namespaces(name, version, max_age_days, max_entries, max_bytes, flags)"
    " VALUES(?1, 0, 0, 0, 0, 0)";
// A point read: the entry's id, its time stored (for the age limit) and its data.
inline constexpr char kCacheRead[] =
    "SELECT e.id, e.stored, b.data FROM entries e JOIN blobs b ON b.id = e.id"
    " WHERE e.ns = ?1 AND e.key = ?2";
// A new record: its entry, then its data under the entry's id.
inline constexpr char kCacheAddEntry[] =
    "INSERT INTO entries(ns, key, size, stored, used) VALUES(?1, ?2, ?3, ?4, ?4) RETURNING id";
inline constexpr char kCacheAddData[] = "INSERT INTO blobs(id, data) VALUES(?1, ?2)";

// One connection to a database of these tables: WAL with synchronous=NORMAL
// like the file cache, statements prepared once, no mutex of SQLite's own
// (one thread uses it at a time).
class CacheTables {
 public:
  CacheTables(const std::string& path, const std::string& nameSpace) : ns_(nameSpace) {
    ok_ = sqlite3_open_v2(path.c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(db_, 10000);
    ok_ = ok_ && Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=NORMAL");
    for (const char* sql : cachedb::sql::kSchema) ok_ = ok_ && Exec(sql);
    ok_ = ok_ && Prepare(kCacheRead, &read_) && Prepare(kCacheAddEntry, &addEntry_) &&
          Prepare(kCacheAddData, &addData_);
    sqlite3_stmt* addNamespace = nullptr;
    ok_ = ok_ && Prepare(kCacheAddNamespace, &addNamespace);
    if (ok_) {
      sqlite3_bind_blob(addNamespace, 1, ns_.data(), static_cast<int>(ns_.size()), SQLITE_STATIC);
      ok_ = sqlite3_step(addNamespace) == SQLITE_DONE;
    }
    sqlite3_finalize(addNamespace);
  }
  CacheTables(const CacheTables&) = delete;
  CacheTables& operator=(const CacheTables&) = delete;
  ~CacheTables() {
    sqlite3_finalize(read_);
    sqlite3_finalize(addEntry_);
    sqlite3_finalize(addData_);
    sqlite3_close_v2(db_);
  }

  bool ok() const { return ok_; }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // The data of key into out; false on a miss.
  bool Read(const std::string& key, std::string* out) {
    BindKey(read_, key);
    const bool hit = sqlite3_step(read_) == SQLITE_ROW;
    if (hit) {
      out->assign(static_cast<const char*>(sqlite3_column_blob(read_, 2)),
                  static_cast<std::size_t>(sqlite3_column_bytes(read_, 2)));
    }
    sqlite3_reset(read_);
    return hit;
  }

  // A new record under key, in the transaction under way if there is one.
  bool Add(const std::string& key, const std::string& data, long long now) {
    BindKey(addEntry_, key);
    sqlite3_bind_int64(addEntry_, 3, static_cast<sqlite3_int64>(data.size()));
    sqlite3_bind_int64(addEntry_, 4, now);
    const bool entered = sqlite3_step(addEntry_) == SQLITE_ROW;
    const sqlite3_int64 id = entered ? sqlite3_column_int64(addEntry_, 0) : 0;
    sqlite3_step(addEntry_);  // RETURNING: runs the statement to its end
    sqlite3_reset(addEntry_);
    if (!entered) return false;
    sqlite3_bind_int64(addData_, 1, id);
    sqlite3_bind_blob(addData_, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    const bool stored = sqlite3_step(addData_) == SQLITE_DONE;
    sqlite3_reset(addData_);
    return stored;
  }

 private:
  bool Prepare(const char* sql, sqlite3_stmt** statement) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) ==
           SQLITE_OK;
  }
  void BindKey(sqlite3_stmt* statement, const std::string& key) {
    sqlite3_bind_blob(statement, 1, ns_.data(), static_cast<int>(ns_.size()), SQLITE_STATIC);
    sqlite3_bind_blob(statement, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  }

  std::string ns_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* addEntry_ = nullptr;
  sqlite3_stmt* addData_ = nullptr;
  bool ok_ = false;
};

}  // namespace bench

#endif  // ZQ_BENCH_CACHESCHEMA_H_
