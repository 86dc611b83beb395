// One-shot decompression of the host library ZqLib, for data in the zlib
// format. Safe for concurrent use.
#ifndef ZQ_HOST_MEMZIP_H_
#define ZQ_HOST_MEMZIP_H_

#include "HostExport.h"

namespace Memzip {

enum ZIP_RESULT {
  ZIP_ERROR_PARAM = 1,   // null pointer or negative length
  ZIP_ERROR_DATA = 2,    // truncated or corrupt input
  ZIP_ERROR_BUFFER = 3,  // the output does not fit into the room given
  ZIP_OK = 4,
  ZIP_ERROR_MEMORY = 5,
};

// Decompresses inLen bytes at in into out. On entry *outLen is the room of
// out; on ZIP_OK it holds the number of bytes produced. Never writes beyond
// the room; on failure *outLen is unspecified.
ZQLIB_API ZIP_RESULT UnCompress(unsigned char* out, int* outLen,
                                const unsigned char* in, int inLen);

}  // namespace Memzip

#endif  // ZQ_HOST_MEMZIP_H_
