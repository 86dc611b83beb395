// Bare SQLite as the benchmarks' limit for the file cache: one table of
// key and data, a warm connection, prepared statements, WAL with
// synchronous=NORMAL like the file cache.
#ifndef ZQ_BENCH_BARESTORE_H_
#define ZQ_BENCH_BARESTORE_H_

#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace bench {

class BareStore {
 public:
  explicit BareStore(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
         "CREATE TABLE IF NOT EXISTS kv(key BLOB PRIMARY KEY, data BLOB NOT NULL)");
    sqlite3_prepare_v3(db_, "INSERT OR REPLACE INTO kv(key, data) VALUES(?1, ?2)", -1,
                       SQLITE_PREPARE_PERSISTENT, &insert_, nullptr);
    sqlite3_prepare_v3(db_, "SELECT data FROM kv WHERE key = ?1", -1, SQLITE_PREPARE_PERSISTENT,
                       &select_, nullptr);
  }
  BareStore(const BareStore&) = delete;
  BareStore& operator=(const BareStore&) = delete;
  ~BareStore() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close_v2(db_);
  }

  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  bool Put(const std::string& key, const std::string& data) {
    sqlite3_bind_blob(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return ok;
  }

  // The data of key into out; false on a miss.
  bool Get(const std::string& key, std::string* out) {
    sqlite3_bind_blob(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const bool hit = sqlite3_step(select_) == SQLITE_ROW;
    if (hit) {
      out->assign(static_cast<const char*>(sqlite3_column_blob(select_, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
    }
    sqlite3_reset(select_);
    return hit;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

}  // namespace bench

#endif  // ZQ_BENCH_BARESTORE_H_
