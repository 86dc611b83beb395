// Extra controls of the host library ZqLog, for hosts and tests that need
// more than ZqLog.h offers. Safe for concurrent use with every logging call.
#ifndef ZQ_HOSTLIBS_ZQLOG_ZQLOGCONTROL_H_
#define ZQ_HOSTLIBS_ZQLOG_ZQLOGCONTROL_H_

#include <string>
#include <vector>

#include "HostExport.h"

namespace zqlog {

// Rotation: before a line would take a log file beyond maxBytes, the file
// becomes <name>.1 (the older <name>.1 becomes <name>.2, and so on up to
// <name>.<keepFiles>; the oldest is dropped) and a new file is started.
// A line longer than maxBytes still goes whole into a file of its own.
// Processes that share the log directory rotate a file once between them
// and lose no line; a process that has the file open still adds its lines
// to it, now <name>.1, until it looks at the file again (at most an eighth
// of maxBytes of its own lines later), so a rotated file can hold a little
// more than maxBytes.
// Defaults: kDefaultMaxBytes and kDefaultKeepFiles. maxBytes below 1 and
// keepFiles below 0 select the defaults.
constexpr long long kDefaultMaxBytes = 4LL * 1024 * 1024;
constexpr int kDefaultKeepFiles = 2;
ZQLOG_API void SetRotation(long long maxBytes, int keepFiles);

// The directory the log files go to now (YL_SetLogDirectory's, else the
// platform default), as UTF-8 on Windows and as is elsewhere; "" when there
// is none, and then nothing is logged.
ZQLOG_API std::string LogDirectory();

// The platform default log directory: $XDG_STATE_HOME/zqsongcache/log (an
// absolute $XDG_STATE_HOME), else ~/.local/state/zqsongcache/log with the
// home directory from an absolute $HOME, else from the password database;
// "" when the user has no home directory. %LOCALAPPDATA%\ZqSongCache\log
// on Windows (else %APPDATA%, %USERPROFILE%; "" without any of them).
// Never a directory under the working directory nor a shared one.
ZQLOG_API std::string DefaultLogDirectory();

// Why lines were dropped since the process started: one text for each
// file and cause, in the order first met, each noted once (at most 32).
// The log directory must belong to the user (directories the logger
// creates are mode 0700); only regular files are written, opened without
// waiting; in a directory others may write to, a symbolic link at a log
// file's name is not followed. A problem of a file other than the host log
// is also written once to the host log. Nothing goes to standard error.
ZQLOG_API std::vector<std::string> Problems();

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
