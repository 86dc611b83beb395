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
// logged). On Linux and the other POSIX systems a file is kept open
// between lines, as a descriptor opened for appending; a line of at most
// kWholeWrite bytes is written with one write() while the logger's lock is
// held shared, so that threads logging at once do not wait for each
// other's writes: the system appends each such write whole. The lock is
// taken exclusive only to open, rotate or close a file, and to write a
// longer line, which then goes out with no other line of the process
// beside it. Each file's size, as this process knows it, is an atomic
// count that every line adds to before it is written, so that the line
// that would take the file beyond the limit is the one that rotates it.
// Processes sharing the directory rotate a file one at a time, under a
// lock on the file (see RotateIfFull).
//
// On Windows, where an open file could not be renamed (rotated) by another
// process nor deleted by the user, each line opens, writes and closes its
// file with the lock held exclusive.
//
// A host may watch every line (zqlog::SetLineObserver): the observer is
// called after the line went out, with none of the logger's locks held.
#include "ZqLog.h"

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
#include <string>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

#include "ZqLogControl.h"
#include "ZqObserverSlot.h"
#include "ZqSharedMutex.h"

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
using Handle = std::FILE*;
#else
using Handle = int;  // a file descriptor
#endif

struct OpenFile {
  OpenFile(Handle h, long long bytes) : handle(h), size(bytes) {}
  const Handle handle;  // Constant after construction.
  // The file's size as this process knows it: what it was when opened, and
  // every line of this process since, counted before it is written.
  std::atomic<long long> size;
};

// The logger's state. Never destroyed: detached threads may log while the
// process runs its static destructors.
struct LogState {
  // Shared: to write a short line to a file already open. Exclusive: to
  // change anything below, files included, and to write a longer line.
  zq::SharedMutex mutex;
  bool directorySet ZQ_GUARDED_BY(mutex) = false;
  fs::path directory ZQ_GUARDED_BY(mutex);
  long long maxBytes ZQ_GUARDED_BY(mutex) = zqlog::kDefaultMaxBytes;
  int keepFiles ZQ_GUARDED_BY(mutex) = zqlog::kDefaultKeepFiles;
  std::map<std::string, std::unique_ptr<OpenFile>> files ZQ_GUARDED_BY(mutex);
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
constexpr bool kKeepFilesOpen = false;
#else
constexpr bool kKeepFilesOpen = true;
#endif

// The longest line written while the lock is held shared: what the system
// promises to write whole even to a pipe.
#if defined(_WIN32)
constexpr std::size_t kWholeWrite = 0;
#else
constexpr std::size_t kWholeWrite = PIPE_BUF;
#endif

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
#endif

fs::path DefaultDirectory() {
#if defined(_WIN32)
  for (const wchar_t* name : {L"LOCALAPPDATA", L"APPDATA", L"USERPROFILE"}) {
    const std::wstring base = GetEnvWide(name);
    if (!base.empty()) return fs::path(base) / L"ZqSongCache" / L"log";
  }
  return fs::path(L"ZqSongCache") / L"log";
#else
  const std::string state = GetEnv("XDG_STATE_HOME");
  if (!state.empty() && state[0] == '/') return fs::path(state) / "zqsongcache" / "log";
  const std::string home = GetEnv("HOME");
  if (!home.empty()) return fs::path(home) / ".local" / "state" / "zqsongcache" / "log";
  return fs::path("zqsongcache") / "log";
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

fs::path CurrentDirectory(LogState& state) ZQ_REQUIRES_SHARED(state.mutex) {
  return state.directorySet ? state.directory : DefaultDirectory();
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
      out += '\\';
      out += 'x';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
    i = plain + 1;
  }
}

unsigned long long ThreadId() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#elif defined(__linux__)
  return static_cast<unsigned long long>(syscall(SYS_gettid));
#else
  return std::hash<std::thread::id>()(std::this_thread::get_id());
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

// Appends the local time, "YYYY-MM-DD HH:MM:SS.mmm".
void AppendTime(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  const auto field = [&out](int value, int width) {
    AppendNumber(out, static_cast<unsigned long long>(value < 0 ? 0 : value), width);
  };
  field(local.tm_year + 1900, 4);
  out += '-';
  field(local.tm_mon + 1, 2);
  out += '-';
  field(local.tm_mday, 2);
  out += ' ';
  field(local.tm_hour, 2);
  out += ':';
  field(local.tm_min, 2);
  out += ':';
  field(local.tm_sec, 2);
  out += '.';
  field(millis, 3);
}

std::string ComposeLine(int level, const char* operation, const std::string& message) {
  std::string line;
  line.reserve(64 + message.size() + message.size() / 8);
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
    char levelText[32];
    std::snprintf(levelText, sizeof levelText, " (level %d)", level);
    line += levelText;
  }
  line += ": ";
  AppendEscaped(line, message.data(), message.size());
  line += '\n';
  return line;
}

// The message formatted from format and its arguments, any length. A format
// that vsnprintf refuses is kept as the message, marked as such.
std::string Format(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  if (std::strcmp(format, "%s") == 0) {
    // The usual call, a message given whole: what vsnprintf would make of
    // it, without a copy through a buffer.
    const char* text = va_arg(args, const char*);
    return std::string(text != nullptr ? text : "(null)");
  }
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return std::string("(message not formattable) ") + format;
  if (static_cast<std::size_t>(length) < sizeof small) {
    return std::string(small, static_cast<std::size_t>(length));
  }
  std::string message(static_cast<std::size_t>(length) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(&message[0], message.size(), format, copy);
  va_end(copy);
  message.resize(static_cast<std::size_t>(length));
  return message;
}

// Format without exceptions: false when the message could not be made.
bool TryFormat(const char* format, va_list args, std::string* message) {
  try {
    *message = Format(format, args);
    return true;
  } catch (...) {
    return false;
  }
}

#if defined(_WIN32)
Handle OpenForAppend(const fs::path& path) { return _wfopen(path.c_str(), L"ab"); }
bool IsOpen(Handle handle) { return handle != nullptr; }
void Close(Handle handle) { std::fclose(handle); }

// True when all of data went out to the system.
bool WriteAll(Handle handle, const std::string& data) {
  const bool written = std::fwrite(data.data(), 1, data.size(), handle) == data.size();
  return std::fflush(handle) == 0 && written;
}
#else
Handle OpenForAppend(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}
bool IsOpen(Handle handle) { return handle >= 0; }
void Close(Handle handle) { ::close(handle); }

// True when all of data went out to the system. A write to a file comes
// back short only when the file system is full or over a limit; the rest
// is tried again (and then usually fails the same way).
bool WriteAll(Handle handle, const std::string& data) {
  const char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(handle, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}
#endif

long long SizeOf(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<long long>(size);
}

// The size of the file just opened as handle at path.
long long OpenedSize(Handle handle, const fs::path& path) {
#if defined(_WIN32)
  (void)handle;
  return SizeOf(path);
#else
  (void)path;
  struct stat status {};
  return ::fstat(handle, &status) == 0 ? static_cast<long long>(status.st_size) : 0;
#endif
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

// Rotates the file at path when a line of length bytes would take it
// beyond maxBytes. Processes sharing the directory take turns through a
// lock on the file itself, and each looks again under the lock whether the
// file is still the one at path and still full: a full file is rotated
// once, and no rotation moves a file that another process has just started
// onto the one it has just moved away.
void RotateIfFull(const fs::path& path, long long length, long long maxBytes, int keep) {
  const long long onDisk = SizeOf(path);
  if (onDisk <= 0 || onDisk + length <= maxBytes) return;
#if defined(_WIN32)
  Rotate(path, keep);
#else
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return;  // moved away already
  while (::flock(file, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat locked {};
  struct stat current {};
  if (::fstat(file, &locked) == 0 && ::stat(path.c_str(), &current) == 0 &&
      locked.st_dev == current.st_dev && locked.st_ino == current.st_ino &&
      locked.st_size > 0 && static_cast<long long>(locked.st_size) + length > maxBytes) {
    Rotate(path, keep);
  }
  ::close(file);  // lets go of the lock
#endif
}

void CloseAll(LogState& state) ZQ_REQUIRES(state.mutex) {
  for (auto& entry : state.files) Close(entry.second->handle);
  state.files.clear();
}

// Writes line to the open file name with the lock held shared, when the
// line is short enough for that, the file is open and the line does not
// take it beyond the limit. False when the line is left to WriteLocked.
bool WriteShared(LogState& state, const std::string& name, const std::string& line) {
  if (!kKeepFilesOpen || line.size() > kWholeWrite) return false;
  const long long length = static_cast<long long>(line.size());
  zq::ReaderLock lock(&state.mutex);
  const auto found = state.files.find(name);
  if (found == state.files.end()) return false;
  OpenFile& open = *found->second;
  const long long before = open.size.fetch_add(length);
  if (before > 0 && before + length > state.maxBytes) {
    open.size.fetch_sub(length);  // this line rotates the file
    return false;
  }
  if (!WriteAll(open.handle, line)) open.size.fetch_sub(length);
  return true;
}

// Writes line to the file name with the lock held exclusive: opens the file
// when it is not open, rotating it first when the line would take it
// beyond the limit.
void WriteLocked(LogState& state, const std::string& name, const std::string& line) {
  zq::WriterLock lock(&state.mutex);
  const long long length = static_cast<long long>(line.size());

  auto found = state.files.find(name);
  if (found != state.files.end()) {
    const long long size = found->second->size.load();
    if (size > 0 && size + length > state.maxBytes) {
      // Time to rotate, as far as this process knows; another process
      // sharing the directory may have done it already, so the file on
      // disk decides, below.
      Close(found->second->handle);
      state.files.erase(found);
      found = state.files.end();
    }
  }
  if (found == state.files.end()) {
    if (state.files.size() >= kMaxOpenFiles) CloseAll(state);
    const fs::path path = CurrentDirectory(state) / name;
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    RotateIfFull(path, length, state.maxBytes, state.keepFiles);
    const Handle handle = OpenForAppend(path);
    if (!IsOpen(handle)) return;  // nowhere to write: the line is lost
    auto open = std::make_unique<OpenFile>(handle, OpenedSize(handle, path));
    found = state.files.emplace(name, std::move(open)).first;
  }
  OpenFile& open = *found->second;
  if (WriteAll(open.handle, line)) open.size.fetch_add(length);
  if (!kKeepFilesOpen) {
    Close(open.handle);
    state.files.erase(found);
  }
}

// Appends line to the file name (a plain name) in the log directory.
void WriteLine(const std::string& name, const std::string& line) {
  LogState& state = State();
  if (!WriteShared(state, name, line)) WriteLocked(state, name, line);
}

// Passes a line logged to file to the line observer, if one is set.
void Observe(const char* file, const char* operation, const std::string& message) {
  zq::ObserverSlot<const char*, const char*, const char*>& observer = State().lineObserver;
  if (!observer.IsSet()) return;
  observer.Notify(file, operation != nullptr ? operation : "", message.c_str());
}

void Log(const char* logFile, int level, const char* operation, const std::string& message) {
  if (IsPlain(logFile)) {
    WriteLine(logFile, ComposeLine(level, operation, message));
    Observe(logFile, operation, message);
    return;
  }
  // A name that is not plain could reach outside the log directory: the
  // line goes to the host log instead, with the name it asked for.
  std::string note = "refused log file name \"";
  if (logFile != nullptr) note += logFile;
  note += "\"; the line was: ";
  note += message;
  WriteLine(ZQ_HOST_LOG_FILE, ComposeLine(level, operation, note));
  Observe(ZQ_HOST_LOG_FILE, operation, note);
}

}  // namespace

void YL_Log(const char* logFile, int level, const char* operation, const char* format, ...) {
  // A logger never throws to its callers; on a failure the line is lost.
  va_list args;
  va_start(args, format);
  std::string message;
  const bool formatted = TryFormat(format, args, &message);
  va_end(args);
  if (!formatted) return;
  try {
    Log(logFile, level, operation, message);
  } catch (...) {
  }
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
    std::error_code error;
    fs::create_directories(CurrentDirectory(state), error);
  } catch (...) {
  }
}

void ZqHostLog(const char* operation, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message;
  const bool formatted = TryFormat(format, args, &message);
  va_end(args);
  if (!formatted) return;
  try {
    WriteLine(ZQ_HOST_LOG_FILE, ComposeLine(0, operation, message));
    Observe(ZQ_HOST_LOG_FILE, operation, message);
  } catch (...) {
  }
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
    LogState& state = State();
    zq::ReaderLock lock(&state.mutex);
    return PathText(CurrentDirectory(state));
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
  zq::WriterLock lock(&state.mutex);
  CloseAll(state);
}

void SetLineObserver(LineObserver observer, void* context) {
  State().lineObserver.Set(observer, context);
}

bool IsPlainFileName(const char* name) { return IsPlain(name); }

}  // namespace zqlog
