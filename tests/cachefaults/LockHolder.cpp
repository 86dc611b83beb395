// Another process that holds the file cache's database locked:
//
//   cachefaults_lockholder DB write       BEGIN EXCLUSIVE: other writers wait,
//                                         readers of the WAL go on
//   cachefaults_lockholder DB exclusive   locking_mode=EXCLUSIVE and a write
//                                         transaction: nobody else may even
//                                         read (possible only while no other
//                                         connection has the database open)
//
// Prints "locked" once it holds the lock (or "failed: ..." and exits 1),
// keeps it until its standard input ends, then rolls back and exits 0.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cachefaults_lockholder DB write|exclusive\n");
    return 2;
  }
  const std::string mode = argv[2];
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK && mode == "exclusive") rc = Exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  if (rc == SQLITE_OK) rc = Exec(db, "BEGIN EXCLUSIVE");
  // A write makes sure that the lock is taken now, not at the commit.
  if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA user_version = 1");
  if (rc != SQLITE_OK) {
    std::printf("failed: %s\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  Exec(db, "ROLLBACK");
  sqlite3_close(db);
  return 0;
}
