// The host's HTTP request manager (library ZqHttpRequestMgr).
//
// AfxGetHttpRequestMgr() returns the process-wide object; it is never null
// and never deleted by a caller. Every operation is safe for concurrent
// calls; each handle is used by one thread at a time.
//
// Called through the table of virtual operations: the order is part of the
// interface.
//
// Error codes (*errorCode), set by OpenFile and ReadFileData:
//   0            no error.
//   100 to 599   the server answered with this HTTP status, not a 2xx one
//                (OpenFile only).
//   10000 + n    no usable answer came; n is the transport's error number:
//                10001 scheme not allowed, 10003 malformed URL, 10006 host
//                not found, 10007 connection refused, 10027 out of memory,
//                10028 time-out, 10035 TLS failure, 10047 too many
//                redirects, 10052 connection closed before any byte of an
//                answer, 10056 connection reset, 10043 unknown handle or
//                bad argument.
#ifndef ZQ_HOST_IHTTPREQUESTMGR_H_
#define ZQ_HOST_IHTTPREQUESTMGR_H_

#include <string>

#include "HostExport.h"

class IHttpRequestMgr {
 public:
  // 1. Starts a GET of url (a POST of postData when that is not empty) and
  // waits for the response's status. Returns non-zero with *errorCode 0
  // when the server answered with a 2xx status: *handle may then be read
  // and must be closed with CloseFile. Otherwise returns 0 with *handle 0
  // and *errorCode set to an HTTP status or 10000 + n (see above); nothing
  // is left to close. Returns 0 without a call when handle or errorCode is
  // null. flags and reserved are 0; param is the caller's request label
  // (MakeHttpParam) for the manager's own log.
  virtual int OpenFile(std::string url, int flags, std::string postData,
                       std::string param, int* handle, int* errorCode,
                       int reserved) = 0;

  // 2. The response's Content-Length in *length, or -1 when unknown.
  // Returns non-zero on success.
  virtual int GetContentLength(int handle, long long* length) = 0;

  // 3. Reads the next bytes of the body into buffer. On entry *count is the
  // number wanted (buffer holds at least that many); on a non-zero result
  // *count is the number delivered, all that were wanted unless the body
  // ended; *errorCode is then 0. Returns 0 on a failure, with *errorCode
  // 10000 + n (see above) and *count the number delivered before it.
  virtual int ReadFileData(int handle, void* buffer, int* count, int* errorCode) = 0;

  // 4. The HTTP status of the response in *status. Returns non-zero on success.
  virtual int GetStatusCode(int handle, int* status) = 0;

  // 5. Ends the transfer and releases the handle. Returns non-zero when the
  // handle was open.
  virtual int CloseFile(int handle) = 0;

 protected:
  ~IHttpRequestMgr() = default;
};

ZQHTTPREQUESTMGR_API IHttpRequestMgr* AfxGetHttpRequestMgr();

#endif  // ZQ_HOST_IHTTPREQUESTMGR_H_
