// Fake ZqLog: records every line instead of writing it.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "FakeHost.h"
#include "ZqLog.h"

namespace {

// One mutex guards all four lists. Lines from YL_Log and from ZqHostLog are kept apart, so a test
// can check one without the other.
struct LogState {
  std::mutex mutex;
  std::vector<fakehost::log::LogLine> lines;
  std::vector<fakehost::log::LogLine> hostLines;
  std::vector<fakehost::log::HttpParamCall> httpParamCalls;
  std::vector<std::string> directories;
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// Formats in two passes: the first only measures, the second writes. For "%d" with 42 the length
// is 2 and the buffer 3 bytes, the extra one for the terminator vsnprintf writes.
std::string Format(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list copy;
  // The measuring pass uses up the list it is given, so it gets a copy and args stays usable for
  // the second pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Covers a formatting error, which is negative, as well as empty output.
  if (length <= 0) return std::string();
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Building a std::string from a null pointer is undefined, so null becomes an empty string first.
std::string OrEmpty(const char* text) { return text != nullptr ? text : std::string(); }

}  // namespace

namespace {

// Files one formatted line in the given list of the state.
void Record(std::vector<fakehost::log::LogLine> LogState::*list, const std::string& file,
            int level, const char* operation, const char* format, va_list args) {
  fakehost::log::LogLine line;
  line.file = file;
  line.level = level;
  line.operation = OrEmpty(operation);
  line.format = OrEmpty(format);
  line.message = Format(format, args);
  // The line is formatted before the lock is taken, so the mutex is held only for the append.
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  (state.*list).push_back(std::move(line));
}

}  // namespace

void YL_Log(const char* logFile, int level, const char* operation, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Record(&LogState::lines, OrEmpty(logFile), level, operation, format, args);
  va_end(args);
}

void ZqHostLog(const char* operation, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Record(&LogState::hostLines, ZQ_HOST_LOG_FILE, 0, operation, format, args);
  va_end(args);
}

// Records the call and returns a text that depends only on the arguments: "Get" and 3 give
// "fake-http-param(Get,3)". A test can build the same text with HttpParamText, which records
// nothing.
std::string MakeHttpParam(const char* operation, int flags) {
  const std::string name = OrEmpty(operation);
  {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.httpParamCalls.push_back(fakehost::log::HttpParamCall{name, flags});
  }
  return fakehost::log::HttpParamText(name, flags);
}

void YL_SetLogDirectory(const char* directory) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.directories.push_back(OrEmpty(directory));
}

namespace fakehost {
namespace log {

std::vector<LogLine> Lines() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().lines;
}

// Searches only the YL_Log lines, by exact operation name, and returns the formatted messages in
// the order they were recorded.
std::vector<std::string> MessagesOf(const std::string& operation) {
  std::vector<std::string> messages;
  std::lock_guard<std::mutex> lock(State().mutex);
  for (const LogLine& line : State().lines) {
    if (line.operation == operation) messages.push_back(line.message);
  }
  return messages;
}

std::vector<LogLine> HostLines() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().hostLines;
}

std::vector<HttpParamCall> HttpParamCalls() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().httpParamCalls;
}

std::string HttpParamText(const std::string& operation, int flags) {
  return "fake-http-param(" + operation + "," + std::to_string(flags) + ")";
}

std::vector<std::string> LogDirectories() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().directories;
}

void Reset() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.lines.clear();
  state.hostLines.clear();
  state.httpParamCalls.clear();
  state.directories.clear();
}

}  // namespace log
}  // namespace fakehost
