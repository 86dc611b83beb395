// Extra controls of the host library ZqLog, for hosts and tests that need
// more than ZqLog.h offers. Safe for concurrent use with every logging call.
#ifndef ZQ_HOSTLIBS_ZQLOG_ZQLOGCONTROL_H_
#define ZQ_HOSTLIBS_ZQLOG_ZQLOGCONTROL_H_

#include <string>

#include "HostExport.h"

namespace zqlog {

// Rotation: before a line would take a log file beyond maxBytes, the file
// becomes <name>.1 (the older <name>.1 becomes <name>.2, and so on up to
// <name>.<keepFiles>; the oldest is dropped) and a new file is started.
// A line longer than maxBytes still goes whole into a file of its own.
// Processes that share the log directory rotate a file once between them
// and lose no line; a process that has the file open still adds its lines
// to it, now <name>.1, until its own count of the file's size says that it
// is full, so a rotated file can hold a little more than maxBytes.
// Defaults: kDefaultMaxBytes and kDefaultKeepFiles. maxBytes below 1 and
// keepFiles below 0 select the defaults.
constexpr long long kDefaultMaxBytes = 4LL * 1024 * 1024;
constexpr int kDefaultKeepFiles = 2;
ZQLOG_API void SetRotation(long long maxBytes, int keepFiles);

// The directory the log files go to now (YL_SetLogDirectory's, else the
// platform default), as UTF-8 on Windows and as is elsewhere.
ZQLOG_API std::string LogDirectory();

// The platform default log directory: $XDG_STATE_HOME/zqsongcache/log, else
// ~/.local/state/zqsongcache/log on Linux; %LOCALAPPDATA%\ZqSongCache\log
// on Windows.
ZQLOG_API std::string DefaultLogDirectory();

// Closes the open log files (they are reopened by the next line).
ZQLOG_API void CloseFiles();

// The line observer: called for every line logged, to any log file, with
// the file's name (ZQ_HOST_LOG_FILE for a line whose own name was refused),
// the operation ("" when none was given) and the message as formatted,
// before the escaping that the file gets. It is called whether or not the
// line could be written. It runs on the logging thread, after the line
// went out and with no lock of the logger held, while other threads may
// be logging (and calling it) at once. It must not log: a line it logs is
// written but not observed, and it must not call SetLineObserver. nullptr
// unsets it; once SetLineObserver returns, no call of the observer it
// replaced is still running, so that context may be freed. One observer
// at a time; while none is set, logging costs one atomic load more.
using LineObserver = void (*)(void* context, const char* file, const char* operation,
                              const char* message);
ZQLOG_API void SetLineObserver(LineObserver observer, void* context);

// True when name may be used as a log file name: not empty, not ".", at
// most 255 bytes, no "/", "\", ":", "..", nor a byte below 0x20 or 0x7F.
ZQLOG_API bool IsPlainFileName(const char* name);

}  // namespace zqlog

#endif  // ZQ_HOSTLIBS_ZQLOG_ZQLOGCONTROL_H_
