// Export and import markers of the host libraries.
//
// Each host library defines its own <NAME>_BUILDING macro while it is being
// compiled, so that its declarations export there and import everywhere
// else. On Linux the markers only make the symbols visible, which matters
// because every module here is compiled with hidden visibility by default.
#ifndef ZQ_HOST_HOSTEXPORT_H_
#define ZQ_HOST_HOSTEXPORT_H_

#if defined(_WIN32)
#define ZQ_DLL_EXPORT __declspec(dllexport)
#define ZQ_DLL_IMPORT __declspec(dllimport)
#else
#define ZQ_DLL_EXPORT __attribute__((visibility("default")))
#define ZQ_DLL_IMPORT __attribute__((visibility("default")))
#endif

#ifdef ZQLIB_BUILDING
#define ZQLIB_API ZQ_DLL_EXPORT
#else
#define ZQLIB_API ZQ_DLL_IMPORT
#endif

#ifdef ZQLOG_BUILDING
#define ZQLOG_API ZQ_DLL_EXPORT
#else
#define ZQLOG_API ZQ_DLL_IMPORT
#endif

#ifdef ZQHTTPREQUESTMGR_BUILDING
#define ZQHTTPREQUESTMGR_API ZQ_DLL_EXPORT
#else
#define ZQHTTPREQUESTMGR_API ZQ_DLL_IMPORT
#endif

#ifdef ZQMODCONFIG_BUILDING
#define ZQMODCONFIG_API ZQ_DLL_EXPORT
#else
#define ZQMODCONFIG_API ZQ_DLL_IMPORT
#endif

#ifdef ZQMUSICCORE_BUILDING
#define ZQMUSICCORE_API ZQ_DLL_EXPORT
#else
#define ZQMUSICCORE_API ZQ_DLL_IMPORT
#endif

#endif  // ZQ_HOST_HOSTEXPORT_H_
