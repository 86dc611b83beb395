// ZqLog: appends one line per call to a log file in the log directory.
//
// Line format (one line per call, ending in "\n"):
//
//   2024-05-01 12:34:56.789 [12345] CQuerySongBase::QueryFromServer: message
//
// that is the local time with milliseconds, the thread id in brackets, the
// reporting operation followed by ": ", and the message. A non-zero level
// is written as " (level N)" after the operation. In the operation and the
// message the bytes 0x00-0x1F and 0x7F are written as "\xHH" (two upper
// case hex digits) and the backslash as "\\", so that a line never holds a
// line break nor anything that reads like an escape it did not have; every
// other byte (bytes of 128 and above, GBK text, "%") is written as it is.
//
// Lines never interleave, and each goes out to the system before the call
// returns (no buffer in the process: a crash loses no line that was
// logged).
//
// On Linux and the other POSIX systems a file is kept open between lines,
// as a descriptor opened for appending, and a line costs its caller one
// write(): the line is made in a buffer of the thread (its time text and
// thread id cached per thread), the open file is looked up under the
// logger's lock held shared, and the write runs with no lock held, so that
// a writer the system keeps waiting holds up no other thread. Only regular
// files are written (the system appends each write to one whole), opened
// so that opening never waits (no FIFO, no device); in a directory that
// others may write to, a symbolic link at a log file's name is not
// followed. A line that cannot be written (a short write, a full disk, no
// file) is dropped, never tried again; a file that cannot be opened is
// tried again a second later, its lines dropped meanwhile. Each failure is
// noted once (zqlog::Problems), and in the host log when it is another
// file's.
//
// Each file's size, as this process knows it, is an atomic count that
// every line adds to before it is written, so that the line that would
// take the file beyond the limit is the one that rotates it; every eighth
// of the limit the file on disk is looked at (fstat), so that the lines of
// other processes count too. Opening, looking and rotating are done by one
// thread of the process at a time, outside the lock the lines take.
// Processes sharing the directory rotate a file one at a time, under a
// lock on the file that none of them waits for (see OpenWithRoom).
//
// On Windows, where an open file could not be renamed (rotated) by another
// process nor deleted by the user, each line opens, writes and closes its
// file with the logger's lock held exclusive.
//
// A host may watch every line (zqlog::SetLineObserver): the observer is
// called after the line went out, with none of the logger's locks held.
#include "ZqLog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

#include "ZqLogControl.h"
#include "ZqMutex.h"
#include "ZqObserverSlot.h"
#include "ZqSharedMutex.h"

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
using Handle = std::FILE*;
void Close(Handle handle) { std::fclose(handle); }
#else
using Handle = int;  // a file descriptor
void Close(Handle handle) { ::close(handle); }
#endif

// An open log file; closed when the last line that uses it is written.
struct OpenFile {
  OpenFile(Handle h, long long bytes, long long look) : handle(h), size(bytes), lookAt(look) {}
  ~OpenFile() { Close(handle); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const Handle handle;  // Constant after construction.
  // The file's size as this process knows it: what it was when opened, and
  // every line of this process since, counted before it is written.
  std::atomic<long long> size;
  // The size at which the file on disk is looked at again (at most the
  // limit): other processes' lines count too.
  std::atomic<long long> lookAt;
};

// Where a file of size known is looked at again: an eighth of the limit on,
// so that processes sharing the file see each other's lines before it is
// far beyond the limit; at most at the limit.
long long NextLook(long long known, long long maxBytes) {
  const long long step = maxBytes / 8 > 0 ? maxBytes / 8 : 1;
  return known >= maxBytes - step ? maxBytes : known + step;
}

// Counts a line of length bytes into file when that does not take it past
// where it is to be looked at again (a file's first line always counts).
// False when it would: nothing is counted then, not even for a moment, so
// that no other line finds the file fuller than it is.
bool Reserve(OpenFile& file, long long length, long long maxBytes) {
  const long long limit = std::min(file.lookAt.load(), maxBytes);
  long long before = file.size.load();
  do {
    if (before != 0 && before + length > limit) return false;
  } while (!file.size.compare_exchange_weak(before, before + length));
  return true;
}

// A log file name's state: the open file, or none since an open failed,
// not to be tried again before retryAt.
struct Entry {
  std::shared_ptr<OpenFile> file;
  std::chrono::steady_clock::time_point retryAt;
};

// How long a file that could not be opened is left alone.
constexpr std::chrono::seconds kRetryAfter{1};

// The most problems zqlog::Problems keeps (the newest), and the most it
// remembers as noted before it forgets them all.
constexpr std::size_t kMaxProblems = 32;
constexpr std::size_t kMaxNoted = 256;

// The logger's state. Never destroyed: detached threads may log while the
// process runs its static destructors.
struct LogState {
  // One thread at a time opens, rotates or closes files, and changes the
  // directory; taken before mutex. Held across that I/O, never by a line
  // that goes to a file already open.
  zq::Mutex openMutex;
  // Shared: to look up an open file. Exclusive: to change anything below.
  // Never held across I/O on POSIX systems.
  zq::SharedMutex mutex ZQ_ACQUIRED_AFTER(openMutex);
  bool directorySet ZQ_GUARDED_BY(mutex) = false;
  fs::path directory ZQ_GUARDED_BY(mutex);
  long long maxBytes ZQ_GUARDED_BY(mutex) = zqlog::kDefaultMaxBytes;
  int keepFiles ZQ_GUARDED_BY(mutex) = zqlog::kDefaultKeepFiles;
  std::map<std::string, Entry, std::less<>> files ZQ_GUARDED_BY(mutex);
  // What zqlog::Problems reports, and what was noted already.
  zq::Mutex problemMutex;
  std::vector<std::string> problems ZQ_GUARDED_BY(problemMutex);
  std::set<std::string> noted ZQ_GUARDED_BY(problemMutex);
  // zqlog::SetLineObserver's; it has a lock of its own.
  zq::ObserverSlot<const char*, const char*, const char*> lineObserver;
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// More open files than this and all are closed before the next is opened.
constexpr std::size_t kMaxOpenFiles = 32;

#if defined(_WIN32)
std::wstring GetEnvWide(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? std::wstring(value) : std::wstring();
}
#else
std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The home directory of the effective user in the password database, ""
// when it has none (or none that is an absolute path). Looked up once per
// user id: the lookup may ask a directory service.
std::string PasswordHome() {
  // Never destroyed, as the logger's state.
  struct Known {
    zq::Mutex mutex;
    bool known ZQ_GUARDED_BY(mutex) = false;
    uid_t user ZQ_GUARDED_BY(mutex) = 0;
    std::string home ZQ_GUARDED_BY(mutex);
  };
  static Known* const cache = new Known;
  const uid_t user = ::geteuid();
  zq::MutexLock lock(&cache->mutex);
  if (cache->known && cache->user == user) return cache->home;
  std::string home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error == 0 && found != nullptr && entry.pw_dir != nullptr && entry.pw_dir[0] == '/') {
      home = entry.pw_dir;
    }
    break;
  }
  cache->known = true;
  cache->user = user;
  cache->home = home;
  return home;
}
#endif

// The platform default log directory; empty when there is none, and then
// nothing is logged: never a directory under the working directory, nor a
// shared one.
fs::path DefaultDirectory() {
#if defined(_WIN32)
  for (const wchar_t* name : {L"LOCALAPPDATA", L"APPDATA", L"USERPROFILE"}) {
    const std::wstring base = GetEnvWide(name);
    if (!base.empty()) return fs::path(base) / L"ZqSongCache" / L"log";
  }
  return fs::path();
#else
  const std::string state = GetEnv("XDG_STATE_HOME");
  if (!state.empty() && state[0] == '/') return fs::path(state) / "zqsongcache" / "log";
  std::string home = GetEnv("HOME");
  if (home.empty() || home[0] != '/') home = PasswordHome();
  if (home.empty()) return fs::path();
  return fs::path(home) / ".local" / "state" / "zqsongcache" / "log";
#endif
}

std::string PathText(const fs::path& path) {
#if defined(_WIN32)
  const auto utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
#else
  return path.string();
#endif
}

// The directory the log files go to now: YL_SetLogDirectory's, else the
// default (worked out without the lock held: it may ask the password
// database).
fs::path CurrentDirectory(LogState& state) ZQ_EXCLUDES(state.mutex) {
  {
    zq::ReaderLock lock(&state.mutex);
    if (state.directorySet) return state.directory;
  }
  return DefaultDirectory();
}

bool IsPlain(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0) return false;
  const std::size_t length = std::strlen(name);
  if (length > 255) return false;
  if (std::strstr(name, "..") != nullptr) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// Keeps text as a problem, once: true when it was not noted before.
bool NoteProblem(const std::string& text) {
  LogState& state = State();
  zq::MutexLock lock(&state.problemMutex);
  if (state.noted.size() >= kMaxNoted) state.noted.clear();
  if (!state.noted.insert(text).second) return false;
  if (state.problems.size() >= kMaxProblems) state.problems.erase(state.problems.begin());
  state.problems.push_back(text);
  return true;
}

// ---------------------------------------------------------------------------
// Making a line.

bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; }

void AppendEscaped(std::string& out, const char* text, std::size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < length) {
    // The bytes up to the next one to escape go out as they are, at once.
    std::size_t plain = i;
    while (plain < length && !NeedsEscape(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text + i, plain - i);
    if (plain == length) break;
    const unsigned char c = static_cast<unsigned char>(text[plain]);
    if (c == '\\') {
      out += "\\\\";
    } else {
      const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escape, sizeof escape);
    }
    i = plain + 1;
  }
}

#if !defined(_WIN32)
// The calling thread's id, as the system knows it; 0 until asked.
thread_local unsigned long long tCachedThreadId = 0;

// In the child of a fork, the thread that forked has an id of its own.
void ForgetThreadId() { tCachedThreadId = 0; }
#endif

unsigned long long ThreadId() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  if (tCachedThreadId != 0) return tCachedThreadId;
  static const bool forgetOnFork = ::pthread_atfork(nullptr, nullptr, &ForgetThreadId) == 0;
  (void)forgetOnFork;
#if defined(__linux__)
  tCachedThreadId = static_cast<unsigned long long>(::syscall(SYS_gettid));
#else
  tCachedThreadId = std::hash<std::thread::id>()(std::this_thread::get_id());
#endif
  return tCachedThreadId;
#endif
}

// Appends value in decimal, at least width digits (zero-padded).
void AppendNumber(std::string& out, unsigned long long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) out += digits[--n];
}

// "YYYY-MM-DD HH:MM:SS" of one second, kept per thread: the local time is
// worked out once a second.
struct SecondText {
  std::time_t second = -1;
  char text[20] = {};
};
thread_local SecondText tSecond;

// Appends the local time, "YYYY-MM-DD HH:MM:SS.mmm".
void AppendTime(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  long long millis = sinceEpoch % 1000;
  if (millis < 0) millis += 1000;
  SecondText& cached = tSecond;
  if (cached.second != seconds) {
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    std::string text;
    text.reserve(sizeof cached.text);
    const auto field = [&text](int value, int width) {
      AppendNumber(text, static_cast<unsigned long long>(value < 0 ? 0 : value), width);
    };
    field(local.tm_year + 1900, 4);
    text += '-';
    field(local.tm_mon + 1, 2);
    text += '-';
    field(local.tm_mday, 2);
    text += ' ';
    field(local.tm_hour, 2);
    text += ':';
    field(local.tm_min, 2);
    text += ':';
    field(local.tm_sec, 2);
    if (text.size() >= sizeof cached.text) text.resize(sizeof cached.text - 1);
    std::memcpy(cached.text, text.c_str(), text.size() + 1);
    cached.second = seconds;
  }
  out += cached.text;
  out += '.';
  AppendNumber(out, static_cast<unsigned long long>(millis), 3);
}

void ComposeLine(std::string& line, int level, const char* operation, const char* message,
                 std::size_t length) {
  line.clear();
  line.reserve(64 + length + length / 8);
  AppendTime(line);
  line += " [";
  AppendNumber(line, ThreadId(), 1);
  line += "] ";
  if (operation != nullptr && operation[0] != '\0') {
    AppendEscaped(line, operation, std::strlen(operation));
  } else {
    line += '-';
  }
  if (level != 0) {
    line += " (level ";
    if (level < 0) line += '-';
    const long long magnitude = level < 0 ? -static_cast<long long>(level) : level;
    AppendNumber(line, static_cast<unsigned long long>(magnitude), 1);
    line += ')';
  }
  line += ": ";
  AppendEscaped(line, message, length);
  line += '\n';
}

// The buffers a line is made in. Each thread has one set, which a line
// logged while it is in use (by a line observer) does not touch.
struct LineBuffers {
  std::string message;
  std::string line;
};

thread_local bool tBuffersInUse = false;
thread_local bool tBuffersGone = false;  // after the thread's own were destroyed

struct ThreadBuffers {
  ~ThreadBuffers() { tBuffersGone = true; }
  LineBuffers buffers;
};

// A thread's buffers for one line, or buffers of its own when those are
// in use or gone.
class BufferTurn {
 public:
  BufferTurn() {
    if (!tBuffersInUse && !tBuffersGone) {
      thread_local ThreadBuffers mine;
      buffers_ = &mine.buffers;
      tBuffersInUse = true;
      mine_ = true;
    } else {
      buffers_ = &own_;
    }
  }
  ~BufferTurn() {
    if (!mine_) return;
    // A very long line does not keep its memory in the thread.
    constexpr std::size_t kKeep = 64 * 1024;
    if (buffers_->message.capacity() > kKeep) std::string().swap(buffers_->message);
    if (buffers_->line.capacity() > kKeep) std::string().swap(buffers_->line);
    tBuffersInUse = false;
  }
  BufferTurn(const BufferTurn&) = delete;
  BufferTurn& operator=(const BufferTurn&) = delete;
  LineBuffers& Get() { return *buffers_; }

 private:
  LineBuffers own_;
  LineBuffers* buffers_ = nullptr;
  bool mine_ = false;
};

// The message formatted from format and its arguments, any length: a view
// of the text given for "%s", else of the message buffer. A format that
// vsnprintf refuses is kept as the message, marked as such. False when the
// message could not be made.
bool Format(const char* format, va_list args, std::string& buffer, const char** message,
            std::size_t* length) {
  if (format == nullptr) {
    *message = "";
    *length = 0;
    return true;
  }
  if (std::strcmp(format, "%s") == 0) {
    // The usual call, a message given whole: what vsnprintf would make of
    // it, without a copy.
    const char* text = va_arg(args, const char*);
    *message = text != nullptr ? text : "(null)";
    *length = std::strlen(*message);
    return true;
  }
  try {
    if (buffer.capacity() < 256) buffer.reserve(256);
    buffer.resize(buffer.capacity());
    va_list copy;
    va_copy(copy, args);
    const int formatted = std::vsnprintf(&buffer[0], buffer.size() + 1, format, copy);
    va_end(copy);
    if (formatted < 0) {
      buffer = std::string("(message not formattable) ") + format;
    } else if (static_cast<std::size_t>(formatted) <= buffer.size()) {
      buffer.resize(static_cast<std::size_t>(formatted));
    } else {
      buffer.resize(static_cast<std::size_t>(formatted));
      va_copy(copy, args);
      std::vsnprintf(&buffer[0], buffer.size() + 1, format, copy);
      va_end(copy);
    }
  } catch (...) {
    return false;
  }
  *message = buffer.c_str();
  *length = buffer.size();
  return true;
}

// ---------------------------------------------------------------------------
// Files.

void CloseAll(LogState& state) ZQ_REQUIRES(state.mutex) { state.files.clear(); }

#if defined(_WIN32)

void MakeDirectories(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
}

// True when all of data went out to the system.
bool WriteAll(Handle handle, const std::string& data) {
  const bool written = std::fwrite(data.data(), 1, data.size(), handle) == data.size();
  return std::fflush(handle) == 0 && written;
}

long long SizeOf(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<long long>(size);
}

fs::path Numbered(const fs::path& path, int number) {
  fs::path numbered = path;
  numbered += "." + std::to_string(number);
  return numbered;
}

// Moves path to path.1, path.1 to path.2, ..., dropping path.<keep>.
void Rotate(const fs::path& path, int keep) {
  std::error_code error;
  if (keep <= 0) {
    fs::remove(path, error);
    return;
  }
  fs::remove(Numbered(path, keep), error);
  for (int n = keep - 1; n >= 1; --n) {
    const fs::path from = Numbered(path, n);
    if (fs::exists(from, error)) fs::rename(from, Numbered(path, n + 1), error);
  }
  fs::rename(path, Numbered(path, 1), error);
}

// Appends line to the file name, opening, writing and closing it with the
// lock held exclusive, rotating it first when the line would take it
// beyond the limit.
void WriteLine(const char* name, const std::string& line) {
  LogState& state = State();
  zq::WriterLock lock(&state.mutex);
  const fs::path directory = state.directorySet ? state.directory : DefaultDirectory();
  if (directory.empty()) {
    NoteProblem("no log directory (no user profile directory is known): logging is off");
    return;
  }
  MakeDirectories(directory);
  const fs::path path = directory / fs::u8path(name);
  const long long length = static_cast<long long>(line.size());
  const long long onDisk = SizeOf(path);
  if (onDisk > 0 && onDisk + length > state.maxBytes) Rotate(path, state.keepFiles);
  const Handle handle = _wfopen(path.c_str(), L"ab");
  if (handle == nullptr) return;  // nowhere to write: the line is lost
  WriteAll(handle, line);
  Close(handle);
}

#else  // POSIX

std::string ErrorText(int error) { return std::generic_category().message(error); }

// Creates directory and the missing directories above it, each mode 0700
// (as the umask allows). False, with errno set, when it could not be made.
bool MakeDirectories(const std::string& directory) {
  if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  const std::size_t slash = directory.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  if (!MakeDirectories(directory.substr(0, slash))) return false;
  return ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

// True when a directory with this status may be written to by others
// than its owner, the user: then a name in it may be a link another user
// planted.
bool OthersMayWrite(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || status.st_uid != ::geteuid();
}

// The log directory, open: the user's own (its files may then be links the
// user made) or a directory others may write to as well (shared).
struct Directory {
  std::string path;
  int fd = -1;
  bool shared = false;
  Directory() = default;
  ~Directory() {
    if (fd >= 0) ::close(fd);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
};

// Opens the log directory, creating it when missing. An empty text when
// it is open, else why it cannot be used.
std::string OpenDirectory(const fs::path& path, Directory* directory) {
  if (path.empty()) {
    return "no log directory (HOME is not set and the user has no home directory in the "
           "password database): logging is off";
  }
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  directory->path = text;
  if (!MakeDirectories(text)) {
    return "cannot create the log directory " + text + ": " + ErrorText(errno);
  }
  // The directory may be a link only where the one that holds it is not
  // shared: else another user may have put it there.
  struct stat status {};
  if (::lstat(text.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    const fs::path parent = fs::path(text).parent_path();
    struct stat above {};
    const bool known = ::stat(parent.empty() ? "." : parent.c_str(), &above) == 0;
    if (!known || (above.st_uid != ::geteuid() && above.st_uid != 0) ||
        (above.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return "the log directory " + text +
             " is a symbolic link in a directory that others may write to: not followed";
    }
  }
  directory->fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (directory->fd < 0) return "cannot open the log directory " + text + ": " + ErrorText(errno);
  if (::fstat(directory->fd, &status) != 0) {
    return "cannot read the log directory " + text + ": " + ErrorText(errno);
  }
  if (status.st_uid != ::geteuid()) {
    return "the log directory " + text + " belongs to another user: not used";
  }
  directory->shared = OthersMayWrite(status);
  return std::string();
}

// Opens the log file name in directory for appending, without waiting and
// only when it is a regular file. -1 and why, when it cannot be.
int OpenFileIn(const Directory& directory, const std::string& name, struct stat* status,
               std::string* problem) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (directory.shared) flags |= O_NOFOLLOW;
  const int fd = ::openat(directory.fd, name.c_str(), flags, 0666);
  const std::string path = directory.path + "/" + name;
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP && directory.shared) {
      *problem = path + " is a symbolic link in a directory that others may write to: "
                        "not followed, its lines are dropped";
    } else if (error == ENXIO || error == EISDIR) {
      *problem = path + " is not a regular file: its lines are dropped";
    } else {
      *problem = "cannot open " + path + ": " + ErrorText(error) + "; its lines are dropped";
    }
    return -1;
  }
  if (::fstat(fd, status) != 0 || !S_ISREG(status->st_mode)) {
    ::close(fd);
    *problem = path + " is not a regular file: its lines are dropped";
    return -1;
  }
  return fd;
}

std::string Numbered(const std::string& name, int number) {
  return name + "." + std::to_string(number);
}

// Moves name to name.1, name.1 to name.2, ..., dropping name.<keep>, in
// directory. The renames move links as they are, never what they point to.
// False when name could not be moved.
bool Rotate(const Directory& directory, const std::string& name, int keep) {
  if (keep <= 0) return ::unlinkat(directory.fd, name.c_str(), 0) == 0 || errno == ENOENT;
  ::unlinkat(directory.fd, Numbered(name, keep).c_str(), 0);
  for (int n = keep - 1; n >= 1; --n) {
    ::renameat(directory.fd, Numbered(name, n).c_str(), directory.fd,
               Numbered(name, n + 1).c_str());
  }
  return ::renameat(directory.fd, name.c_str(), directory.fd, Numbered(name, 1).c_str()) == 0 ||
         errno == ENOENT;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What OpenWithRoom found: the file to write to, or why there is none.
struct Opened {
  std::shared_ptr<OpenFile> file;
  std::string problem;
};

// The file for a line of length bytes to the log file name: open, with
// room for the line (rotated when it had none), or the one already open
// (current) when that one still has room after all.
//
// Processes sharing the directory take turns through a lock on the file
// itself, which none of them waits for: the one that takes it looks again
// whether the file is still the one at the name and still full, and
// rotates it, so that a full file is rotated once, and no rotation moves
// a file that another process has just started onto the one it has just
// moved away. One that finds the file locked writes to the file it has,
// which is being rotated, and looks again with its next line.
Opened OpenWithRoom(const fs::path& directoryPath, const std::string& name, long long length,
                    long long maxBytes, int keep, const std::shared_ptr<OpenFile>& current) {
  Opened result;
  Directory directory;
  result.problem = OpenDirectory(directoryPath, &directory);
  if (!result.problem.empty()) return result;

  // The file's size as far as this process knows: what is on disk, and
  // for the file open already, what the lines of its threads add that may
  // not have gone out yet.
  long long known = 0;
  struct stat status {};
  int fd = -1;
  bool ofCurrent = false;  // fd is current's, duplicated
  if (current != nullptr) {
    struct stat atName {};
    if (::fstat(current->handle, &status) == 0 &&
        ::fstatat(directory.fd, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(status, atName)) {
      known = std::max(static_cast<long long>(status.st_size), current->size.load());
      if (known == 0 || known + length <= maxBytes) {
        // Room still: counted from what is on disk, looked at again later.
        long long counted = current->size.load();
        while (counted < known && !current->size.compare_exchange_weak(counted, known)) {
        }
        current->lookAt.store(NextLook(known, maxBytes));
        result.file = current;
        return result;
      }
      fd = ::dup(current->handle);
      ofCurrent = fd >= 0;
    }
  }
  if (fd < 0) {
    fd = OpenFileIn(directory, name, &status, &result.problem);
    if (fd < 0) return result;
    known = static_cast<long long>(status.st_size);
  }
  if (known > 0 && known + length > maxBytes && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // (A file another process holds locked is being rotated: it is written
    // on for now.)
    struct stat locked {};
    struct stat atName {};
    bool reopen = false;
    if (::fstat(fd, &locked) != 0 ||
        ::fstatat(directory.fd, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(locked, atName)) {
      reopen = true;  // another process rotated it first
    } else {
      known = std::max(known, static_cast<long long>(locked.st_size));
      if (known > 0 && known + length > maxBytes) {
        if (Rotate(directory, name, keep)) {
          reopen = true;
        } else {
          result.problem = "cannot rotate " + directory.path + "/" + name + ": " + ErrorText(errno);
          known = 0;  // written on, looked at again one limit later
          if (ofCurrent) {
            current->size.store(0);
            current->lookAt.store(NextLook(0, maxBytes));
          }
        }
      }
    }
    ::flock(fd, LOCK_UN);
    if (reopen) {
      ::close(fd);
      ofCurrent = false;
      fd = OpenFileIn(directory, name, &status, &result.problem);
      if (fd < 0) return result;
      known = static_cast<long long>(status.st_size);
    }
  }
  if (ofCurrent) {
    ::close(fd);
    result.file = current;
    return result;
  }
  result.file = std::make_shared<OpenFile>(fd, known, NextLook(known, maxBytes));
  return result;
}

// A write that came back short, for a cause the system did not name.
constexpr int kCutShort = -1;

// Writes line to file with one write(). A line that does not go out whole
// is dropped; one cut short is ended, so that the next line starts on its
// own. 0 when it went out, else errno (kCutShort).
int WriteTo(OpenFile& file, const std::string& line) {
  const ssize_t written = ::write(file.handle, line.data(), line.size());
  if (written == static_cast<ssize_t>(line.size())) return 0;
  if (written < 0) {
    const int error = errno;
    file.size.fetch_sub(static_cast<long long>(line.size()));
    return error;
  }
  file.size.fetch_sub(static_cast<long long>(line.size()) - static_cast<long long>(written));
  if (::write(file.handle, "\n", 1) == 1) {
    file.size.fetch_add(1);
    return kCutShort;
  }
  return errno;  // what cut it short, most likely
}

// What the fast path did with a line.
enum class Fast { kWritten, kDropped, kSlow };

// Writes line to the file name when it is open and has room for the line,
// with no lock held across the write; drops it while the file is one that
// could not be opened. kSlow: the line is left to WriteSlow.
Fast WriteFast(LogState& state, std::string_view name, const std::string& line, int* error) {
  std::shared_ptr<OpenFile> file;
  long long maxBytes = 0;
  {
    zq::ReaderLock lock(&state.mutex);
    const auto found = state.files.find(name);
    if (found == state.files.end()) return Fast::kSlow;
    if (found->second.file == nullptr) {
      return std::chrono::steady_clock::now() < found->second.retryAt ? Fast::kDropped
                                                                     : Fast::kSlow;
    }
    file = found->second.file;
    maxBytes = state.maxBytes;
  }
  // A line that would take the file past where it is to be looked at
  // again (the limit, at the latest) is left to the slow path.
  if (!Reserve(*file, static_cast<long long>(line.size()), maxBytes)) return Fast::kSlow;
  *error = WriteTo(*file, line);
  return Fast::kWritten;
}

// Writes line to the file name, opening the file first, or rotating it
// when the line would take it beyond the limit. One thread at a time;
// the I/O runs without the logger's lock. Returns a problem newly noted,
// for the host log.
std::string WriteSlow(LogState& state, const std::string& name, const std::string& line,
                      int* error) {
  zq::MutexLock turn(&state.openMutex);
  fs::path directory;
  long long maxBytes = 0;
  int keep = 0;
  std::shared_ptr<OpenFile> current;
  const long long length = static_cast<long long>(line.size());
  {
    zq::ReaderLock lock(&state.mutex);
    const auto found = state.files.find(name);
    if (found != state.files.end()) {
      if (found->second.file == nullptr &&
          std::chrono::steady_clock::now() < found->second.retryAt) {
        return std::string();  // still failing: the line is dropped
      }
      current = found->second.file;
    }
    maxBytes = state.maxBytes;
    keep = state.keepFiles;
  }
  directory = CurrentDirectory(state);
  if (current != nullptr && Reserve(*current, length, maxBytes)) {
    // Another thread made room while this one waited its turn.
    *error = WriteTo(*current, line);
    return std::string();
  }
  std::string problem;
  // The file open already may fill up with other threads' lines between
  // the look at it and this line: looked at again, a few times at most
  // (each time other lines went out); the last time the line is written
  // whatever room there is.
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Opened opened = OpenWithRoom(directory, name, length, maxBytes, keep, current);
    if (!opened.problem.empty()) problem = opened.problem;
    bool counted = false;
    if (opened.file != nullptr && (opened.file != current || attempt == kAttempts)) {
      // Counted before other threads see it; a line longer than the limit
      // goes whole into the file it starts.
      opened.file->size.fetch_add(length);
      counted = true;
    } else if (opened.file != nullptr) {
      counted = Reserve(*opened.file, length, maxBytes);
    }
    {
      zq::WriterLock lock(&state.mutex);
      auto found = state.files.find(name);
      if (found == state.files.end()) {
        if (state.files.size() >= kMaxOpenFiles) CloseAll(state);
        found = state.files.emplace(name, Entry()).first;
      }
      found->second.file = opened.file;
      found->second.retryAt = std::chrono::steady_clock::now() + kRetryAfter;
    }
    if (counted) *error = WriteTo(*opened.file, line);
    if (counted || opened.file == nullptr) break;
    current = opened.file;
  }
  if (!problem.empty() && NoteProblem(problem)) return problem;
  return std::string();
}

void HostLogProblem(const std::string& problem);

// Appends line to the file name (a plain name) in the log directory.
void WriteLine(const char* name, const std::string& line) {
  LogState& state = State();
  int error = 0;
  std::string problem;
  if (WriteFast(state, name, line, &error) == Fast::kSlow) {
    problem = WriteSlow(state, name, line, &error);
  }
  if (error != 0) {
    const std::string text = std::string("cannot write to ") + name + ": " +
                             (error == kCutShort ? "a write came back short" : ErrorText(error)) +
                             "; lines are dropped";
    if (NoteProblem(text)) problem = text;
  }
  // A problem of another file is noted in the host log (when that one can
  // be written to).
  if (!problem.empty() && std::strcmp(name, ZQ_HOST_LOG_FILE) != 0) HostLogProblem(problem);
}

#endif  // POSIX

// Passes a line logged to file to the line observer, if one is set.
void Observe(const char* file, const char* operation, const char* message) {
  zq::ObserverSlot<const char*, const char*, const char*>& observer = State().lineObserver;
  if (!observer.IsSet()) return;
  observer.Notify(file, operation != nullptr ? operation : "", message);
}

// Writes the line of a message, and tells the observer.
void LogMessage(const char* logFile, int level, const char* operation, const char* message,
                std::size_t length, std::string& lineBuffer) {
  if (IsPlain(logFile)) {
    ComposeLine(lineBuffer, level, operation, message, length);
    WriteLine(logFile, lineBuffer);
    Observe(logFile, operation, message);
    return;
  }
  // A name that is not plain could reach outside the log directory: the
  // line goes to the host log instead, with the name it asked for.
  std::string note = "refused log file name \"";
  if (logFile != nullptr) note += logFile;
  note += "\"; the line was: ";
  note.append(message, length);
  ComposeLine(lineBuffer, level, operation, note.data(), note.size());
  WriteLine(ZQ_HOST_LOG_FILE, lineBuffer);
  Observe(ZQ_HOST_LOG_FILE, operation, note.c_str());
}

void Log(const char* logFile, int level, const char* operation, const char* format,
         va_list args) {
  // A logger never throws to its callers; on a failure the line is lost.
  try {
    BufferTurn turn;
    LineBuffers& buffers = turn.Get();
    const char* message = nullptr;
    std::size_t length = 0;
    if (!Format(format, args, buffers.message, &message, &length)) return;
    LogMessage(logFile, level, operation, message, length, buffers.line);
  } catch (...) {
  }
}

#if !defined(_WIN32)
void HostLogProblem(const std::string& problem) {
  try {
    std::string line;
    ComposeLine(line, 0, "ZqLog", problem.data(), problem.size());
    WriteLine(ZQ_HOST_LOG_FILE, line);
    Observe(ZQ_HOST_LOG_FILE, "ZqLog", problem.c_str());
  } catch (...) {
  }
}
#endif

}  // namespace

void YL_Log(const char* logFile, int level, const char* operation, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(logFile, level, operation, format, args);
  va_end(args);
}

std::string MakeHttpParam(const char* operation, int flags) {
  try {
    std::string param = "caller=";
    if (operation != nullptr) param += operation;
    if (flags != 0) param += ";flags=" + std::to_string(flags);
    return param;
  } catch (...) {
    return std::string();
  }
}

void YL_SetLogDirectory(const char* directory) {
  try {
    LogState& state = State();
    zq::MutexLock turn(&state.openMutex);
    {
      zq::WriterLock lock(&state.mutex);
      CloseAll(state);
      if (directory == nullptr || directory[0] == '\0') {
        state.directorySet = false;
        state.directory.clear();
      } else {
#if defined(_WIN32)
        state.directory = fs::u8path(directory);
#else
        state.directory = fs::path(directory);
#endif
        state.directorySet = true;
      }
    }
    const fs::path now = CurrentDirectory(state);
    if (now.empty()) return;
#if defined(_WIN32)
    MakeDirectories(now);
#else
    MakeDirectories(now.string());
#endif
  } catch (...) {
  }
}

void ZqHostLog(const char* operation, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(ZQ_HOST_LOG_FILE, 0, operation, format, args);
  va_end(args);
}

namespace zqlog {

void SetRotation(long long maxBytes, int keepFiles) {
  LogState& state = State();
  zq::WriterLock lock(&state.mutex);
  state.maxBytes = maxBytes >= 1 ? maxBytes : kDefaultMaxBytes;
  state.keepFiles = keepFiles >= 0 ? keepFiles : kDefaultKeepFiles;
}

std::string LogDirectory() {
  try {
    return PathText(CurrentDirectory(State()));
  } catch (...) {
    return std::string();
  }
}

std::string DefaultLogDirectory() {
  try {
    return PathText(DefaultDirectory());
  } catch (...) {
    return std::string();
  }
}

void CloseFiles() {
  LogState& state = State();
  zq::MutexLock turn(&state.openMutex);
  zq::WriterLock lock(&state.mutex);
  CloseAll(state);
}

std::vector<std::string> Problems() {
  try {
    LogState& state = State();
    zq::MutexLock lock(&state.problemMutex);
    return state.problems;
  } catch (...) {
    return std::vector<std::string>();
  }
}

void SetLineObserver(LineObserver observer, void* context) {
  State().lineObserver.Set(observer, context);
}

bool IsPlainFileName(const char* name) { return IsPlain(name); }

}  // namespace zqlog
