// The host's logger (library ZqLog). Safe for concurrent use.
#ifndef ZQ_HOST_ZQLOG_H_
#define ZQ_HOST_ZQLOG_H_

#include <string>

#include "HostExport.h"

#if defined(__GNUC__)
#define ZQ_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZQ_PRINTF_FORMAT(fmt, args)
#endif

// Appends one line to the log file logFile (a plain name, kept in the host's
// log directory): the time, the thread, the reporting operation and the
// message formatted printf-style from format and its arguments. level is 0
// for ordinary lines. Callers that log outside text pass it as an argument
// ("%s") so that no "%" in it is taken as a directive.
ZQLOG_API void YL_Log(const char* logFile, int level, const char* operation,
                      const char* format, ...) ZQ_PRINTF_FORMAT(4, 5);

// The request label that a caller hands to IHttpRequestMgr::OpenFile: it
// names the calling operation in the HTTP manager's own log. flags is 0.
ZQLOG_API std::string MakeHttpParam(const char* operation, int flags);

// Sets the directory that holds the log files (created when missing).
// Before the first call, or with an empty path, logs go to the platform's
// default log directory.
ZQLOG_API void YL_SetLogDirectory(const char* directory);

// The name of the host services' own log file, beside the others.
#define ZQ_HOST_LOG_FILE "ZqHostLog.txt"

// Appends one line to the host services' own log (ZQ_HOST_LOG_FILE), never
// to a library's log file. Same line format as YL_Log.
ZQLOG_API void ZqHostLog(const char* operation, const char* format, ...) ZQ_PRINTF_FORMAT(2, 3);

#endif  // ZQ_HOST_ZQLOG_H_
