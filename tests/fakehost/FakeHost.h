// Control API of the fake host libraries.
//
// The fakes are shared libraries under the host libraries' own names
// (ZqLib, ZqLog, ZqHttpRequestMgr, ZqModConfig, ZqMusicCore), so that the
// shipped song cache library binds to them exactly as it binds to the real
// ones inside a player. Each fake also exports the functions below, with
// which a test scripts it, inspects what it was asked and resets it.
//
// Every function is safe for concurrent use. What a fake records stays
// until its Reset(); a test fixture resets every fake in SetUp and, in
// TearDown, first waits until every worker thread has ended
// (fakehost::thread::WaitForIdle) and then resets again, so that nothing a
// fake holds (record clones in particular) outlives the test.
#ifndef ZQ_TESTS_FAKEHOST_FAKEHOST_H_
#define ZQ_TESTS_FAKEHOST_FAKEHOST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostExport.h"
#include "Variant.h"

class ICacheSongInfo;

#ifdef ZQLIB_BUILDING
#define FAKEHOST_ZQLIB_API ZQ_DLL_EXPORT
#else
#define FAKEHOST_ZQLIB_API ZQ_DLL_IMPORT
#endif
#ifdef ZQLOG_BUILDING
#define FAKEHOST_ZQLOG_API ZQ_DLL_EXPORT
#else
#define FAKEHOST_ZQLOG_API ZQ_DLL_IMPORT
#endif
#ifdef ZQHTTPREQUESTMGR_BUILDING
#define FAKEHOST_ZQHTTPREQUESTMGR_API ZQ_DLL_EXPORT
#else
#define FAKEHOST_ZQHTTPREQUESTMGR_API ZQ_DLL_IMPORT
#endif
#ifdef ZQMODCONFIG_BUILDING
#define FAKEHOST_ZQMODCONFIG_API ZQ_DLL_EXPORT
#else
#define FAKEHOST_ZQMODCONFIG_API ZQ_DLL_IMPORT
#endif
#ifdef ZQMUSICCORE_BUILDING
#define FAKEHOST_ZQMUSICCORE_API ZQ_DLL_EXPORT
#else
#define FAKEHOST_ZQMUSICCORE_API ZQ_DLL_IMPORT
#endif

namespace fakehost {

// ---------------------------------------------------------------------------
// ZqLib: ZqThread (the class itself is declared in ZqThread.h).
namespace thread {

// Threads started by ZqThread::Start since the last Reset, and those of
// them whose runner has returned and been freed.
FAKEHOST_ZQLIB_API int StartedCount();
FAKEHOST_ZQLIB_API int FinishedCount();
// Started and not yet finished (the same as ZqThread::ActiveCount()).
FAKEHOST_ZQLIB_API int ActiveCount();
// Waits until no started thread is running; false after timeoutMs.
FAKEHOST_ZQLIB_API bool WaitForIdle(int timeoutMs);
// ZqThread objects destroyed without having been started, whose runner the
// destructor freed.
FAKEHOST_ZQLIB_API int UnstartedRunnersFreed();
// Starts that could make no thread and ran the runner on the calling
// thread instead (counted in StartedCount and FinishedCount too).
FAKEHOST_ZQLIB_API int RanOnCallingThreadCount();
// With true, ZqThread::Start runs the runner on the calling thread, to its
// end, before it returns: whatever the runner does comes before whatever
// follows the Start call. Counted as a started and finished thread.
FAKEHOST_ZQLIB_API void SetRunAtOnce(bool atOnce);
// Zeroes the counters (not the number of running threads) and ends
// SetRunAtOnce.
FAKEHOST_ZQLIB_API void Reset();

}  // namespace thread

// ---------------------------------------------------------------------------
// Fallible calls failed one at a time, across all the fakes (the counter
// lives in ZqLib, which the other fakes link).
//
// Off until Arm(). Armed, the fakes count and record every fallible call
// they serve, in call order, and make the n-th of them fail the way the
// real host service fails:
//   kInitNameSpace    returns 0; the cache goes on working (the real cache
//                     still reads and writes a namespace it could not
//                     prepare).
//   kThreadStart      no thread can be made: ZqThread::Start runs the
//                     runner on the calling thread and logs that to the
//                     host log, as the real ZqThread does.
//   kReadData         returns -1 and leaves the buffer null (a read error).
//   kWriteData        returns 0; nothing is stored.
//   kGetConfigString  returns 0 and leaves the fallback in the value.
//   kGetConfigInt     returns 0 and leaves the fallback in *value.
//   kOpenFile         returns 0 with a transport error code; no handle.
//   kReadFileData     returns 0 with a transport error code; no byte comes.
//   kUnCompress       returns ZIP_ERROR_MEMORY (4 is success).
// Every other call is served as usual.
namespace faults {

enum class Call {
  kInitNameSpace,
  kThreadStart,
  kReadData,
  kWriteData,
  kGetConfigString,
  kGetConfigInt,
  kOpenFile,
  kReadFileData,
  kUnCompress,
};

// The call's name, for failure messages and reports ("ReadData", ...).
FAKEHOST_ZQLIB_API const char* CallName(Call call);

struct CallRecord {
  Call call = Call::kInitNameSpace;
  // What the call was about: the namespace (InitNameSpace), the key
  // (ReadData, WriteData), "section/key" (configuration), the URL
  // (OpenFile, and ReadFileData: the URL of the handle); empty otherwise.
  std::string subject;
  // ReadFileData: the read's number within its request, from 1; else 0.
  int index = 0;
  bool failed = false;  // the call that was made to fail
};

// Starts counting from 0 and makes the failAt-th call (from 1) fail; with
// 0 no call fails, the calls are only counted.
FAKEHOST_ZQLIB_API void Arm(int failAt);
// Every fallible call since Arm(), in order.
FAKEHOST_ZQLIB_API std::vector<CallRecord> Calls();
FAKEHOST_ZQLIB_API int CallCount();
// Stops counting and forgets the calls.
FAKEHOST_ZQLIB_API void Reset();

// For the fakes: counts one call when armed; true when it is to fail.
FAKEHOST_ZQLIB_API bool Fails(Call call, const std::string& subject, int index = 0);

}  // namespace faults

// ---------------------------------------------------------------------------
// ZqLog: YL_Log, MakeHttpParam, YL_SetLogDirectory, ZqHostLog.
namespace log {

struct LogLine {
  std::string file;       // the log file name
  int level = 0;
  std::string operation;  // the reporting operation
  std::string format;     // the format as passed
  std::string message;    // the formatted message bytes
};

struct HttpParamCall {
  std::string operation;
  int flags = 0;
};

// Every YL_Log call, in call order.
FAKEHOST_ZQLOG_API std::vector<LogLine> Lines();
// The messages of the lines whose operation is operation, in order.
FAKEHOST_ZQLOG_API std::vector<std::string> MessagesOf(const std::string& operation);
// Every ZqHostLog call (file is ZQ_HOST_LOG_FILE, level 0).
FAKEHOST_ZQLOG_API std::vector<LogLine> HostLines();
FAKEHOST_ZQLOG_API std::vector<HttpParamCall> HttpParamCalls();
// The text MakeHttpParam returns for these arguments.
FAKEHOST_ZQLOG_API std::string HttpParamText(const std::string& operation, int flags);
// The directories YL_SetLogDirectory was given, in order.
FAKEHOST_ZQLOG_API std::vector<std::string> LogDirectories();
FAKEHOST_ZQLOG_API void Reset();

}  // namespace log

// ---------------------------------------------------------------------------
// ZqHttpRequestMgr: the file cache (AfxGetFileCache).
namespace filecache {

// How ReadData answers a key that is stored; kHit returns the bytes.
enum class ReadMode {
  kHit,
  kZeroCount,      // returns 0 and points the buffer at the bytes
  kNegativeCount,  // returns -1 and points the buffer at the bytes
  kNullBuffer,     // returns the length and leaves the buffer null
};

struct InitCall {
  std::string nameSpace;
  int version = 0;
  int maxAgeDays = 0;
  int maxEntries = 0;
  int maxBytes = 0;
  int flags = 0;
};

struct WriteCall {
  std::string nameSpace;
  std::string key;
  std::string data;  // the bytes, length as passed
  int length = 0;
  int flags = 0;
};

struct ReadCall {
  std::string nameSpace;
  std::string key;
  bool bufferWasNull = false;  // *buffer on entry
  int result = 0;
};

// Stores data under nameSpace/key, as a host would have done before; not
// recorded as a WriteData call.
FAKEHOST_ZQHTTPREQUESTMGR_API void Put(const std::string& nameSpace, const std::string& key,
                                       const std::string& data);
// What is stored under nameSpace/key; false when nothing is.
FAKEHOST_ZQHTTPREQUESTMGR_API bool Get(const std::string& nameSpace, const std::string& key,
                                       std::string* data);
// Makes ReadData of key (in any namespace) answer in mode.
FAKEHOST_ZQHTTPREQUESTMGR_API void SetReadMode(const std::string& key, ReadMode mode);

FAKEHOST_ZQHTTPREQUESTMGR_API std::vector<InitCall> InitCalls();
FAKEHOST_ZQHTTPREQUESTMGR_API std::vector<WriteCall> WriteCalls();
FAKEHOST_ZQHTTPREQUESTMGR_API std::vector<ReadCall> ReadCalls();
// Calls of the operations that the song cache library never makes
// (SetCacheDirectory, RemoveData, ClearNameSpace, GetStats, ListKeys, Verify).
FAKEHOST_ZQHTTPREQUESTMGR_API int OtherCalls();
// Every call of any operation, AfxGetFileCache itself not counted.
FAKEHOST_ZQHTTPREQUESTMGR_API int TotalCalls();
FAKEHOST_ZQHTTPREQUESTMGR_API void Reset();

}  // namespace filecache

// ---------------------------------------------------------------------------
// ZqHttpRequestMgr: the HTTP request manager (AfxGetHttpRequestMgr).
namespace http {

enum class OpenMode {
  kOk,
  kResultZero,      // OpenFile returns 0 (error code left 0)
  kErrorCode,       // OpenFile returns 1 but sets a non-zero error code
};

// What one request yields.
struct Reply {
  std::string body;
  OpenMode open = OpenMode::kOk;
  // 1-based index of the read that fails (result 0, count 0); 0: none.
  int failAtRead = 0;
  // 1-based index of the read that delivers only shortBytes bytes (fewer
  // than asked) with a non-zero result; the reply goes on after them.
  int shortAtRead = 0;
  int shortBytes = 0;
};

struct OpenCall {
  std::string url;
  int flags = 0;
  std::string postData;
  std::string param;
  bool handleWasZero = false;     // *handle on entry
  bool errorCodeWasZero = false;  // *errorCode on entry
  int reserved = 0;
  int result = 0;
  int handle = 0;  // the handle handed out, 0 when none
};

struct ReadCall {
  int handle = 0;
  int asked = 0;      // *count on entry
  int delivered = 0;  // *count on return
  int result = 0;
};

// Makes the reply of a request from its URL. Runs inside OpenFile, under
// the fake's lock: it must not call the fake.
using Responder = std::function<Reply(const std::string& url)>;

// Serves reply to the requests of url; a URL without one of its own takes
// the next queued reply, in call order, and without that the responder's
// reply, or the default (an empty body, opened fine) when there is no
// responder.
FAKEHOST_ZQHTTPREQUESTMGR_API void SetReply(const std::string& url, const Reply& reply);
FAKEHOST_ZQHTTPREQUESTMGR_API void QueueReply(const Reply& reply);
FAKEHOST_ZQHTTPREQUESTMGR_API void SetResponder(Responder responder);
FAKEHOST_ZQHTTPREQUESTMGR_API void SetDefaultReply(const Reply& reply);

FAKEHOST_ZQHTTPREQUESTMGR_API std::vector<OpenCall> OpenCalls();
FAKEHOST_ZQHTTPREQUESTMGR_API std::vector<std::string> OpenedUrls();
FAKEHOST_ZQHTTPREQUESTMGR_API std::vector<ReadCall> ReadCalls();
FAKEHOST_ZQHTTPREQUESTMGR_API std::vector<int> CloseCalls();
// Handles that were opened and not yet closed.
FAKEHOST_ZQHTTPREQUESTMGR_API int OpenHandleCount();
// Reads or closes of a handle that was never opened or is already closed,
// and calls of the operations the library never makes (2 and 4).
FAKEHOST_ZQHTTPREQUESTMGR_API int BadHandleUses();
FAKEHOST_ZQHTTPREQUESTMGR_API int OtherCalls();
FAKEHOST_ZQHTTPREQUESTMGR_API void Reset();

}  // namespace http

// ---------------------------------------------------------------------------
// ZqModConfig: the configuration manager (AfxGetConfigManager).
namespace config {

struct StringCall {
  std::string section;
  std::string key;
  std::string fallback;  // the fallback's text on entry
  bool sameObject = false;  // fallback and value were one object
  std::string result;       // value on return
};

// Sets (or replaces) a text setting; the empty text is a value too.
FAKEHOST_ZQMODCONFIG_API void SetString(const std::string& section, const std::string& key,
                                        const std::string& value);
FAKEHOST_ZQMODCONFIG_API void Remove(const std::string& section, const std::string& key);
FAKEHOST_ZQMODCONFIG_API std::vector<StringCall> StringCalls();
FAKEHOST_ZQMODCONFIG_API int StringCallCount();
// Calls of the other operations.
FAKEHOST_ZQMODCONFIG_API int OtherCalls();
// Removes every setting and forgets the calls.
FAKEHOST_ZQMODCONFIG_API void Reset();

}  // namespace config

// ---------------------------------------------------------------------------
// ZqMusicCore: the message manager (AfxGetMessageManager).
namespace messages {

// One delivered value, copied during delivery.
struct Value {
  std::string typeName;  // type().name(), "v" for an empty Variant
  bool isLong = false;
  long cookie = 0;  // the long, when isLong
  bool isRecords = false;
  // When isRecords: the pointers as delivered and a Clone() of each taken
  // during delivery (null for a null pointer).
  std::vector<const void*> pointers;
  std::vector<std::shared_ptr<const ICacheSongInfo>> records;
  std::string text;  // toString()
  double number = 0.0;  // toDouble()
};

struct Message {
  std::string topic;
  int param = 0;
  bool paramsNull = false;
  std::vector<Value> values;
  std::uint64_t threadHash = 0;  // std::hash of the delivering thread's id
};

using DeliveryCallback =
    std::function<void(const std::string& topic, int param, std::vector<ZqLib::Variant>* params)>;

// Runs callback inside every Notify, after the values were copied and
// before Notify returns; an empty function removes it.
FAKEHOST_ZQMUSICCORE_API void SetDeliveryCallback(DeliveryCallback callback);
FAKEHOST_ZQMUSICCORE_API std::vector<Message> Messages();
FAKEHOST_ZQMUSICCORE_API int MessageCount();
// Record clones taken during delivery that still exist: those of the
// messages kept here and of any copies of them a test still holds.
FAKEHOST_ZQMUSICCORE_API int LiveClones();
// Waits until at least count messages have arrived; false after timeoutMs.
FAKEHOST_ZQMUSICCORE_API bool WaitForMessages(int count, int timeoutMs);
// Calls of the operations other than Notify.
FAKEHOST_ZQMUSICCORE_API int OtherCalls();
// Forgets messages (and the clones they hold) and the callback.
FAKEHOST_ZQMUSICCORE_API void Reset();

}  // namespace messages

// Resets every fake.
inline void ResetAll() {
  faults::Reset();
  thread::Reset();
  log::Reset();
  filecache::Reset();
  http::Reset();
  config::Reset();
  messages::Reset();
}

}  // namespace fakehost

#endif  // ZQ_TESTS_FAKEHOST_FAKEHOST_H_
