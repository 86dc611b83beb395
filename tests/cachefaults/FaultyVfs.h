// An SQLite VFS that wraps the platform's default one and fails reads,
// writes or syncs on command. Registered as the default VFS of the process,
// before the file cache opens its database, it sits under every connection
// that the real file cache makes (the library and the test share one
// libsqlite3).
#ifndef ZQ_TESTS_CACHEFAULTS_FAULTYVFS_H_
#define ZQ_TESTS_CACHEFAULTS_FAULTYVFS_H_

namespace faultyvfs {

enum Op { kRead, kWrite, kSync, kOpCount };

// Registers the shim as the default VFS (once per process). False when the
// default VFS cannot be found.
bool Install();

// While on, every call of op on a file opened through the shim fails with
// SQLITE_IOERR_READ, SQLITE_IOERR_WRITE or SQLITE_IOERR_FSYNC.
void SetFailing(Op op, bool on);

}  // namespace faultyvfs

#endif  // ZQ_TESTS_CACHEFAULTS_FAULTYVFS_H_
