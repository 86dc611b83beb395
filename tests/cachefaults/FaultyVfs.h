// An SQLite VFS that wraps the platform's default one and fails reads,
// writes or syncs on command: the n-th call of one of them, once or from
// then on. Registered as the default VFS of the process,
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

// How long a fault lasts once it has struck.
enum class Mode {
  kOnce,        // the n-th call fails, the calls after it work (a transient fault)
  kFromThenOn,  // the n-th call and every later one fail until Clear (a persistent fault)
};

// Counts the calls of op on the files opened through the shim from now on
// and fails the n-th (n >= 1) with SQLITE_IOERR_READ, SQLITE_IOERR_WRITE
// or SQLITE_IOERR_FSYNC, once or from then on. Replaces what was set for op.
void FailAt(Op op, int n, Mode mode);

// Stops failing op (its calls are counted anew from 0).
void Clear(Op op);

// The calls of op since the last FailAt or Clear of op, and those of them
// that were made to fail.
int Calls(Op op);
int Failed(Op op);

}  // namespace faultyvfs

#endif  // ZQ_TESTS_CACHEFAULTS_FAULTYVFS_H_
