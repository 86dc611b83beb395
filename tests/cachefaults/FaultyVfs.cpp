/*
 * Hands SQLite's file operations on to the default VFS and lets chosen reads, writes and syncs
 * fail on the way. Install() registers the shim; from then on Open() pairs each shim file with a
 * wrapped one and gives SQLite kMethods as its operations. Read(), Write() and Sync() first ask
 * Fails(), which checks the countdown that FailAt() set. The countdowns belong to the operation,
 * not to a file, so the calls on a database and on its WAL add up in one count.
 */
#include "FaultyVfs.h"

#include <sqlite3.h>

#include <mutex>

namespace faultyvfs {
namespace {

// The countdown of one operation.
struct Countdown {
  std::mutex mutex;
  bool armed = false;  // guarded by mutex, as are the rest
  int n = 0;
  Mode mode = Mode::kOnce;
  int calls = 0;
  int failed = 0;
};

Countdown countdowns[kOpCount];

sqlite3_vfs* base = nullptr;  // the wrapped VFS
// SQLite keeps a pointer to a registered VFS, so this object has static storage.
sqlite3_vfs shim;

// The shim's file: its own header, the wrapped VFS's file right behind it.
struct File {
  // Must stay the first member: SQLite sees only a sqlite3_file pointer, which Real() casts back
  // to File.
  sqlite3_file header;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

// Counts one call of op; true when it is to fail.
bool Fails(Op op) {
  Countdown& c = countdowns[op];
  // Connections on several threads can meet here, and the count and the decision must be one step
  // for exactly one call to be the n-th.
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.calls;
  // With n = 3, kOnce fails call 3 alone, while kFromThenOn fails 3, 4, 5 and so on. Calls are
  // counted even when nothing is armed.
  const bool fail = c.armed && (c.mode == Mode::kOnce ? c.calls == c.n : c.calls >= c.n);
  if (fail) ++c.failed;
  return fail;
}

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  if (Fails(kRead)) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  // The wrapped VFS is not called for a failed write, so none of its bytes reach the file.
  if (Fails(kWrite)) return SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (Fails(kSync)) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}

// Version 2: shared memory for WAL, but no memory-mapped reads, so that
// every page read goes through Read().
const sqlite3_io_methods kMethods = {
    2,        Close,      Read,     Write,     Truncate,    Sync,
    FileSize, Lock,       Unlock,   CheckReservedLock,      FileControl,
    SectorSize,           DeviceCharacteristics,            ShmMap,
    ShmLock,  ShmBarrier, ShmUnmap, nullptr,   nullptr,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  File* own = reinterpret_cast<File*>(file);
  // The wrapped file starts right after this header, in the extra room that Install() asks for
  // through szOsFile.
  own->real = reinterpret_cast<sqlite3_file*>(own + 1);
  own->real->pMethods = nullptr;
  int rc = base->xOpen(base, name, own->real, flags, outFlags);
  // SQLite calls xClose after a failed open too if pMethods is set. Copying whether the wrapped
  // file has methods, cleared beforehand, means Close() runs just when there is something to
  // close.
  own->header.pMethods = own->real->pMethods ? &kMethods : nullptr;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  return base->xDelete(base, name, syncDir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base->xAccess(base, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base->xFullPathname(base, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void DlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base->xDlSym(base, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { base->xDlClose(base, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int Sleep(sqlite3_vfs*, int micros) { return base->xSleep(base, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) {
  return base->xGetLastError ? base->xGetLastError(base, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return base->xCurrentTimeInt64(base, out);
}

}  // namespace

bool Install() {
  // A static initializer runs once, even with several threads calling; later calls get the first
  // result, a failure included.
  static const bool installed = [] {
    // The lookup must come before the registration below, or it could find the shim itself and
    // every call would recurse.
    base = sqlite3_vfs_find(nullptr);
    // xCurrentTimeInt64 exists only from version 2 on, and CurrentTimeInt64() calls it unchecked.
    if (!base || base->iVersion < 2) return false;
    shim = sqlite3_vfs{};
    shim.iVersion = 2;
    // SQLite allocates this many bytes per file: the File header plus whatever the wrapped VFS
    // needs for its own.
    shim.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    shim.mxPathname = base->mxPathname;
    shim.zName = "zqfaulty";
    shim.xOpen = Open;
    shim.xDelete = Delete;
    shim.xAccess = Access;
    shim.xFullPathname = FullPathname;
    shim.xDlOpen = DlOpen;
    shim.xDlError = DlError;
    shim.xDlSym = DlSym;
    shim.xDlClose = DlClose;
    shim.xRandomness = Randomness;
    shim.xSleep = Sleep;
    shim.xCurrentTime = CurrentTime;
    shim.xGetLastError = GetLastError;
    shim.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 1 makes the shim the default, so connections opened without naming a VFS use it.
    return sqlite3_vfs_register(&shim, 1) == SQLITE_OK;
  }();
  return installed;
}

void FailAt(Op op, int n, Mode mode) {
  Countdown& c = countdowns[op];
  std::lock_guard<std::mutex> lock(c.mutex);
  c.armed = true;
  c.n = n;
  c.mode = mode;
  // Counting restarts here, so n is relative to this call: after ten earlier writes, n = 1 fails
  // the very next one.
  c.calls = 0;
  c.failed = 0;
}

void Clear(Op op) {
  Countdown& c = countdowns[op];
  std::lock_guard<std::mutex> lock(c.mutex);
  c.armed = false;
  c.calls = 0;
}

int Calls(Op op) {
  Countdown& c = countdowns[op];
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.calls;
}

int Failed(Op op) {
  Countdown& c = countdowns[op];
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.failed;
}

}  // namespace faultyvfs
